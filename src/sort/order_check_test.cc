#include "sort/order_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace kestrel {
namespace {

TEST(ItemsInOrder, Cases) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::vector<std::int64_t> items;
    bool sorted;
  };
  const Case cases[] = {
      {{5}, true},
      {{3, 3, 3}, true},
      {{1, 2, 2, 3}, true},
      {{2, 1, 3, 4}, false},     // descent in the first pair
      {{1, 2, 3, 5, 4}, false},  // descent in the last pair
      {{kMin, -1, 0, kMax}, true},
      {{0, -1}, false},
      {{kMax, kMin}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(items_in_order(c.items.data(), static_cast<std::int64_t>(c.items.size())), c.sorted)
        << ::testing::PrintToString(c.items);
  }
}

TEST(ItemsInOrder, ReadsNothingForOneItemAndStopsAtFirstDescent) {
  // A null array of one item must not be read.
  EXPECT_TRUE(items_in_order(nullptr, 1));
  EXPECT_TRUE(items_in_order(nullptr, 0));
  // Only the first two items are valid memory to look at here: the check
  // must stop after the descent between them.
  std::vector<std::int64_t> items = {1, 0};
  EXPECT_FALSE(items_in_order(items.data(), 1000));
}

}  // namespace
}  // namespace kestrel
