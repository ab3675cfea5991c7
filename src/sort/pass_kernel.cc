// SPDX-License-Identifier: BSD-3-Clause
#include "sort/pass_kernel.h"

#include <cassert>

#include "sort/block_shape.h"
#include "sort/chunk.h"

namespace kestrel {
namespace {

// Reads both items before writing either, and writes both, also when m == p.
inline void swap_items(std::int64_t* items, std::int64_t p, std::int64_t m) {
  std::int64_t at_p = items[p];
  std::int64_t at_m = items[m];
  items[p] = at_m;
  items[m] = at_p;
}

}  // namespace

// Aligned to a cache line: the plain loop's speed moves by up to 1.5 times
// with where its inner loop falls, and every path is measured against it.
__attribute__((aligned(64))) void select_chunk_reference(std::int64_t* items, std::int64_t count,
                                                         std::int64_t chunk_begin,
                                                         std::int64_t chunk_end) {
  assert(chunk_in_range(count, chunk_begin, chunk_end));
  for (std::int64_t p = chunk_begin; p < chunk_end; ++p) {
    std::int64_t m = p;
    for (std::int64_t q = p + 1; q < count; ++q) {
      if (items[q] < items[m]) m = q;
    }
    swap_items(items, p, m);
  }
}

namespace {

using Search = std::int64_t (*)(const std::int64_t*, std::int64_t);

template <Search search>
void select_by_full_search(std::int64_t* items, std::int64_t count, std::int64_t chunk_begin,
                           std::int64_t chunk_end) {
  assert(chunk_in_range(count, chunk_begin, chunk_end));
  for (std::int64_t p = chunk_begin; p < chunk_end; ++p) {
    swap_items(items, p, p + search(items + p, count - p));
  }
}

// The blocked pass. The suffix [chunk_begin, count) is cut into blocks of
// `length` positions (the last may be shorter), and the blocks into groups of
// `group_size` consecutive blocks (the last may be smaller). Positions below
// p are final and never read again, so the live part of the block j holding
// p is [p, end_j), and the live blocks of p's group start at j. Each block
// keeps the smallest value of its live part and the lowest position holding
// it; each group keeps the smallest of its live blocks' minima and the lowest
// block holding it.
//
// Exactness. Invariant before the search at p: both summaries are right for
// every block from j on and every group from p's group on. The live parts
// partition [p, count) in position order, and the live blocks of the groups
// partition the live blocks in order. So the lowest group whose minimum is
// the smallest (the strict-less search over the group minima finds it) holds
// the lowest block with that value, which holds at its min_pos the lowest
// position with it: that is exactly the m of the plain loop, ties included.
// After the swap of p and m, only these summaries can be wrong, and they are
// recomputed:
//  - the block of m, when it is not the block of p, lost its minimum (it now
//    holds the old items[p]): rescanned whole, then its group.
//  - the block of p lost position p. If its min_pos was p (always so when
//    m == p) or m lies in it, it is rescanned over [p + 1, end_j), then its
//    group. Otherwise min_pos > p and the value at p did not tie it (min_pos
//    is the lowest), so block and group summaries stay right.
//  - when p enters a new block, the group of the new block is recomputed from
//    it, dropping the dead block (whose summary may be stale once it emptied).
// No sentinel, no arithmetic on item values: every compare is the signed
// strict one of the plain loop, so INT64_MIN and INT64_MAX are items like any
// other. Per position the cost is one search over the group minima, at most
// two block rescans and two group rescans (three when p enters a new block),
// whatever the data: descending, all-equal and random input cost alike.
// Up to about 2^21 positions (block_shape), the length, the group size and
// the number of groups are each about the cube root of the suffix: that is
// O(suffix^(1/3)) per position against O(suffix) for a full search. Above
// it the block count is capped at kMaxBlocks, so the length grows as
// suffix / 8192 (12208 positions at 10^8) and a position costs
// O(suffix / 8192) in its block rescans.
template <Search search>
void select_by_blocks(std::int64_t* items, std::int64_t count, std::int64_t chunk_begin,
                      std::int64_t chunk_end) {
  assert(chunk_in_range(count, chunk_begin, chunk_end));
  if (chunk_begin >= chunk_end) return;
  // A non-empty chunk leaves a non-empty suffix, which the shape needs, and
  // the shape fits the fixed arrays below.
  assert(count - chunk_begin >= 1);
  const BlockShape shape = block_shape(count - chunk_begin);
  assert(shape.blocks <= kMaxBlocks && shape.groups <= kMaxGroups);
  const std::int64_t length = shape.length;
  const std::int64_t blocks = shape.blocks;
  const std::int64_t group_size = shape.group_size;
  std::int64_t min_value[kMaxBlocks];
  std::int64_t min_pos[kMaxBlocks];
  std::int64_t group_value[kMaxGroups];
  std::int64_t group_block[kMaxGroups];

  auto block_start = [&](std::int64_t j) { return chunk_begin + j * length; };
  auto block_end = [&](std::int64_t j) {
    return j + 1 == blocks ? count : chunk_begin + (j + 1) * length;
  };
  // Recomputes block j's summary over [from, end_j), which is not empty.
  auto rescan_block = [&](std::int64_t j, std::int64_t from) {
    std::int64_t at = from + search(items + from, block_end(j) - from);
    min_pos[j] = at;
    min_value[j] = items[at];
  };
  // Recomputes group g's summary over its blocks from `from` on.
  auto rescan_group = [&](std::int64_t g, std::int64_t from) {
    std::int64_t to = (g + 1) * group_size < blocks ? (g + 1) * group_size : blocks;
    std::int64_t at = from + search(min_value + from, to - from);
    group_block[g] = at;
    group_value[g] = min_value[at];
  };
  for (std::int64_t j = 0; j < blocks; ++j) rescan_block(j, block_start(j));
  for (std::int64_t g = 0; g < shape.groups; ++g) rescan_group(g, g * group_size);

  std::int64_t j = 0;  // the block of p
  std::int64_t end_j = block_end(0);
  for (std::int64_t p = chunk_begin; p < chunk_end; ++p) {
    if (p == end_j) {
      ++j;
      end_j = block_end(j);
      rescan_group(j / group_size, j);
    }
    const std::int64_t g = j / group_size;
    const std::int64_t k = group_block[g + search(group_value + g, shape.groups - g)];
    const std::int64_t m = min_pos[k];
    const bool p_was_min = min_pos[j] == p;
    swap_items(items, p, m);
    const std::int64_t g_of_k = k / group_size;
    bool j_changed = false;
    if ((k == j || p_was_min) && p + 1 < end_j) {
      rescan_block(j, p + 1);
      j_changed = true;
    }
    if (k != j) {
      rescan_block(k, block_start(k));
      rescan_group(g_of_k, g_of_k == g ? j : g_of_k * group_size);
    }
    if (j_changed && (k == j || g_of_k != g)) rescan_group(g, j);
  }
}

}  // namespace

void select_chunk_portable(std::int64_t* items, std::int64_t count, std::int64_t chunk_begin,
                           std::int64_t chunk_end) {
  select_by_full_search<lowest_min_portable>(items, count, chunk_begin, chunk_end);
}

void select_chunk_blocked_portable(std::int64_t* items, std::int64_t count,
                                   std::int64_t chunk_begin, std::int64_t chunk_end) {
  select_by_blocks<lowest_min_portable>(items, count, chunk_begin, chunk_end);
}

#if defined(KESTREL_HAVE_AVX2_PATH)
void select_chunk_avx2(std::int64_t* items, std::int64_t count, std::int64_t chunk_begin,
                       std::int64_t chunk_end) {
  select_by_full_search<lowest_min_avx2>(items, count, chunk_begin, chunk_end);
}

void select_chunk_blocked_avx2(std::int64_t* items, std::int64_t count, std::int64_t chunk_begin,
                               std::int64_t chunk_end) {
  select_by_blocks<lowest_min_avx2>(items, count, chunk_begin, chunk_end);
}
#endif

}  // namespace kestrel
