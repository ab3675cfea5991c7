// SPDX-License-Identifier: BSD-3-Clause
#include "sort/chunk.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrel {
namespace {

TEST(ChunkBounds, TableOfSizes) {
  struct Case {
    std::int64_t count;
    std::int32_t node_size;
    std::vector<std::int64_t> edges;  // chunk_begin of each rank, then count
  };
  // Rows with fewer items than ranks have empty chunks: 3 over 4 gives rank 0 [0, 0), and 1 over 4
  // leaves the single item to the last rank.
  const Case cases[] = {
      {10, 4, {0, 2, 5, 7, 10}}, {11, 4, {0, 2, 5, 8, 11}}, {10, 3, {0, 3, 6, 10}},
      {6, 4, {0, 1, 3, 4, 6}},   {3, 4, {0, 0, 1, 2, 3}},   {2, 4, {0, 0, 1, 1, 2}},
      {1, 4, {0, 0, 0, 0, 1}},   {1, 2, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    for (std::int32_t rank = 0; rank < c.node_size; ++rank) {
      ChunkBounds chunk = chunk_bounds(c.count, rank, c.node_size);
      // Each inner edge is checked twice, as one rank's end and the next rank's begin, so a gap or
      // overlap fails.
      EXPECT_EQ(chunk.chunk_begin, c.edges[rank]) << c.count << " over " << c.node_size;
      EXPECT_EQ(chunk.chunk_end, c.edges[rank + 1]) << c.count << " over " << c.node_size;
    }
  }
}

TEST(ChunkBounds, LargeCountsDoNotOverflow) {
  // The largest count a 16-process run accepts: 16 * 8 * count fits int64.
  const std::int64_t count = INT64_MAX / 128;
  ChunkBounds last = chunk_bounds(count, 15, 16);
  EXPECT_EQ(last.chunk_end, count);
  // Splitting count into 16 * a + b gives the same floor as count * 15 / 16 without the large
  // product; here b is 15, which adds 225 / 16 = 14.
  EXPECT_EQ(last.chunk_begin, count / 16 * 15 + (count % 16) * 15 / 16);
}

}  // namespace
}  // namespace kestrel
