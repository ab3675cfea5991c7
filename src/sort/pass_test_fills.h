// SPDX-License-Identifier: BSD-3-Clause
// What the pass tests share: items filled by a named shape, a comparison
// that reports the first index where two arrays differ, and the paths they
// run (each by a plan of its own, made for the chunk it runs). For tests
// only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sort/min_search.h"
#include "sort/pass_plan.h"

namespace kestrel::pass_test {

using Items = std::vector<std::int64_t>;
inline constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

/// A shape of test data: item i of `count`, drawing from `rng` as it needs.
struct Fill {
  const char* name;
  std::int64_t (*item)(std::int64_t i, std::int64_t count, std::mt19937_64& rng);
};

// Shapes that put many items in one value, spread them over the whole
// 64-bit range, or make every position displace a value.

inline constexpr Fill kAllEqual = {
    "all equal", [](std::int64_t, std::int64_t, std::mt19937_64&) { return std::int64_t{-5}; }};

inline constexpr Fill kTwoValues = {"two values",
                                    [](std::int64_t, std::int64_t, std::mt19937_64& rng) {
                                      return static_cast<std::int64_t>(rng() % 2) * 1000;
                                    }};

inline constexpr Fill kMinAndMax = {
    "INT64_MIN and INT64_MAX",
    [](std::int64_t, std::int64_t, std::mt19937_64& rng) { return rng() % 2 ? kMin : kMax; }};

inline constexpr Fill kExtremesAndSmall = {
    "extremes and small values", [](std::int64_t, std::int64_t, std::mt19937_64& rng) {
      const std::int64_t pick[] = {kMin, kMin + 1, kMax, kMax - 1, -1, 0, 1, 2};
      return pick[rng() % 8];
    }};

inline constexpr Fill kFullRange = {"full 64-bit range",
                                    [](std::int64_t, std::int64_t, std::mt19937_64& rng) {
                                      return static_cast<std::int64_t>(rng());
                                    }};

/// Values 1 to 32768, as the program's random fill draws them.
inline constexpr Fill kRandom = {"random 1..32768",
                                 [](std::int64_t, std::int64_t, std::mt19937_64& rng) {
                                   return static_cast<std::int64_t>(rng() % 32768) + 1;
                                 }};

/// count - 1 down to 0, as the program's descending fill.
inline constexpr Fill kDescending = {"descending", [](std::int64_t i, std::int64_t count,
                                                      std::mt19937_64&) { return count - 1 - i; }};

inline constexpr Fill kAscending = {
    "ascending", [](std::int64_t i, std::int64_t, std::mt19937_64&) { return i; }};

inline constexpr Fill kSawtooth = {
    "sawtooth", [](std::int64_t i, std::int64_t, std::mt19937_64&) { return (i * 7) % 97; }};

// Shapes of the widest value ranges, which every pass table runs. The first
// two put a lone value far below everything else: in the value-bucket pass it
// makes a group of a single entry whose keys span 2^63 or more (a lone value,
// then at least 512 empty top-level buckets, then a bucket above the group
// limit). The third mixes every magnitude, so that buckets split at every
// level at once.

/// INT64_MAX everywhere but the last item, which is INT64_MIN.
inline constexpr Fill kMaxThenMin = {"INT64_MAX, then INT64_MIN last",
                                     [](std::int64_t i, std::int64_t count, std::mt19937_64&) {
                                       return i == count - 1 ? kMin : kMax;
                                     }};

/// Random values within 2^40 of INT64_MAX, but item count / 2 + 1: a random
/// value in the lowest quarter of the int64 range.
inline constexpr Fill kLoneLowValue = {
    "a lone low value below a band near INT64_MAX",
    [](std::int64_t i, std::int64_t count, std::mt19937_64& rng) {
      const std::uint64_t r = rng();
      if (i == count / 2 + 1) return kMin + static_cast<std::int64_t>(r >> 2);
      return kMax - static_cast<std::int64_t>(r >> 24);
    }};

/// Random 64-bit values shifted right (arithmetically) by 0 to 62 bits: all
/// scales at once, most items near 0, a few across the whole range.
inline constexpr Fill kManyScales = {"many scales (random >> (random % 63))",
                                     [](std::int64_t, std::int64_t, std::mt19937_64& rng) {
                                       const std::int64_t value = static_cast<std::int64_t>(rng());
                                       return value >> (rng() % 63);
                                     }};

/// Buckets heavy enough to split, at both ends of a range of 16400 values:
/// 20% of the items in 96..111, 70% in 16384..16399, the rest anywhere in
/// 0..16399 (item count / 3 is 0). The range is just past 1024 buckets of 16
/// values, so a pass of 1024 buckets per level must take 513 of 32; a split
/// of the low heavy bucket then runs before the walk reaches the high one.
inline constexpr Fill kSkewedHeavyBuckets = {
    "heavy buckets at both ends of 0..16399",
    [](std::int64_t i, std::int64_t count, std::mt19937_64& rng) {
      if (i == count / 3) return std::int64_t{0};
      const std::uint64_t r = rng() % 10;
      const auto low = static_cast<std::int64_t>(rng() % 16);
      if (r < 2) return 96 + low;
      if (r < 9) return 16384 + low;
      return static_cast<std::int64_t>(rng() % 16400);
    }};

/// `count` items of `fill`, from a generator seeded with `seed`.
inline Items make_items(const Fill& fill, std::int64_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Items items(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i)
    items[static_cast<std::size_t>(i)] = fill.item(i, count, rng);
  return items;
}

/// True when `got` equals `expected`; otherwise a test failure names `what`,
/// the first index that differs and both values there.
inline bool same_items(const Items& got, const Items& expected, const std::string& what) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (got[i] != expected[i]) {
      ADD_FAILURE() << what << ": index " << i << " got " << got[i] << ", expected " << expected[i];
      return false;
    }
  }
  return true;
}

