#include "sort/pass_kernel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace kestrel {
namespace {

using Items = std::vector<std::int64_t>;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The pass by each entry point; select_chunk must agree with the definition.
using Pass = void (*)(std::int64_t*, std::int64_t, std::int64_t, std::int64_t);
const Pass kPasses[] = {select_chunk_reference, select_chunk};

Items after_pass(Pass pass, Items items, std::int64_t begin, std::int64_t end) {
  pass(items.data(), static_cast<std::int64_t>(items.size()), begin, end);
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
  };
  for (Pass pass : kPasses) {
    for (const Case& c : cases) {
      EXPECT_EQ(after_pass(pass, c.before, c.begin, c.end), c.after) << c.name;
    }
  }
}

TEST(SelectChunk, SecondPassInARowChangesNothing) {
  Items items = {5, -3, 8, 8, 0, 12, -3, 7, 1, 1, 9};
  for (Pass pass : kPasses) {
    Items once = after_pass(pass, items, 3, 7);
    EXPECT_EQ(after_pass(pass, once, 3, 7), once);
  }
}

#ifndef NDEBUG
// Where assertions are kept (the sanitizer build), a chunk outside
// 0 <= chunk_begin <= chunk_end <= count stops the pass by every method
// before it reads an item.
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
    EXPECT_DEATH(select_chunk(items.data(), c.count, c.begin, c.end), "chunk_in_range") << c.name;
    for (const SelectChunkPath& path : select_chunk_paths()) {
      if (path.needs_avx2 && !cpu_has_avx2()) continue;
      EXPECT_DEATH(path.pass(items.data(), c.count, c.begin, c.end), "chunk_in_range")
          << path.name << ", " << c.name;
    }
  }
}
#endif

}  // namespace
}  // namespace kestrel
