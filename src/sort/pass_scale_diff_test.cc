// SPDX-License-Identifier: BSD-3-Clause
// The slot and the value-bucket pass at the counts they are built for,
// against the exact passes they replace: the plain loop over the few
// positions it can afford, and the blocked pass (itself held to the plain
// loop) over whole sweeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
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

// The blocked pass with the best search this CPU runs.
constexpr PassPath kBlocked = {"blocked", PassMethod::blocked, PassSearch::best};

// Short chunks at the start, in the middle and at the end of a long array:
// the plain loop costs chunk x suffix, so the chunks are 16 positions.
TEST(PassScaleDiff, ShortChunksOfALongArrayMatchThePlainLoop) {
  const std::int64_t count = 3000000;
  for (const char* name : {"bucket", "slot"}) {
    const PassPath& path = *find_pass_path(name);
    for (const Fill& fill : {pass_test::kRandom, pass_test::kFullRange, pass_test::kTwoValues}) {
      const Items before = make_items(fill, count, 17);
      for (std::int64_t begin : {std::int64_t{0}, count / 2 + 3, count - 16}) {
        Items expected = before;
        select_chunk_reference(expected.data(), count, begin, begin + 16);
        Items got = before;
        select_chunk(plan_pass_path(path, count, begin, begin + 16), got.data(), count, begin,
                     begin + 16);
        same_items(got, expected,
                   std::string(name) + ", " + fill.name + ", chunk at " + std::to_string(begin));
      }
    }
  }
}

// The shapes of the widest value ranges (pass_test_fills.h) at counts where a
// lone low value once hung the pass (1.2 x 10^5 to 1.4 x 10^6 in random data
// of that shape), in chunks the program's plan gives to the slot pass (at
// least 1/64 of the suffix): the program's plan, the bucket and the slot
// path against the plain loop.
TEST(PassScaleDiff, WideRangesInChunksOfTheSlotPassMatchThePlainLoop) {
  const std::int64_t count = 120000;
  const pass_test::Pass passes[] = {{"select_chunk", nullptr},
                                    {"bucket path", find_pass_path("bucket")},
                                    {"slot path", find_pass_path("slot")}};
  struct Chunk {
    std::int64_t begin, end;
  };
  const Chunk chunks[] = {{0, count / 64 + 1}, {count / 2 - 1, count / 2 + count / 128 + 1}};
  for (const Fill& fill :
       {pass_test::kMaxThenMin, pass_test::kLoneLowValue, pass_test::kManyScales}) {
    const Items before = make_items(fill, count, 29);
    for (const Chunk& chunk : chunks) {
      Items expected = before;
      select_chunk_reference(expected.data(), count, chunk.begin, chunk.end);
      ASSERT_EQ(plan_pass(count, chunk.begin, chunk.end).method, PassMethod::slots);
      for (const pass_test::Pass& pass : passes) {
        Items got = before;
        pass_test::run_pass(pass, &got, chunk.begin, chunk.end);
        same_items(
            got, expected,
            std::string(fill.name) + ", " + pass.name + " at " + std::to_string(chunk.begin));
      }
    }
  }
}

// One sweep over four chunks in reverse lock order, then one in rank order:
// the second sweep's passes start from arrays the first one scattered. The
// program's plans (one per process, made before the first sweep as
// run_sweeps makes them, the slot pass) and the bucket path's against the
// blocked pass after every pass.
void sweep_against_blocked(const Fill& fill, std::int64_t count) {
  const std::int32_t procs = 4;
  const pass_test::Pass passes[] = {{"select_chunk", nullptr},
                                    {"bucket path", find_pass_path("bucket")}};
  Items expected = make_items(fill, count, 23);
  std::vector<Items> got(std::size(passes), expected);
  std::vector<std::vector<PassPlan>> plans(std::size(passes));
  for (std::size_t i = 0; i < std::size(passes); ++i) {
    for (std::int32_t rank = 0; rank < procs; ++rank) {
      const ChunkBounds chunk = chunk_bounds(count, rank, procs);
      plans[i].push_back(pass_test::plan_of(passes[i], count, chunk.chunk_begin, chunk.chunk_end));
    }
    const PassMethod method = i == 0 ? PassMethod::slots : PassMethod::buckets;
    for (std::int32_t rank = 0; rank < procs; ++rank) {
      ASSERT_EQ(plans[i][rank].method, method) << fill.name << ", " << passes[i].name;
    }
  }
  const PassPlan blocked = plan_pass_path(kBlocked, count, 0, count);
  for (int sweep = 0; sweep < 2; ++sweep) {
    for (std::int32_t k = 0; k < procs; ++k) {
      const std::int32_t rank = sweep == 0 ? procs - 1 - k : k;
      const ChunkBounds chunk = chunk_bounds(count, rank, procs);
      select_chunk(blocked, expected.data(), count, chunk.chunk_begin, chunk.chunk_end);
      for (std::size_t i = 0; i < std::size(passes); ++i) {
        select_chunk(plans[i][rank], got[i].data(), count, chunk.chunk_begin, chunk.chunk_end);
        ASSERT_TRUE(same_items(got[i], expected,
                               std::string(fill.name) + ", " + passes[i].name + ", count " +
                                   std::to_string(count) + ", sweep " + std::to_string(sweep) +
                                   ", rank " + std::to_string(rank)));
      }
    }
  }
  for (const Items& items : got) EXPECT_TRUE(std::is_sorted(items.begin(), items.end()));
}

TEST(PassScaleDiff, SweepsOverAMillionItemsMatchTheBlockedPass) {
  // Values in buckets of several each (the slot pass's coarse mode).
  const Fill wider = {"random 0..1.5 x 10^6", [](std::int64_t, std::int64_t, std::mt19937_64& rng) {
                        return static_cast<std::int64_t>(rng() % 1500001);
                      }};
  for (const Fill& fill : {pass_test::kTwoValues, pass_test::kExtremesAndSmall,
                           pass_test::kFullRange, pass_test::kDescending, wider}) {
    sweep_against_blocked(fill, 1000000);
  }
}

TEST(PassScaleDiff, SweepsOverFewValuesMatchTheBlockedPass) {
  for (const Fill& fill : {pass_test::kAllEqual, pass_test::kSawtooth}) {
    sweep_against_blocked(fill, 300001);
  }
}

TEST(PassScaleDiff, SweepsOverThreeMillionItemsMatchTheBlockedPass) {
  sweep_against_blocked(pass_test::kRandom, 3000000);
}

// The widest value ranges at both ends of the counts where a lone low value
// once hung the pass.
TEST(PassScaleDiff, SweepsOverWideRangesMatchTheBlockedPass) {
  for (std::int64_t count : {120000, 1400000}) {
    for (const Fill& fill :
         {pass_test::kMaxThenMin, pass_test::kLoneLowValue, pass_test::kManyScales}) {
      sweep_against_blocked(fill, count);
    }
  }
}

}  // namespace
}  // namespace kestrel
