// SPDX-License-Identifier: BSD-3-Clause
// A model of the sweep loop on plain memory: in every sweep each process's
// pass, by the plan run_sweeps would make for its chunk, in a chosen lock
// order, then the plan's check. It is a model, not run_sweeps itself, which
// needs MPI (the lock, the barriers): tests/sort_audit.cc runs that under
// mpiexec and audits the order, the permutation and the sweep bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "sort/chunk.h"
#include "sort/pass_plan.h"

namespace kestrel {
namespace {

using Items = std::vector<std::int64_t>;

// The plans of the processes of a node group, by node rank, made as
// run_sweeps makes each before the first sweep.
std::vector<PassPlan> plans_of(std::int64_t count, std::int32_t node_size) {
  std::vector<PassPlan> plans;
  for (std::int32_t rank = 0; rank < node_size; ++rank) {
    const ChunkBounds chunk = chunk_bounds(count, rank, node_size);
    plans.push_back(plan_pass(count, chunk.chunk_begin, chunk.chunk_end));
  }
  return plans;
}

// One sweep's passes, in the lock order `order`.
void sweep_in_order(Items* items, const std::vector<PassPlan>& plans,
                    const std::vector<std::int32_t>& order) {
  const std::int64_t count = static_cast<std::int64_t>(items->size());
  const auto node_size = static_cast<std::int32_t>(plans.size());
  for (std::int32_t rank : order) {
    ChunkBounds chunk = chunk_bounds(count, rank, node_size);
    select_chunk(plans[rank], items->data(), count, chunk.chunk_begin, chunk.chunk_end);
  }
}

// The check of any process (every plan's check gives the same verdict).
bool sorted(const std::vector<PassPlan>& plans, const Items& items) {
  return items_in_order(plans[0], items.data(), static_cast<std::int64_t>(items.size()));
}

TEST(Sweeps, DescendingTenOverFourInReverseLockOrder) {
  Items items = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  const std::vector<Items> after_sweep = {
      {0, 1, 9, 8, 2, 7, 6, 4, 3, 5},
      {0, 1, 2, 3, 4, 8, 9, 7, 6, 5},
      {0, 1, 2, 3, 4, 5, 6, 8, 9, 7},
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
  };
  const std::vector<PassPlan> plans = plans_of(10, 4);
  for (std::size_t sweep = 0; sweep < after_sweep.size(); ++sweep) {
    sweep_in_order(&items, plans, {3, 2, 1, 0});
    EXPECT_EQ(items, after_sweep[sweep]) << "after sweep " << sweep + 1;
    EXPECT_EQ(sorted(plans, items), sweep + 1 == after_sweep.size());
  }
}

TEST(Sweeps, DescendingTenOverFourInRankOrderTakesOneSweep) {
  Items items = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  const std::vector<PassPlan> plans = plans_of(10, 4);
  sweep_in_order(&items, plans, {0, 1, 2, 3});
  EXPECT_TRUE(sorted(plans, items));
}

TEST(Sweeps, BoundTable) {
  struct Case {
    std::int64_t count;
    std::int32_t node_size;
    std::int64_t bound;
  };
  // The edges of both rows (count just above, at and below node_size; one
  // and two items) and the largest values either argument takes, whose
  // bound must come without overflow.
  constexpr std::int64_t kMaxCount = std::numeric_limits<std::int64_t>::max();
  constexpr std::int32_t kMaxSize = std::numeric_limits<std::int32_t>::max();
  const Case cases[] = {{10, 4, 4},
                        {1, 4, 1},
                        {2, 4, 1},
                        {3, 4, 2},
                        {2, 2, 1},
                        {3, 2, 2},
                        {4, 4, 3},
                        {5, 4, 4},
                        {1, 2, 1},
                        {20000, 8, 8},
                        {kMaxCount, 2, 2},
                        {kMaxCount, kMaxSize, kMaxSize},
                        {kMaxSize, kMaxSize, kMaxSize - 1},
                        {static_cast<std::int64_t>(kMaxSize) + 1, kMaxSize, kMaxSize},
                        {kMaxSize - 1, kMaxSize, kMaxSize - 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(sweep_bound(c.count, c.node_size), c.bound) << c.count << " over " << c.node_size;
  }
}

// Any lock order, any input: sorted within the bound, and a permutation.
TEST(Sweeps, EveryLockOrderEndsWithinTheBound) {
  std::mt19937_64 random(20261222);
  for (std::int32_t node_size = 2; node_size <= 9; ++node_size) {
    for (std::int64_t count : {1, 2, 3, 5, 8, 9, 10, 17, 64, 101}) {
      for (int trial = 0; trial < 20; ++trial) {
        Items items(static_cast<std::size_t>(count));
        for (std::int64_t& item : items) item = static_cast<std::int64_t>(random() % 7) - 3;
        if (trial % 2) std::iota(items.rbegin(), items.rend(), 0);
        Items expected = items;
        std::sort(expected.begin(), expected.end());

        const std::vector<PassPlan> plans = plans_of(count, node_size);
        std::vector<std::int32_t> order(static_cast<std::size_t>(node_size));
        std::int64_t sweeps = 0;
        do {
          std::iota(order.begin(), order.end(), 0);
          std::shuffle(order.begin(), order.end(), random);
          sweep_in_order(&items, plans, order);
          ++sweeps;
        } while (!sorted(plans, items) && sweeps <= node_size);
        EXPECT_LE(sweeps, sweep_bound(count, node_size))
            << count << " over " << node_size << ", trial " << trial;
        EXPECT_EQ(items, expected);
      }
    }
  }
}

}  // namespace
}  // namespace kestrel
