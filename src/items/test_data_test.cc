// SPDX-License-Identifier: BSD-3-Clause
#include "items/test_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrel {
namespace {

constexpr FillMode kRandom = FillMode::random;
constexpr FillMode kDescending = FillMode::descending;

std::vector<std::int64_t> written(std::int64_t count, std::int64_t seed, FillMode fill,
                                  std::uint32_t generator) {
  std::vector<std::int64_t> items(static_cast<std::size_t>(count), -99);
  write_test_items(items.data(), count, RunConfig{count, seed, fill}, generator);
  return items;
}

TEST(TestData, RandomItemsForSeed100AndGeneratorSeed1) {
  EXPECT_EQ(written(10, 100, kRandom, 1),
            (std::vector<std::int64_t>{42, 68, 35, 1, 70, 25, 79, 59, 63, 65}));
  // One item: the first draw (41) modulo the bound, plus one.
  EXPECT_EQ(written(1, 100, kRandom, 1), (std::vector<std::int64_t>{42}));
}

TEST(TestData, RandomItemsAreBoundedBySeedAnd32768) {
  EXPECT_EQ(written(50, 1, kRandom, 7), std::vector<std::int64_t>(50, 1));
  // Draws are below 32768, so any bound from 32768 up gives the same items.
  std::vector<std::int64_t> at_limit = written(5000, 32768, kRandom, 12345);
  EXPECT_EQ(at_limit, written(5000, std::int64_t{1} << 62, kRandom, 12345));
  for (std::int64_t item : at_limit) {
    ASSERT_GE(item, 1);
    ASSERT_LE(item, 32768);
  }
}

TEST(TestData, DescendingItemsIgnoreSeed) {
  EXPECT_EQ(written(1, 5, kDescending, 1), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(written(4, 5, kDescending, 1), (std::vector<std::int64_t>{3, 2, 1, 0}));
  EXPECT_EQ(written(5, 5, kDescending, 1), (std::vector<std::int64_t>{4, 3, 2, 1, 0}));
  EXPECT_EQ(written(5, 500, kDescending, 9), written(5, 5, kDescending, 1));
}

// Where `got` first differs from `expected`: the index and both items; empty
// when they agree.
std::string first_difference(const std::vector<std::int64_t>& got,
                             const std::vector<std::int64_t>& expected) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (got[i] != expected[i]) {
      return "at index " + std::to_string(i) + ": got " + std::to_string(got[i]) + ", expected " +
             std::to_string(expected[i]);
    }
  }
  return "";
}

// The fast writer against the definition, whole and in pieces, for every
// mode of the table: bounds of every size up to 300 and around the draws' 15
// bits, counts that are not a multiple of the writer's lanes, and pieces that
// start anywhere.
TEST(TestData, RangesWriteTheDefinitionsArray) {
  std::vector<std::int64_t> bounds;
  for (std::int64_t d = 1; d <= 300; ++d) bounds.push_back(d);
  for (std::int64_t d : {4093, 8192, 16383, 16384, 32749, 32767, 32768, 32769, 65536}) {
    bounds.push_back(d);
  }
  bounds.push_back(std::int64_t{1} << 40);
  bounds.push_back(INT64_MAX);
  const std::int64_t count = 20011;
  for (const FillModeRow& mode : kFillModes) {
    for (std::int64_t bound : bounds) {
      SCOPED_TRACE(testing::Message() << "bound " << bound << ", fill mode " << mode.name
                                      << " (src/items/test_data.cc)");
      const RunConfig config{count, bound, mode.fill};
      const std::uint32_t seed = static_cast<std::uint32_t>(bound * 2654435761u);
      std::vector<std::int64_t> plain(count, -99);
      write_test_items_plain(plain.data(), count, config, seed);
      std::vector<std::int64_t> whole(count, -99);
      write_test_items(whole.data(), count, config, seed);
      ASSERT_EQ(first_difference(whole, plain), "") << "the whole range against the definition";
      // Pieces in reverse order, of uneven lengths, some empty.
      std::vector<std::int64_t> pieces(count, -99);
      const std::int64_t cuts[] = {0, 0, 1, 9, 17, 4000, 4003, 12000, count};
      for (int k = 7; k >= 0; --k) {
        write_test_items_range(pieces.data(), count, cuts[k], cuts[k + 1], config, seed);
      }
      ASSERT_EQ(first_difference(pieces, plain), "") << "the pieces against the definition";
    }
  }
}

// A piece writes its range and nothing else, in every mode of the table.
TEST(TestData, APieceTouchesOnlyItsRange) {
  for (const FillModeRow& mode : kFillModes) {
    SCOPED_TRACE(testing::Message() << "fill mode " << mode.name << " (src/items/test_data.cc)");
    std::vector<std::int64_t> items(100, -99);
    write_test_items_range(items.data(), 100, 30, 41, RunConfig{100, 1000, mode.fill}, 5);
    std::vector<std::int64_t> plain(100);
    write_test_items_plain(plain.data(), 100, RunConfig{100, 1000, mode.fill}, 5);
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i], i >= 30 && i < 41 ? plain[i] : -99) << "item " << i;
    }
  }
}

// The writers' ranges cover the items in order, each cut on a page of items
// and about count / writers long, for counts below, at and above a page per
// writer.
TEST(TestData, FillRangesCoverTheItemsOnPageCuts) {
  for (std::int32_t writers : {1, 2, 3, 4, 7, 16}) {
    for (std::int64_t count : {std::int64_t{1}, std::int64_t{511}, std::int64_t{512},
                               std::int64_t{513}, std::int64_t{4000}, std::int64_t{20000},
                               std::int64_t{1000003}, INT64_MAX / 8 / writers / writers}) {
      SCOPED_TRACE(testing::Message() << count << " items, " << writers << " writers");
      std::int64_t next = 0;
      for (std::int32_t w = 0; w < writers; ++w) {
        FillRange range = fill_range(count, w, writers);
        EXPECT_EQ(range.begin, next) << "writer " << w;
        EXPECT_LE(range.begin, range.end) << "writer " << w;
        if (w + 1 < writers) {
          EXPECT_EQ(range.end % kFillRangeAlignment, 0) << "writer " << w;
        }
        EXPECT_LE(range.end - range.begin, count / writers + 2 * kFillRangeAlignment);
        next = range.end;
      }
      EXPECT_EQ(next, count);
    }
  }
}

TEST(TestData, GeneratorSeedWrapsAt32Bits) {
  EXPECT_EQ(generator_seed(0, 4, 7, 1000), 1007u);
  EXPECT_EQ(generator_seed(3, 4, 7, 1000), 1019u);
  // The clock enters by its low 32 bits; -1 (no calendar time) wraps too.
  EXPECT_EQ(generator_seed(0, 2, 7, -1), 6u);
  EXPECT_EQ(generator_seed(0, 2, 5, (std::int64_t{3} << 32) + 10), 15u);
  EXPECT_EQ(generator_seed(65536, 65536, 0, 0xFFFFFFFF), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace kestrel
