// What the pass tests share: items filled by a named shape, and a comparison
// that reports the first index where two arrays differ. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kestrel::pass_test {

using Items = std::vector<std::int64_t>;
inline constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

/// A shape of test data: item i of `count`, drawing from `rng` as it needs.
struct Fill {
  const char* name;
  std::int64_t (*item)(std::int64_t i, std::int64_t count, std::mt19937_64& rng);
};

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

}  // namespace kestrel::pass_test
