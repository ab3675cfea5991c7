// SPDX-License-Identifier: BSD-3-Clause
#include "sort/pass_kernel.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sort/bucket_pass.h"
#include "sort/pass_plan.h"
#include "sort/pass_test_fills.h"

namespace kestrel {
namespace {

using pass_test::Items;
using pass_test::kMax;
using pass_test::kMin;

// The pass by every path and by the program's plan, each planned for the
// case's chunk; all must agree with the definition.
Items after_pass(const pass_test::Pass& pass, Items items, std::int64_t begin, std::int64_t end) {
  pass_test::run_pass(pass, &items, begin, end);
  return items;
}

TEST(SelectChunk, Examples) {
  struct Case {
    const char* name;
    Items before;
    std::int64_t begin, end;
    Items after;
  };
  const Case cases[] = {
      {"descending, chunk [0, 2)",
       {9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
       0,
       2,
       {0, 1, 7, 6, 5, 4, 3, 2, 8, 9}},
      // The 1 at the lowest position moves, not the later one.
      {"ties", {3, 1, 2, 1}, 0, 1, {1, 3, 2, 1}},
      {"signed extremes", {0, kMax, -1, kMin, 1}, 0, 5, {kMin, -1, 0, 1, kMax}},
      {"most positive taken last", {kMax, kMax - 1, kMin + 1}, 0, 2, {kMin + 1, kMax - 1, kMax}},
      // Positions below the chunk are neither read nor written.
      {"chunk in the middle", {50, 40, 9, 3, 7, 1}, 2, 4, {50, 40, 1, 3, 7, 9}},
      {"last position only", {2, 1, 0}, 2, 3, {2, 1, 0}},
      {"empty chunk", {2, 1, 0}, 1, 1, {2, 1, 0}},
      {"sorted stays", {1, 1, 2, 3, 5}, 0, 5, {1, 1, 2, 3, 5}},
      {"one item", {7}, 0, 1, {7}},
      // The worked example at the top of bucket_pass.cc.
      {"the value-bucket pass's example",
       {6, 2, 4, 3, 9, 1, 4, 3, 8, 5},
       0,
       5,
       {1, 2, 3, 3, 4, 6, 9, 4, 8, 5}},
  };
  for (const pass_test::Pass& pass : pass_test::passes_under_test(true)) {
    for (const Case& c : cases) {
      EXPECT_EQ(after_pass(pass, c.before, c.begin, c.end), c.after) << pass.name << ", " << c.name;
    }
  }
}

TEST(SelectChunk, SecondPassInARowChangesNothing) {
  Items items = {5, -3, 8, 8, 0, 12, -3, 7, 1, 1, 9};
  for (const pass_test::Pass& pass : pass_test::passes_under_test(true)) {
    Items once = after_pass(pass, items, 3, 7);
    EXPECT_EQ(after_pass(pass, once, 3, 7), once) << pass.name;
  }
}

#ifndef NDEBUG
using Kernel = void (*)(std::int64_t*, std::int64_t, std::int64_t, std::int64_t);

// Every pass function with the arguments of select_chunk_reference.
const pass_test::Kernel<Kernel> kKernels[] = {
    {"reference", select_chunk_reference, false},
    {"portable", select_chunk_portable, false},
    {"blocked_portable", select_chunk_blocked_portable, false},
#if defined(KESTREL_HAVE_AVX2_PATH)
    {"avx2", select_chunk_avx2, true},
    {"blocked_avx2", select_chunk_blocked_avx2, true},
#endif
    {"bucket",
     [](std::int64_t* items, std::int64_t count, std::int64_t begin, std::int64_t end) {
       std::vector<std::byte> bytes(kBucketMinWorkspace);
       select_chunk_by_buckets(items, count, begin, end, {bytes, kBucketGrouping});
     },
     false},
};

// Where assertions are kept (the sanitizer build), a chunk outside
// 0 <= chunk_begin <= chunk_end <= count stops the pass by every plan and
// every pass function before it reads an item.
TEST(SelectChunkDeathTest, ChunkOutsideTheArrayIsRefused) {
  struct Case {
    const char* name;
    std::int64_t count, begin, end;
  };
  const Case cases[] = {
      {"begin below 0", 10, -1, 3},
      {"begin after end", 10, 6, 5},
      {"end past count", 10, 3, 11},
      {"empty chunk past count", 10, 12, 12},
  };
  Items items(10, 4);
  for (const Case& c : cases) {
    EXPECT_DEATH(plan_pass(c.count, c.begin, c.end), "chunk_in_range") << c.name;
    for (const pass_test::Pass& pass : pass_test::passes_under_test(true)) {
      const PassPlan plan = pass_test::plan_of(pass, 10, 0, 10);
      EXPECT_DEATH(select_chunk(plan, items.data(), c.count, c.begin, c.end), "chunk_in_range")
          << pass.name << ", " << c.name;
    }
    for (const auto& kernel : kKernels) {
      if (!pass_test::runs_here(kernel.needs_avx2)) continue;
      EXPECT_DEATH(kernel.run(items.data(), c.count, c.begin, c.end), "chunk_in_range")
          << kernel.name << ", " << c.name;
    }
  }
}
#endif

}  // namespace
}  // namespace kestrel
