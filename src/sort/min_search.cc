#include "sort/min_search.h"

#if defined(KESTREL_HAVE_AVX2_PATH)
#include <immintrin.h>
#endif

// Both paths share one shape. The values are read in groups; a group's
// minimum is formed without branches, and only a group whose minimum is
// strictly below the best so far updates the best and remembers where the
// group begins. So the remembered group is the first one that holds the final
// best value, and every value before it is larger: the first element from the
// group's start on that equals the best is the lowest index of the smallest
// value. Elements after the last full group are compared one by one, strictly,
// which keeps the lowest index among them too.

namespace kestrel {

namespace {

// Finishes a search: `best` first occurs at or after `group_begin`, and every
// element before `group_begin` is larger.
std::int64_t first_equal_from(const std::int64_t* values, std::int64_t n, std::int64_t best,
                              std::int64_t group_begin) {
  for (std::int64_t i = group_begin; i < n; ++i) {
    if (values[i] == best) return i;
  }
  return group_begin;  // not reached: `best` is one of the values
}

}  // namespace

std::int64_t lowest_min_portable(const std::int64_t* values, std::int64_t n) {
  constexpr std::int64_t kGroup = 16;
  std::int64_t best = values[0];
  std::int64_t group_begin = 0;
  std::int64_t q = 0;
  for (; n - q >= kGroup; q += kGroup) {
    const std::int64_t* g = values + q;
    // Four independent chains, so the compares do not wait on one another.
    std::int64_t a0 = g[0], a1 = g[1], a2 = g[2], a3 = g[3];
    for (int i = 4; i < kGroup; i += 4) {
      a0 = g[i] < a0 ? g[i] : a0;
      a1 = g[i + 1] < a1 ? g[i + 1] : a1;
      a2 = g[i + 2] < a2 ? g[i + 2] : a2;
      a3 = g[i + 3] < a3 ? g[i + 3] : a3;
    }
    a0 = a1 < a0 ? a1 : a0;
    a2 = a3 < a2 ? a3 : a2;
    a0 = a2 < a0 ? a2 : a0;
    if (a0 < best) {
      best = a0;
      group_begin = q;
    }
  }
  std::int64_t tail_at = -1;
  for (; q < n; ++q) {
    if (values[q] < best) {
      best = values[q];
      tail_at = q;
    }
  }
  if (tail_at >= 0) return tail_at;
  return first_equal_from(values, n, best, group_begin);
}

#if defined(KESTREL_HAVE_AVX2_PATH)

namespace {

__attribute__((target("avx2"))) inline __m256i min_epi64(__m256i a, __m256i b) {
  // Signed compare: lanes where a > b take b.
  return _mm256_blendv_epi8(a, b, _mm256_cmpgt_epi64(a, b));
}

__attribute__((target("avx2"))) inline std::int64_t horizontal_min(__m256i a) {
  __m128i lo = _mm256_castsi256_si128(a);
  __m128i hi = _mm256_extracti128_si256(a, 1);
  __m128i m = _mm_blendv_epi8(lo, hi, _mm_cmpgt_epi64(lo, hi));
  __m128i swapped = _mm_unpackhi_epi64(m, m);
  m = _mm_blendv_epi8(m, swapped, _mm_cmpgt_epi64(m, swapped));
  return _mm_cvtsi128_si64(m);
}

__attribute__((target("avx2"))) inline __m256i load(const std::int64_t* at) {
  // Unaligned: the items of a window or a std::vector need not be 32-byte aligned.
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  // Left alone, GCC folds the load into both the compare and the blend of a
  // minimum and so reads every vector twice; the empty asm keeps one load.
  __asm__("" : "+x"(v));
  return v;
}

}  // namespace

__attribute__((target("avx2"))) std::int64_t lowest_min_avx2(const std::int64_t* values,
                                                             std::int64_t n) {
  constexpr std::int64_t kGroup = 32;
  std::int64_t best = values[0];
  __m256i best_v = _mm256_set1_epi64x(best);
  std::int64_t group_begin = 0;
  std::int64_t q = 0;
  for (; n - q >= kGroup; q += kGroup) {
    const std::int64_t* g = values + q;
    // Each vector is loaded once; the tree of minima is three levels deep.
    __m256i a = min_epi64(load(g), load(g + 4));
    __m256i b = min_epi64(load(g + 8), load(g + 12));
    __m256i c = min_epi64(load(g + 16), load(g + 20));
    __m256i d = min_epi64(load(g + 24), load(g + 28));
    __m256i m = min_epi64(min_epi64(a, b), min_epi64(c, d));
    if (_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(best_v, m))) != 0) {
      best = horizontal_min(m);
      best_v = _mm256_set1_epi64x(best);
      group_begin = q;
    }
  }
  for (; n - q >= 4; q += 4) {
    __m256i m = load(values + q);
    if (_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(best_v, m))) != 0) {
      best = horizontal_min(m);
      best_v = _mm256_set1_epi64x(best);
      group_begin = q;
    }
  }
  std::int64_t tail_at = -1;
  for (; q < n; ++q) {
    if (values[q] < best) {
      best = values[q];
      tail_at = q;
    }
  }
  if (tail_at >= 0) return tail_at;
  return first_equal_from(values, n, best, group_begin);
}

bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }

#else

bool cpu_has_avx2() { return false; }

#endif

}  // namespace kestrel
