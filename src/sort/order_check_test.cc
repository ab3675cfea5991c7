// SPDX-License-Identifier: BSD-3-Clause
#include "sort/order_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sort/pass_plan.h"
#include "sort/pass_test_fills.h"

namespace kestrel {
namespace {

using pass_test::kMax;
using pass_test::kMin;

using Check = bool (*)(const std::int64_t*, std::int64_t);

const pass_test::Kernel<Check> kChecks[] = {
    {"portable", items_in_order_portable, false},
#if defined(KESTREL_HAVE_AVX2_PATH)
    {"avx2", items_in_order_avx2, true},
#endif
};

// Every check path this CPU runs, and the check the program's plan chose.
template <typename Body>
void for_every_check(Body body) {
  for (const auto& check : kChecks) {
    if (pass_test::runs_here(check.needs_avx2)) body(check.name, check.run);
  }
  const PassPlan plan = plan_pass(2, 0, 1);
  body("the plan's", [&](const std::int64_t* items, std::int64_t count) {
    return items_in_order(plan, items, count);
  });
}

TEST(ItemsInOrder, Cases) {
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
  for_every_check([&](const char* name, auto check) {
    for (const Case& c : cases) {
      EXPECT_EQ(check(c.items.data(), static_cast<std::int64_t>(c.items.size())), c.sorted)
          << name << ", " << ::testing::PrintToString(c.items);
    }
  });
}

TEST(ItemsInOrder, ReadsNothingForOneItemAndStopsAtFirstDescent) {
  for_every_check([&](const char* name, auto check) {
    // A null array of one item must not be read.
    EXPECT_TRUE(check(nullptr, 1)) << name;
    EXPECT_TRUE(check(nullptr, 0)) << name;
    // Only the first two items are valid memory to look at here: the check
    // must stop after the descent between them.
    std::vector<std::int64_t> items = {1, 0};
    EXPECT_FALSE(check(items.data(), 1000)) << name;
  });
}

// Every length up to a few blocks, sorted, then with one descent at every
// pair, by a step of one or from INT64_MAX to INT64_MIN; each array ends at
// its allocation's end, so that a sanitizer build catches a read past it.
TEST(ItemsInOrder, EveryPathFindsADescentAtEveryPair) {
  for (const auto& path : kChecks) {
    if (!pass_test::runs_here(path.needs_avx2)) continue;
    for (std::int64_t count = 1; count <= 130; ++count) {
      std::vector<std::int64_t> sorted(static_cast<std::size_t>(count));
      for (std::int64_t i = 0; i < count; ++i) sorted[i] = 2 * (i / 3) - 40;
      sorted[0] = kMin + 1;
      if (count > 1) sorted[count - 1] = kMax;
      EXPECT_TRUE(path.run(sorted.data(), count)) << path.name << ", count " << count;
      for (std::int64_t at = 1; at < count; ++at) {
        for (bool extremes : {false, true}) {
          std::vector<std::int64_t> items = sorted;
          if (extremes) {
            items[at - 1] = kMax;
            items[at] = kMin;
          } else {
            items[at] = items[at - 1] - 1;
          }
          EXPECT_FALSE(path.run(items.data(), count))
              << path.name << ", count " << count << ", descent at " << at;
        }
      }
    }
  }
}

#if defined(KESTREL_HAVE_AVX2_PATH)
// After its scalar head the vector check reads on at most to the end of the
// block of 32 pairs that holds the descent: items[31 .. 63] for one at 40.
TEST(ItemsInOrder, Avx2StopsInTheBlockOfTheFirstDescent) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this CPU has no AVX2";
  std::vector<std::int64_t> items(64);
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = static_cast<std::int64_t>(i);
  items[40] = 0;
  EXPECT_FALSE(items_in_order_avx2(items.data(), 1000));
}
#endif

}  // namespace
}  // namespace kestrel
