// The value-bucket pass at the counts it is built for, against the exact
// passes it replaces: the plain loop over the few positions it can afford,
// and the blocked pass (itself held to the plain loop) over whole sweeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sort/chunk.h"
#include "sort/pass_kernel.h"
#include "sort/pass_plan.h"
#include "sort/pass_test_fills.h"

namespace kestrel {
namespace {

using Items = std::vector<std::int64_t>;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

enum class Shape { kAllEqual, kTwoValues, kExtremes, kFullRange, kRandom, kDescending, kSawtooth };

const char* shape_name(Shape shape) {
  switch (shape) {
    case Shape::kAllEqual:
      return "all equal";
    case Shape::kTwoValues:
      return "two values";
    case Shape::kExtremes:
      return "INT64_MIN, INT64_MAX and values near 0";
    case Shape::kFullRange:
      return "full 64-bit range";
    case Shape::kRandom:
      return "random 1..32768";
    case Shape::kDescending:
      return "descending";
    case Shape::kSawtooth:
      return "sawtooth";
  }
  return "";
}

Items make_items(Shape shape, std::int64_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Items items(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    std::int64_t& item = items[static_cast<std::size_t>(i)];
    switch (shape) {
      case Shape::kAllEqual:
        item = 3;
        break;
      case Shape::kTwoValues:
        item = rng() % 2 ? 8 : -8;
        break;
      case Shape::kExtremes: {
        const std::int64_t pick[] = {kMin, kMax, -1, 0, 1};
        item = pick[rng() % 5];
        break;
      }
      case Shape::kFullRange:
        item = static_cast<std::int64_t>(rng());
        break;
      case Shape::kRandom:
        item = static_cast<std::int64_t>(rng() % 32768) + 1;
        break;
      case Shape::kDescending:
        item = count - 1 - i;
        break;
      case Shape::kSawtooth:
        item = i % 1000;
        break;
    }
  }
  return items;
}

// The blocked pass with the best search this CPU runs.
constexpr PassPath kBlocked = {"blocked", PassMethod::blocked, PassSearch::best};

// The first index where the two differ, or -1.
std::int64_t first_difference(const Items& got, const Items& expected) {
  auto at = std::mismatch(got.begin(), got.end(), expected.begin());
  return at.first == got.end() ? -1 : at.first - got.begin();
}

// Short chunks at the start, in the middle and at the end of a long array:
// the plain loop costs chunk x suffix, so the chunks are 16 positions.
TEST(PassScaleDiff, ShortChunksOfALongArrayMatchThePlainLoop) {
  const std::int64_t count = 3000000;
  const PassPath& bucket = *find_pass_path("bucket");
  for (Shape shape : {Shape::kRandom, Shape::kFullRange, Shape::kTwoValues}) {
    const Items before = make_items(shape, count, 17);
    for (std::int64_t begin : {std::int64_t{0}, count / 2 + 3, count - 16}) {
      Items expected = before;
      select_chunk_reference(expected.data(), count, begin, begin + 16);
      Items got = before;
      select_chunk(plan_pass_path(bucket, count, begin, begin + 16), got.data(), count, begin,
                   begin + 16);
      const std::int64_t at = first_difference(got, expected);
      EXPECT_EQ(at, -1) << shape_name(shape) << ", chunk at " << begin << ": index " << at;
    }
  }
}

// The shapes of the widest value ranges (pass_test_fills.h) at counts where a
// lone low value once hung the pass (1.2 x 10^5 to 1.4 x 10^6 in random data
// of that shape), in chunks the program's own dispatch gives to the bucket
// pass (at least 1/64 of the suffix): the program's plan and the bucket
// path against the plain loop.
TEST(PassScaleDiff, WideRangesInChunksOfTheBucketPassMatchThePlainLoop) {
  const std::int64_t count = 120000;
  struct Chunk {
    std::int64_t begin, end;
  };
  const Chunk chunks[] = {{0, count / 64 + 1}, {count / 2 - 1, count / 2 + count / 128 + 1}};
  const PassPath& bucket = *find_pass_path("bucket");
  for (const pass_test::Fill& fill :
       {pass_test::kMaxThenMin, pass_test::kLoneLowValue, pass_test::kManyScales}) {
    const Items before = pass_test::make_items(fill, count, 29);
    for (const Chunk& chunk : chunks) {
      Items expected = before;
      select_chunk_reference(expected.data(), count, chunk.begin, chunk.end);
      const PassPlan plan = plan_pass(count, chunk.begin, chunk.end);
      ASSERT_EQ(plan.method, PassMethod::buckets);
      Items got = before;
      select_chunk(plan, got.data(), count, chunk.begin, chunk.end);
      const std::int64_t at = first_difference(got, expected);
      EXPECT_EQ(at, -1) << fill.name << ", select_chunk at " << chunk.begin << ": index " << at;
      got = before;
      select_chunk(plan_pass_path(bucket, count, chunk.begin, chunk.end), got.data(), count,
                   chunk.begin, chunk.end);
      const std::int64_t bucket_at = first_difference(got, expected);
      EXPECT_EQ(bucket_at, -1) << fill.name << ", bucket path at " << chunk.begin << ": index "
                               << bucket_at;
    }
  }
}

// One sweep over four chunks in reverse lock order, then one in rank order:
// the second sweep's passes start from arrays the first one scattered. The
// program's plans (one per process, made before the first sweep as
// run_sweeps makes them) against the blocked pass after every pass.
void sweep_against_blocked(const char* name, Items expected) {
  const std::int32_t procs = 4;
  const std::int64_t count = static_cast<std::int64_t>(expected.size());
  Items got = expected;
  std::vector<PassPlan> plans;
  for (std::int32_t rank = 0; rank < procs; ++rank) {
    const ChunkBounds chunk = chunk_bounds(count, rank, procs);
    plans.push_back(plan_pass(count, chunk.chunk_begin, chunk.chunk_end));
    ASSERT_EQ(plans.back().method, PassMethod::buckets) << name << ", rank " << rank;
  }
  const PassPlan blocked = plan_pass_path(kBlocked, count, 0, count);
  for (int sweep = 0; sweep < 2; ++sweep) {
    for (std::int32_t i = 0; i < procs; ++i) {
      const std::int32_t rank = sweep == 0 ? procs - 1 - i : i;
      const ChunkBounds chunk = chunk_bounds(count, rank, procs);
      select_chunk(blocked, expected.data(), count, chunk.chunk_begin, chunk.chunk_end);
      select_chunk(plans[rank], got.data(), count, chunk.chunk_begin, chunk.chunk_end);
      const std::int64_t at = first_difference(got, expected);
      ASSERT_EQ(at, -1) << name << ", count " << count << ", sweep " << sweep << ", rank " << rank
                        << ": index " << at;
    }
  }
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

void sweep_against_blocked(Shape shape, std::int64_t count) {
  sweep_against_blocked(shape_name(shape), make_items(shape, count, 23));
}

TEST(PassScaleDiff, SweepsOverAMillionItemsMatchTheBlockedPass) {
  for (Shape shape : {Shape::kTwoValues, Shape::kExtremes, Shape::kFullRange, Shape::kDescending}) {
    sweep_against_blocked(shape, 1000000);
  }
}

TEST(PassScaleDiff, SweepsOverFewValuesMatchTheBlockedPass) {
  for (Shape shape : {Shape::kAllEqual, Shape::kSawtooth}) sweep_against_blocked(shape, 300001);
}

TEST(PassScaleDiff, SweepsOverThreeMillionItemsMatchTheBlockedPass) {
  sweep_against_blocked(Shape::kRandom, 3000000);
}

// The widest value ranges at both ends of the counts where a lone low value
// once hung the pass.
TEST(PassScaleDiff, SweepsOverWideRangesMatchTheBlockedPass) {
  for (std::int64_t count : {120000, 1400000}) {
    for (const pass_test::Fill& fill :
         {pass_test::kMaxThenMin, pass_test::kLoneLowValue, pass_test::kManyScales}) {
      sweep_against_blocked(fill.name, pass_test::make_items(fill, count, 23));
    }
  }
}

}  // namespace
}  // namespace kestrel
