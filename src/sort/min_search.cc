// SPDX-License-Identifier: BSD-3-Clause
#include "sort/min_search.h"

#include <algorithm>
#include <cstdint>

#if defined(KESTREL_HAVE_AVX2_PATH)
#include <immintrin.h>
#endif

// Both paths share one shape. The values are read in groups; a group's
// minimum is formed without branches, and only a group whose minimum is
// strictly below the best so far updates the best and remembers where the
// group begins. So the remembered group is the first one that holds the final
// best value, and every value before it is larger: the first element from the
// group's start on that equals the best is the lowest index of the smallest
// value. In the portable path the elements after the last full group are
// compared one by one, strictly, which keeps the lowest index among them too;
// the AVX2 path takes them, and whole runs shorter than a few groups, by
// lanes (lanes_lowest_min) and lets them win only with a smaller value.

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

ValueRange value_range_portable(const std::int64_t* values, std::int64_t n) {
  // Four chains, so that the compares do not wait on one another.
  std::int64_t lo[4] = {values[0], values[0], values[0], values[0]};
  std::int64_t hi[4] = {values[0], values[0], values[0], values[0]};
  std::int64_t q = 0;
  for (; n - q >= 4; q += 4) {
    for (int j = 0; j < 4; ++j) {
      const std::int64_t value = values[q + j];
      lo[j] = value < lo[j] ? value : lo[j];
      hi[j] = value > hi[j] ? value : hi[j];
    }
  }
  for (; q < n; ++q) {
    lo[0] = values[q] < lo[0] ? values[q] : lo[0];
    hi[0] = values[q] > hi[0] ? values[q] : hi[0];
  }
  return {std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3])),
          std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]))};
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

// The lowest index of the smallest value in [begin, end), end - begin >= 4,
// without a branch per vector: each lane keeps its smallest value and that
// value's first index (strict compare), and the lanes are reduced at the
// end. A last vector that does not fit is loaded overlapping, ending at
// `end`; its re-read elements carry their true indices and come later in
// their lane than every element that lane saw before, so each lane still
// holds the lowest index of its smallest value.
__attribute__((target("avx2"))) inline void lanes_lowest_min(const std::int64_t* values,
                                                             std::int64_t begin, std::int64_t end,
                                                             std::int64_t* best,
                                                             std::int64_t* best_at) {
  const __m256i step = _mm256_set1_epi64x(4);
  __m256i index = _mm256_add_epi64(_mm256_set1_epi64x(begin), _mm256_setr_epi64x(0, 1, 2, 3));
  __m256i lane_min = load(values + begin);
  __m256i lane_at = index;
  std::int64_t q = begin + 4;
  for (; end - q >= 4; q += 4) {
    index = _mm256_add_epi64(index, step);
    __m256i v = load(values + q);
    __m256i less = _mm256_cmpgt_epi64(lane_min, v);
    lane_min = _mm256_blendv_epi8(lane_min, v, less);
    lane_at = _mm256_blendv_epi8(lane_at, index, less);
  }
  if (q < end) {
    index = _mm256_add_epi64(_mm256_set1_epi64x(end - 4), _mm256_setr_epi64x(0, 1, 2, 3));
    __m256i v = load(values + end - 4);
    __m256i less = _mm256_cmpgt_epi64(lane_min, v);
    lane_min = _mm256_blendv_epi8(lane_min, v, less);
    lane_at = _mm256_blendv_epi8(lane_at, index, less);
  }
  // The smallest lane value, then the lowest index among the lanes that
  // hold it (indices are not negative, so a signed minimum orders them).
  const std::int64_t b = horizontal_min(lane_min);
  const __m256i holds = _mm256_cmpeq_epi64(lane_min, _mm256_set1_epi64x(b));
  const __m256i none = _mm256_set1_epi64x(INT64_MAX);
  *best = b;
  *best_at = horizontal_min(_mm256_blendv_epi8(none, lane_at, holds));
}

}  // namespace

__attribute__((target("avx2"))) std::int64_t lowest_min_avx2(const std::int64_t* values,
                                                             std::int64_t n) {
  constexpr std::int64_t kGroup = 32;
  // Below this the lanes, which have no branch per vector, are faster.
  constexpr std::int64_t kLanesBelow = 128;
  if (n < 4) {
    std::int64_t at = 0;
    for (std::int64_t q = 1; q < n; ++q) {
      if (values[q] < values[at]) at = q;
    }
    return at;
  }
  std::int64_t best = 0;
  std::int64_t best_at = 0;
  if (n < kLanesBelow) {
    lanes_lowest_min(values, 0, n, &best, &best_at);
    return best_at;
  }
  best = values[0];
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
  if (q < n) {
    // The rest, fewer than a group, by lanes; n >= 128 here so the start may
    // step back over elements already seen: they are not below `best`, so
    // the rest wins only with a new, strictly smaller value.
    std::int64_t rest = 0;
    std::int64_t rest_at = 0;
    lanes_lowest_min(values, n - q >= 4 ? q : n - 4, n, &rest, &rest_at);
    if (rest < best) return rest_at;
  }
  // The remembered group lies whole in [0, n) and holds `best`.
  for (std::int64_t i = group_begin;; i += 4) {
    int equal =
        _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(load(values + i), best_v)));
    if (equal != 0) return i + __builtin_ctz(static_cast<unsigned>(equal));
  }
}

__attribute__((target("avx2"))) ValueRange value_range_avx2(const std::int64_t* values,
                                                            std::int64_t n) {
  if (n < 8) return value_range_portable(values, n);
  // Two vectors of each per step; the last step may overlap the one before
  // (a value seen twice changes neither bound).
  __m256i lo0 = load(values);
  __m256i lo1 = load(values + 4);
  __m256i hi0 = lo0;
  __m256i hi1 = lo1;
  std::int64_t q = 8;
  for (;; q += 8) {
    if (n - q < 8) q = n - 8;
    const __m256i a = load(values + q);
    const __m256i b = load(values + q + 4);
    lo0 = min_epi64(lo0, a);
    lo1 = min_epi64(lo1, b);
    hi0 = _mm256_blendv_epi8(hi0, a, _mm256_cmpgt_epi64(a, hi0));
    hi1 = _mm256_blendv_epi8(hi1, b, _mm256_cmpgt_epi64(b, hi1));
    if (q == n - 8) break;
  }
  const __m256i hi = _mm256_blendv_epi8(hi0, hi1, _mm256_cmpgt_epi64(hi1, hi0));
  std::int64_t top[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(top), hi);
  return {horizontal_min(min_epi64(lo0, lo1)),
          std::max(std::max(top[0], top[1]), std::max(top[2], top[3]))};
}

bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }

#else

bool cpu_has_avx2() { return false; }

#endif

}  // namespace kestrel
