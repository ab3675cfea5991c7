// SPDX-License-Identifier: BSD-3-Clause
#include "sort/order_check.h"

#if defined(KESTREL_HAVE_AVX2_PATH)
#include <immintrin.h>
#endif

namespace kestrel {

bool items_in_order_portable(const std::int64_t* items, std::int64_t count) {
  for (std::int64_t i = 1; i < count; ++i) {
    if (items[i] < items[i - 1]) return false;
  }
  return true;
}

#if defined(KESTREL_HAVE_AVX2_PATH)

namespace {

// The pairs (i - 1, i) for i in [from, to), one at a time.
bool pairs_in_order(const std::int64_t* items, std::int64_t from, std::int64_t to) {
  for (std::int64_t i = from; i < to; ++i) {
    if (items[i] < items[i - 1]) return false;
  }
  return true;
}

__attribute__((target("avx2"))) inline __m256i load(const std::int64_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

}  // namespace

__attribute__((target("avx2"))) bool items_in_order_avx2(const std::int64_t* items,
                                                         std::int64_t count) {
  // A short scalar head keeps a descent near the start from reading on.
  constexpr std::int64_t kHead = 32;
  constexpr std::int64_t kBlock = 32;
  if (count <= kHead + kBlock) return pairs_in_order(items, 1, count);
  if (!pairs_in_order(items, 1, kHead)) return false;
  std::int64_t i = kHead;
  // Each block compares items[i - 1 + k] > items[i + k] for k in [0, 32):
  // the pairs ending at i .. i + 31, signed, four lanes per compare.
  for (; count - i >= kBlock; i += kBlock) {
    const std::int64_t* at = items + i;
    __m256i any = _mm256_cmpgt_epi64(load(at - 1), load(at));
    for (int k = 4; k < kBlock; k += 4) {
      any = _mm256_or_si256(any, _mm256_cmpgt_epi64(load(at + k - 1), load(at + k)));
    }
    if (!_mm256_testz_si256(any, any)) return false;
  }
  return pairs_in_order(items, i, count);
}

#endif

}  // namespace kestrel
