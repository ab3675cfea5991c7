// SPDX-License-Identifier: BSD-3-Clause
// block_shape against the fixed arrays of the blocked pass, over every suffix
// length a pass can see: each one up to a few million, and beyond that the
// lengths around every power of two, a fine geometric sweep and the extremes
// up to the longest suffix a job allows.
#include "sort/block_shape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace kestrel {
namespace {

// The longest array a job allows: two processes, each with a segment of
// 16 bytes per item (2 * 8 * count) within int64.
constexpr std::int64_t kLongestSuffix = std::numeric_limits<std::int64_t>::max() / 16;

// Checks one shape; reports the first broken property and returns false.
bool shape_fits(std::int64_t suffix) {
  const BlockShape s = block_shape(suffix);
  const bool fits = s.length >= kMinBlockLength && s.blocks >= 1 && s.blocks <= kMaxBlocks &&
                    // The blocks cover the suffix, and the last one is not empty.
                    (s.blocks - 1) * s.length < suffix && suffix <= s.blocks * s.length &&
                    s.group_size >= 1 && s.groups >= 1 && s.groups <= kMaxGroups &&
                    // The groups cover the blocks, and the last one is not empty.
                    (s.groups - 1) * s.group_size < s.blocks && s.blocks <= s.groups * s.group_size;
  if (!fits) {
    ADD_FAILURE() << "suffix " << suffix << ": length " << s.length << ", blocks " << s.blocks
                  << " (at most " << kMaxBlocks << "), group_size " << s.group_size << ", groups "
                  << s.groups << " (at most " << kMaxGroups << ")";
  }
  return fits;
}

TEST(BlockShape, EverySuffixUpToFourMillionFitsTheArrays) {
  // Past 2^21 positions the block count is capped (about 2.1 million).
  for (std::int64_t suffix = 1; suffix <= 4'200'000; ++suffix) {
    if (!shape_fits(suffix)) return;
  }
}

TEST(BlockShape, LongSuffixesUpToTheLongestAJobAllowsFitTheArrays) {
  std::vector<std::int64_t> suffixes = {kLongestSuffix, kLongestSuffix - 1, kMaxSuffix,
                                        kMaxSuffix - 1};
  for (int bit = 22; bit < 62; ++bit) {
    const std::int64_t power = std::int64_t{1} << bit;
    for (std::int64_t delta = -3; delta <= 3; ++delta) suffixes.push_back(power + delta);
  }
  // About 0.1 % apart from four million up to the longest.
  for (std::int64_t s = 4'000'000; s < kLongestSuffix; s += s / 1024) suffixes.push_back(s);
  for (std::int64_t suffix : suffixes) {
    if (!shape_fits(suffix)) return;
  }
}

TEST(BlockShape, RegimesOfTheLength) {
  struct Row {
    std::int64_t suffix, length, blocks;
  };
  // The minimum length; twice the cube root (20000: 2 * 27); the cap on the
  // block count past 2^21 (2'200'000 / 8192 rounded up is 269, above
  // 2 * 130); the longest suffix, cut into exactly kMaxBlocks blocks.
  const Row rows[] = {
      {1, 32, 1},
      {32, 32, 1},
      {33, 32, 2},
      {4096, 32, 128},
      {20000, 54, 371},
      {2'097'152, 256, 8192},
      {2'200'000, 269, 8179},
      {kLongestSuffix, (kLongestSuffix + kMaxBlocks - 1) / kMaxBlocks, kMaxBlocks},
  };
  for (const Row& row : rows) {
    const BlockShape s = block_shape(row.suffix);
    EXPECT_EQ(s.length, row.length) << row.suffix;
    EXPECT_EQ(s.blocks, row.blocks) << row.suffix;
  }
}

#ifndef NDEBUG
TEST(BlockShapeDeathTest, AnEmptySuffixIsRefused) {
  EXPECT_DEATH(block_shape(0), "suffix");
  EXPECT_DEATH(block_shape(-5), "suffix");
}
#endif

}  // namespace
}  // namespace kestrel
