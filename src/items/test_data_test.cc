#include "items/test_data.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrel {
namespace {

std::vector<std::int64_t> written(std::int64_t count, std::int64_t seed, std::int32_t randomize,
                                  std::uint32_t generator) {
  std::vector<std::int64_t> items(static_cast<std::size_t>(count), -99);
  write_test_items(items.data(), count, RunConfig{count, seed, randomize}, generator);
  return items;
}

TEST(TestData, RandomItemsForSeed100AndGeneratorSeed1) {
  EXPECT_EQ(written(10, 100, 1, 1),
            (std::vector<std::int64_t>{42, 68, 35, 1, 70, 25, 79, 59, 63, 65}));
  // One item: the first draw (41) modulo the bound, plus one.
  EXPECT_EQ(written(1, 100, 1, 1), (std::vector<std::int64_t>{42}));
}

TEST(TestData, RandomItemsAreBoundedBySeedAnd32768) {
  EXPECT_EQ(written(50, 1, 1, 7), std::vector<std::int64_t>(50, 1));
  // Draws are below 32768, so any bound from 32768 up gives the same items.
  std::vector<std::int64_t> at_limit = written(5000, 32768, 1, 12345);
  EXPECT_EQ(at_limit, written(5000, std::int64_t{1} << 62, 1, 12345));
  for (std::int64_t item : at_limit) {
    ASSERT_GE(item, 1);
    ASSERT_LE(item, 32768);
  }
}

TEST(TestData, DescendingItemsIgnoreSeed) {
  EXPECT_EQ(written(1, 5, 0, 1), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(written(4, 5, 0, 1), (std::vector<std::int64_t>{3, 2, 1, 0}));
  EXPECT_EQ(written(5, 5, 0, 1), (std::vector<std::int64_t>{4, 3, 2, 1, 0}));
  EXPECT_EQ(written(5, 500, 0, 9), written(5, 5, 0, 1));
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
