// SPDX-License-Identifier: BSD-3-Clause
// Every search path and every pass against the plain loop, on data shaped to
// break them: ties, runs, the signed extremes, sizes around the vector and
// group widths, chunks anywhere in the array and sweeps in any lock order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sort/chunk.h"
#include "sort/min_search.h"
#include "sort/pass_kernel.h"
#include "sort/pass_plan.h"
#include "sort/pass_test_fills.h"

namespace kestrel {
namespace {

using pass_test::Fill;
using pass_test::Items;
using pass_test::kMax;
using pass_test::kMin;
using pass_test::make_items;
using pass_test::Pass;
using pass_test::runs_here;

const Fill kFills[] = {
    pass_test::kFullRange,
    {"random 1..1000",
     [](std::int64_t, std::int64_t, std::mt19937_64& rng) {
       return static_cast<std::int64_t>(rng() % 1000) + 1;
     }},
    {"few distinct", [](std::int64_t, std::int64_t,
                        std::mt19937_64& rng) { return static_cast<std::int64_t>(rng() % 3); }},
    pass_test::kAscending,
    pass_test::kDescending,
    {"all equal", [](std::int64_t, std::int64_t, std::mt19937_64&) { return std::int64_t{7}; }},
    {"extremes mixed",
     [](std::int64_t, std::int64_t, std::mt19937_64& rng) {
       const std::int64_t pick[] = {kMin, kMax, kMin + 1, kMax - 1, -1, 0, 1};
       return pick[rng() % 7];
     }},
    {"descending with INT64_MAX and INT64_MIN ends",
     [](std::int64_t i, std::int64_t count, std::mt19937_64&) {
       if (i == 0) return kMax;
       if (i == count - 1) return kMin;
       return count - i;
     }},
    pass_test::kMaxThenMin,
    pass_test::kLoneLowValue,
    pass_test::kManyScales,
    pass_test::kSkewedHeavyBuckets,
};

// Sizes around the widths of a vector (4), a portable group (16), an AVX2
// group (32), the smallest block (16) and sqrt-sized blocks.
const std::int64_t kCounts[] = {1,  2,  3,  4,  5,  7,   8,   15,  16,   17,   31,  32,
                                33, 63, 64, 65, 97, 255, 256, 257, 1000, 1999, 3001};

using Search = std::int64_t (*)(const std::int64_t*, std::int64_t);

const pass_test::Kernel<Search> kSearches[] = {
    {"portable", lowest_min_portable, false},
#if defined(KESTREL_HAVE_AVX2_PATH)
    {"avx2", lowest_min_avx2, true},
#endif
};

// The program's plan and every path by name, each planned for the chunk it
// runs; the reference is what they are all compared with.
std::vector<Pass> tested_passes() { return pass_test::passes_under_test(false); }

std::int64_t plain_lowest_min(const std::int64_t* values, std::int64_t n) {
  std::int64_t m = 0;
  for (std::int64_t q = 1; q < n; ++q) {
    if (values[q] < values[m]) m = q;
  }
  return m;
}

// The search alone, at every start offset (so every alignment) of a few
// arrays, for every length up to a few groups. Each run ends at the end of
// its own allocation, so that a sanitizer build catches a load past it.
TEST(MinSearchDiff, EveryPathFindsTheLowestPositionOfTheSmallest) {
  for (const auto& path : kSearches) {
    if (!runs_here(path.needs_avx2)) continue;
    for (const Fill& fill : kFills) {
      Items values = make_items(fill, 200, 11);
      for (std::int64_t start = 0; start < 8; ++start) {
        for (std::int64_t n = 1; start + n <= 200; ++n) {
          const Items run(values.begin(), values.begin() + start + n);
          std::int64_t got = path.run(run.data() + start, n);
          std::int64_t expected = plain_lowest_min(run.data() + start, n);
          ASSERT_EQ(got, expected)
              << path.name << ", " << fill.name << ", start " << start << ", n " << n;
        }
      }
    }
  }
}

// The range scan alone, as the search above: every start offset and every
// length up to a few vectors of a few arrays, each run at the end of its
// own allocation.
TEST(MinSearchDiff, EveryPathFindsTheRange) {
  using Range = ValueRange (*)(const std::int64_t*, std::int64_t);
  const pass_test::Kernel<Range> ranges[] = {
    {"portable", value_range_portable, false},
#if defined(KESTREL_HAVE_AVX2_PATH)
    {"avx2", value_range_avx2, true},
#endif
  };
  for (const auto& path : ranges) {
    if (!runs_here(path.needs_avx2)) continue;
    for (const Fill& fill : kFills) {
      Items values = make_items(fill, 100, 12);
      for (std::int64_t start = 0; start < 8; ++start) {
        for (std::int64_t n = 1; start + n <= 100; ++n) {
          const Items run(values.begin(), values.begin() + start + n);
          const ValueRange got = path.run(run.data() + start, n);
          const auto [lo, hi] = std::minmax_element(run.begin() + start, run.end());
          ASSERT_EQ(got.min, *lo) << path.name << ", " << fill.name << ", start " << start << ", n "
                                  << n;
          ASSERT_EQ(got.max, *hi) << path.name << ", " << fill.name << ", start " << start << ", n "
                                  << n;
        }
      }
    }
  }
}

#if defined(KESTREL_HAVE_AVX2_PATH)
TEST(MinSearchDiff, Avx2NeedsTheCpu) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this CPU has no AVX2";
  // The minimum in the last lane of a vector, the last element of a group,
  // and in the scalar tail, each also tied later.
  for (std::int64_t at : {3, 31, 32, 35, 63, 66}) {
    Items values(70, 5);
    values[at] = kMin;
    values[69] = kMin;
    EXPECT_EQ(lowest_min_avx2(values.data(), 70), at == 69 ? 69 : at) << at;
  }
}
#endif

// Reports the first index where `got` differs from `expected`, with the path,
// the fill, the count and the case; true when equal.
bool same_items(const Items& got, const Items& expected, const char* path, const char* fill,
                std::int64_t count, const char* what) {
  return pass_test::same_items(
      got, expected,
      std::string(path) + ", " + fill + ", count " + std::to_string(count) + ", " + what);
}

// One pass over each kind of chunk: the whole array, the start, the middle,
// the end, the last position, a short chunk (below the blocked threshold),
// the first two positions.
TEST(SelectChunkDiff, OnePassOverChunksAnywhere) {
  for (const Fill& fill : kFills) {
    for (std::int64_t count : kCounts) {
      struct Chunk {
        const char* name;
        std::int64_t begin, end;
      };
      const Chunk chunks[] = {
          {"whole", 0, count},
          {"start", 0, (count + 3) / 4},
          {"middle", count / 3, 2 * count / 3},
          {"end", count - count / 5 - 1, count},
          {"last position", count - 1, count},
          {"short", count / 2, std::min(count, count / 2 + 5)},
          {"first two", 0, std::min<std::int64_t>(count, 2)},
      };
      Items before = make_items(fill, count, 1000 + static_cast<std::uint64_t>(count));
      for (const Chunk& chunk : chunks) {
        Items expected = before;
        select_chunk_reference(expected.data(), count, chunk.begin, chunk.end);
        for (const Pass& pass : tested_passes()) {
          Items got = before;
          pass_test::run_pass(pass, &got, chunk.begin, chunk.end);
          same_items(got, expected, pass.name, fill.name, count, chunk.name);
        }
      }
    }
  }
}

// A suffix long enough that the block length is set by the cap on the number
// of blocks rather than by the cube root (above about two million items).
TEST(SelectChunkDiff, LongSuffixWithCappedBlockCount) {
  const std::int64_t count = 2500000;
  const Items before = make_items(kFills[1], count, 3);
  for (std::int64_t begin : {std::int64_t{0}, std::int64_t{37}}) {
    Items expected = before;
    select_chunk_reference(expected.data(), count, begin, begin + 20);
    for (const Pass& pass : tested_passes()) {
      if (std::string(pass.name) == "portable") continue;
      Items got = before;
      pass_test::run_pass(pass, &got, begin, begin + 20);
      same_items(got, expected, pass.name, kFills[1].name, count, "long suffix");
    }
  }
}

// The passes whose blocks these rows are about: every method but the full
// searches, which cost as much as the plain loop and use no blocks.
bool blocked_regime_pass(const Pass& pass) {
  return pass.path == nullptr || pass.path->method != PassMethod::full_search;
}

// Runs `passes` in order on one array with the plain loop and with every
// blocked method, comparing the whole array bit for bit after every pass.
// Each chunk's plan is made once, as its process makes it.
void passes_match_the_plain_loop(const Fill& fill, std::int64_t count,
                                 const std::vector<ChunkBounds>& passes, const char* regime) {
  Items expected = make_items(fill, count, 21 + static_cast<std::uint64_t>(count));
  std::vector<Pass> methods;
  for (const Pass& pass : tested_passes()) {
    if (blocked_regime_pass(pass)) methods.push_back(pass);
  }
  std::vector<Items> got(methods.size(), expected);
  std::vector<bool> failed(methods.size(), false);
  for (const ChunkBounds& chunk : passes) {
    select_chunk_reference(expected.data(), count, chunk.chunk_begin, chunk.chunk_end);
    for (std::size_t i = 0; i < methods.size(); ++i) {
      if (failed[i]) continue;
      pass_test::run_pass(methods[i], &got[i], chunk.chunk_begin, chunk.chunk_end);
      failed[i] = !same_items(got[i], expected, methods[i].name, fill.name, count, regime);
    }
  }
}

// Blocks longer than the minimum: 20000 items over three processes, one
// sweep in reverse node order, so that each pass finds the suffix the later
// chunks' passes left. Suffixes of 6667, 13333 and 20000 positions give
// blocks of 36, 46 and 54 positions, and each chunk of about 6667 positions
// crosses several groups (node rank 0's groups span 38 blocks, 2052 positions).
TEST(SelectChunkDiff, BlocksLongerThanTheMinimumOverSeveralGroups) {
  const std::int64_t count = 20000;
  std::vector<ChunkBounds> passes;
  for (std::int32_t rank = 2; rank >= 0; --rank) passes.push_back(chunk_bounds(count, rank, 3));
  for (const Fill& fill : {kFills[0], kFills[2], kFills[4], kFills[6]}) {
    passes_match_the_plain_loop(fill, count, passes, "blocks longer than 32");
  }
}

// The capped block count: a suffix of 2.2 million positions is cut into at
// most 8192 blocks of 269 positions (more than twice the cube root, 260).
// Two chunks of two blocks and a little more, the second run first as in a
// sweep out of node order, so that each crosses two block boundaries and the
// first pass sees what the second left. The plain loop makes about 2.5
// billion compares here.
TEST(SelectChunkDiff, CappedBlockCountOverChunksOfSeveralBlocks) {
  const std::int64_t count = 2'200'000;
  const std::int64_t chunk = 2 * 269 + 20;
  const std::vector<ChunkBounds> passes = {{chunk, 2 * chunk}, {0, chunk}};
  passes_match_the_plain_loop(kFills[1], count, passes, "capped block count");
}

// Whole sweeps: the array split among several process counts, each process's
// pass run in turn in node order, in reverse and in shuffled orders, for
// three sweeps, each process by its own plan; every path must leave the
// reference's array after every pass.
TEST(SelectChunkDiff, SweepsInAnyLockOrder) {
  std::mt19937_64 order_rng(5);
  for (const Fill& fill : kFills) {
    for (std::int64_t count : kCounts) {
      for (std::int32_t procs : {2, 3, 4, 7}) {
        Items expected = make_items(fill, count, 77 + static_cast<std::uint64_t>(count));
        const std::vector<Pass> tested = tested_passes();
        std::vector<Items> got(tested.size(), expected);
        std::vector<bool> failed(tested.size(), false);
        // Each process's plan, made once and kept over the sweeps as
        // run_sweeps keeps it (so a workspace holds what the last pass left).
        std::vector<std::vector<PassPlan>> plans(tested.size());
        for (std::size_t i = 0; i < tested.size(); ++i) {
          for (std::int32_t rank = 0; rank < procs; ++rank) {
            const ChunkBounds chunk = chunk_bounds(count, rank, procs);
            plans[i].push_back(
                pass_test::plan_of(tested[i], count, chunk.chunk_begin, chunk.chunk_end));
          }
        }
        std::vector<std::int32_t> order(static_cast<std::size_t>(procs));
        for (int sweep = 0; sweep < 3; ++sweep) {
          for (std::int32_t r = 0; r < procs; ++r) order[r] = r;
          if (sweep == 1) std::reverse(order.begin(), order.end());
          if (sweep == 2) std::shuffle(order.begin(), order.end(), order_rng);
          for (std::int32_t rank : order) {
            ChunkBounds chunk = chunk_bounds(count, rank, procs);
            select_chunk_reference(expected.data(), count, chunk.chunk_begin, chunk.chunk_end);
            for (std::size_t i = 0; i < tested.size(); ++i) {
              if (failed[i]) continue;
              select_chunk(plans[i][rank], got[i].data(), count, chunk.chunk_begin,
                           chunk.chunk_end);
              failed[i] =
                  !same_items(got[i], expected, tested[i].name, fill.name, count, "sweep pass");
            }
          }
        }
        EXPECT_TRUE(std::is_sorted(expected.begin(), expected.end()))
            << fill.name << ", count " << count << ", procs " << procs;
      }
    }
  }
}

}  // namespace
}  // namespace kestrel