/// A kernel by the name a failure reports, and whether it needs AVX2.
template <typename Fn>
struct Kernel {
  const char* name;
  Fn run;
  bool needs_avx2;
};

/// True when this CPU runs a kernel that needs AVX2 or not.
inline bool runs_here(bool needs_avx2) { return !needs_avx2 || cpu_has_avx2(); }

/// A pass under test: the program's own plan (path null, named
/// "select_chunk") or the plan of one path of pass_paths().
struct Pass {
  const char* name;
  const PassPath* path;
};

/// The program's plan, then every path this CPU runs; without "reference"
/// unless `with_reference` (the tables that compare every pass with it).
inline std::vector<Pass> passes_under_test(bool with_reference) {
  std::vector<Pass> passes = {{"select_chunk", nullptr}};
  for (const PassPath& path : pass_paths()) {
    if (!pass_path_runs_here(path)) continue;
    if (path.method == PassMethod::reference && !with_reference) continue;
    passes.push_back({path.name, &path});
  }
  return passes;
}

/// The plan of `pass` for this count and chunk, made as its process would.
inline PassPlan plan_of(const Pass& pass, std::int64_t count, std::int64_t chunk_begin,
                        std::int64_t chunk_end) {
  if (pass.path == nullptr) return plan_pass(count, chunk_begin, chunk_end);
  return plan_pass_path(*pass.path, count, chunk_begin, chunk_end);
}

/// One pass over [chunk_begin, chunk_end) of `items` by a plan of `pass`
/// made for that chunk.
inline void run_pass(const Pass& pass, Items* items, std::int64_t chunk_begin,
                     std::int64_t chunk_end) {
  const auto count = static_cast<std::int64_t>(items->size());
  select_chunk(plan_of(pass, count, chunk_begin, chunk_end), items->data(), count, chunk_begin,
               chunk_end);
}

}  // namespace kestrel::pass_test
