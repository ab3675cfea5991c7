// SPDX-License-Identifier: BSD-3-Clause
#include "sort/bucket_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "sort/chunk.h"
#include "sort/pass_kernel.h"
#include "sort/pass_plan.h"
#include "sort/pass_test_fills.h"

namespace kestrel {
namespace {

using pass_test::Fill;
using pass_test::Items;
using pass_test::make_items;
using pass_test::same_items;

// Shapes that put many items in one bucket, spread them over the whole
// 64-bit range, or make every position displace a value.
const Fill kFills[] = {
    pass_test::kAllEqual,
    pass_test::kTwoValues,
    pass_test::kMinAndMax,
    pass_test::kExtremesAndSmall,
    pass_test::kFullRange,
    pass_test::kRandom,
    pass_test::kDescending,
    pass_test::kAscending,
    pass_test::kSawtooth,
    // A dense cluster beside a far value: the cluster shares a bucket until
    // the buckets are split several times.
    {"cluster and one far value",
     [](std::int64_t i, std::int64_t, std::mt19937_64& rng) {
       return i == 3 ? pass_test::kMax : static_cast<std::int64_t>(rng() % 300);
     }},
    pass_test::kMaxThenMin,
    pass_test::kLoneLowValue,
    pass_test::kManyScales,
    pass_test::kSkewedHeavyBuckets,
};

// The workspace of `bytes` as the pass takes it, grouped as the program's
// plan groups it.
BucketWorkspace workspace_of(std::span<std::byte> bytes) { return {bytes, kBucketGrouping}; }

TEST(BucketPass, TooSmallWorkspaceLeavesTheItemsAlone) {
  Items items = make_items(pass_test::kRandom, 5000, 1);
  const Items before = items;
  std::vector<std::byte> workspace(40 * 1024);
  EXPECT_FALSE(select_chunk_by_buckets(items.data(), 5000, 0, 1000, workspace_of(workspace)));
  EXPECT_EQ(items, before);
  EXPECT_FALSE(select_chunk_by_buckets(items.data(), 5000, 0, 1000, workspace_of({})));
  EXPECT_EQ(items, before);
  // One byte short of the smallest, and the smallest at an odd address.
  std::vector<std::byte> storage(kBucketMinWorkspace + 1);
  EXPECT_FALSE(select_chunk_by_buckets(items.data(), 5000, 0, 1000,
                                       workspace_of({storage.data() + 1, storage.size() - 2})));
  EXPECT_EQ(items, before);
  EXPECT_TRUE(select_chunk_by_buckets(items.data(), 5000, 0, 1000,
                                      workspace_of({storage.data() + 1, storage.size() - 1})));
}

// Workspaces from the smallest the pass takes (41996 bytes: groups of 256
// entries, so that buckets overflow and are split, level after level) to one
// that holds a whole suffix; each starts at an odd address.
const std::size_t kWorkspaces[] = {41996, 42 * 1024, 64 * 1024, 1024 * 1024};

TEST(BucketPass, MatchesTheReferenceChunkByChunkWithAnyWorkspace) {
  for (std::size_t bytes : kWorkspaces) {
    std::vector<std::byte> storage(bytes + 1);
    const std::span<std::byte> workspace(storage.data() + 1, bytes);
    for (const Fill& fill : kFills) {
      for (std::int64_t count : {1, 2, 3, 70, 257, 2500}) {
        struct Chunk {
          const char* name;
          std::int64_t begin, end;
        };
        const Chunk chunks[] = {
            {"whole", 0, count},
            {"start", 0, (count + 3) / 4},
            {"middle", count / 3, 2 * count / 3},
            {"to the end", count - count / 5 - 1, count},
            {"last position", count - 1, count},
            {"one position", count / 2, count / 2 + 1},
            {"two at the start", 0, std::min<std::int64_t>(count, 2)},
        };
        const Items before = make_items(fill, count, 300 + static_cast<std::uint64_t>(count));
        for (const Chunk& chunk : chunks) {
          Items expected = before;
          select_chunk_reference(expected.data(), count, chunk.begin, chunk.end);
          Items got = before;
          ASSERT_TRUE(select_chunk_by_buckets(got.data(), count, chunk.begin, chunk.end,
                                              workspace_of(workspace)));
          same_items(got, expected,
                     std::string(fill.name) + ", count " + std::to_string(count) + ", " +
                         chunk.name + ", workspace " + std::to_string(bytes));
        }
      }
    }
  }
}

// A lone value far below the rest once made a group of one entry whose keys
// spanned 2^63 or more, and its sub-bucket shift reached 64 (a loop for ever,
// or undefined behaviour). The first two rows are the cases that showed it:
// the smallest workspace, and the one the program's plan reserves for its
// chunk (also the smallest). Each row runs with the smallest workspace, by
// the program's plan for its chunk, and by the bucket path's plan.
TEST(BucketPass, MatchesTheReferenceWithALoneValueFarBelowTheRest) {
  struct Row {
    const Fill& fill;
    std::int64_t count, begin, end;
  };
  const Row rows[] = {
      {pass_test::kMaxThenMin, 257, 0, 2},
      {pass_test::kMaxThenMin, 10499, 0, 165},
      {pass_test::kLoneLowValue, 20000, 5, 400},
      // A reservation of groups of 1024 entries.
      {pass_test::kLoneLowValue, 131072, 0, 2048},
  };
  std::vector<std::byte> storage(kWorkspaces[0] + 1);
  const std::span<std::byte> smallest(storage.data() + 1, kWorkspaces[0]);
  const pass_test::Pass bucket_path = {"bucket path", find_pass_path("bucket")};
  ASSERT_NE(bucket_path.path, nullptr);
  for (const Row& row : rows) {
    const std::string what = std::string(row.fill.name) + ", count " + std::to_string(row.count) +
                             ", chunk [" + std::to_string(row.begin) + ", " +
                             std::to_string(row.end) + ")";
    const Items before = make_items(row.fill, row.count, 5);
    Items expected = before;
    select_chunk_reference(expected.data(), row.count, row.begin, row.end);
    Items got = before;
    ASSERT_TRUE(
        select_chunk_by_buckets(got.data(), row.count, row.begin, row.end, workspace_of(smallest)));
    same_items(got, expected, what + ", smallest workspace");
    const PassPlan plan = plan_pass(row.count, row.begin, row.end);
    got = before;
    select_chunk(plan, got.data(), row.count, row.begin, row.end);
    same_items(got, expected, what + ", the program's plan");
    got = before;
    pass_test::run_pass(bucket_path, &got, row.begin, row.end);
    same_items(got, expected, what + ", bucket path");
  }
}

// Sweeps in reverse, shuffled and rank order, so that later passes start
// from arrays that earlier passes in another order scattered.
TEST(BucketPass, MatchesTheReferenceOverSweepsInAnyLockOrder) {
  std::mt19937_64 order_rng(9);
  std::vector<std::byte> storage(kWorkspaces[0]);
  const BucketWorkspace workspace = workspace_of(storage);
  for (const Fill& fill : kFills) {
    for (std::int32_t procs : {2, 3, 4, 7}) {
      const std::int64_t count = 3001;
      Items expected = make_items(fill, count, 41);
      Items got = expected;
      std::vector<std::int32_t> order(static_cast<std::size_t>(procs));
      bool failed = false;
      for (int sweep = 0; sweep < 3 && !failed; ++sweep) {
        for (std::int32_t r = 0; r < procs; ++r) order[r] = r;
        if (sweep == 0) std::reverse(order.begin(), order.end());
        if (sweep == 1) std::shuffle(order.begin(), order.end(), order_rng);
        for (std::int32_t rank : order) {
          const ChunkBounds chunk = chunk_bounds(count, rank, procs);
          select_chunk_reference(expected.data(), count, chunk.chunk_begin, chunk.chunk_end);
          ASSERT_TRUE(select_chunk_by_buckets(got.data(), count, chunk.chunk_begin, chunk.chunk_end,
                                              workspace));
          failed =
              !same_items(got, expected,
                          std::string(fill.name) + ", procs " + std::to_string(procs) + ", sweep " +
                              std::to_string(sweep) + ", rank " + std::to_string(rank));
          if (failed) break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrel
