#include "sort/pass_kernel.h"

#include <cmath>

namespace kestrel {

void select_chunk_reference(std::int64_t* items, std::int64_t count, std::int64_t chunk_begin,
                            std::int64_t chunk_end) {
  for (std::int64_t p = chunk_begin; p < chunk_end; ++p) {
    std::int64_t m = p;
    for (std::int64_t q = p + 1; q < count; ++q) {
      if (items[q] < items[m]) m = q;
    }
    std::int64_t at_p = items[p];
    std::int64_t at_m = items[m];
    items[p] = at_m;
    items[m] = at_p;
  }
}

namespace {

using Search = std::int64_t (*)(const std::int64_t*, std::int64_t);

// Reads both items before writing either, and writes both, also when m == p.
inline void swap_items(std::int64_t* items, std::int64_t p, std::int64_t m) {
  std::int64_t at_p = items[p];
  std::int64_t at_m = items[m];
  items[p] = at_m;
  items[m] = at_p;
}

template <Search search>
void select_by_full_search(std::int64_t* items, std::int64_t count, std::int64_t chunk_begin,
                           std::int64_t chunk_end) {
  for (std::int64_t p = chunk_begin; p < chunk_end; ++p) {
    swap_items(items, p, p + search(items + p, count - p));
  }
}

// The blocked pass. The suffix [chunk_begin, count) is cut into K blocks of
// `length` positions (the last may be shorter), and each block keeps the
// smallest value of its live part and the lowest position holding it. The
// live part of block j is [max(p, start_j), end_j): positions below p are
// final and never read again.
//
// Exactness. Invariant before the search at p: for every block j from the
// block of p on, min_value[j] is the smallest value in its live part and
// min_pos[j] the lowest position holding it. Those live parts partition
// [p, count) in position order, so the smallest value there is the smallest
// min_value, and its lowest position lies in the lowest block whose
// min_value equals it (blocks are ordered by position), at that block's
// min_pos: the first index found by the strict-less search over min_value
// is exactly the m of the plain loop, ties included. After the swap of p and
// m only two blocks can break the invariant, and they are rescanned:
//  - the block of m, when it is not the block of p, lost its minimum (it now
//    holds the old items[p]); it is rescanned whole.
//  - the block of p lost position p from its live part. If its min_pos was p
//    (which is the case when m == p) or m lies in it, it is rescanned over
//    [p + 1, end). Otherwise min_pos > p and no value at or below p tied it
//    (min_pos is the lowest), so the same value and position remain correct.
// No sentinel value, no arithmetic on item values: every compare is the
// signed strict one of the plain loop, so INT64_MIN and INT64_MAX are items
// like any other. The cost per position is one search over at most K minima
// plus at most two rescans of `length` items whatever the order of the data:
// descending, all-equal and random input cost alike, about
// O(K + length) with length ~ sqrt(suffix), against O(suffix) for a full search.
constexpr std::int64_t kMaxBlocks = 4096;
constexpr std::int64_t kMinBlockLength = 16;

std::int64_t block_length(std::int64_t suffix) {
  // About sqrt(suffix) balances the search over the minima against the
  // rescans; at least enough to fit kMaxBlocks.
  auto length = static_cast<std::int64_t>(std::sqrt(static_cast<double>(suffix)));
  if (length < kMinBlockLength) length = kMinBlockLength;
  std::int64_t fit = (suffix + kMaxBlocks - 1) / kMaxBlocks;
  return length < fit ? fit : length;
}

template <Search search>
void select_by_blocks(std::int64_t* items, std::int64_t count, std::int64_t chunk_begin,
                      std::int64_t chunk_end) {
  if (chunk_begin >= chunk_end) return;
  const std::int64_t suffix = count - chunk_begin;
  const std::int64_t length = block_length(suffix);
  const std::int64_t blocks = (suffix + length - 1) / length;
  std::int64_t min_value[kMaxBlocks];
  std::int64_t min_pos[kMaxBlocks];

  auto block_start = [&](std::int64_t j) { return chunk_begin + j * length; };
  auto block_end = [&](std::int64_t j) {
    return j + 1 == blocks ? count : chunk_begin + (j + 1) * length;
  };
  // Recomputes block j's minimum over [from, end_j), which is not empty.
  auto rescan = [&](std::int64_t j, std::int64_t from) {
    std::int64_t at = from + search(items + from, block_end(j) - from);
    min_pos[j] = at;
    min_value[j] = items[at];
  };
  for (std::int64_t j = 0; j < blocks; ++j) rescan(j, block_start(j));

  std::int64_t j = 0;  // the block of p
  std::int64_t end_j = block_end(0);
  for (std::int64_t p = chunk_begin; p < chunk_end; ++p) {
    if (p == end_j) {
      ++j;
      end_j = block_end(j);
    }
    const std::int64_t k = j + search(min_value + j, blocks - j);
    const std::int64_t m = min_pos[k];
    const bool p_was_min = min_pos[j] == p;
    swap_items(items, p, m);
    if (k != j) rescan(k, block_start(k));
    if ((k == j || p_was_min) && p + 1 < end_j) rescan(j, p + 1);
  }
}

// Below this many positions the blocks cost more to set up than they save.
constexpr std::int64_t kMinBlockedChunk = 8;

template <Search search>
void select_fastest(std::int64_t* items, std::int64_t count, std::int64_t chunk_begin,
                    std::int64_t chunk_end) {
  if (chunk_end - chunk_begin < kMinBlockedChunk) {
    select_by_full_search<search>(items, count, chunk_begin, chunk_end);
  } else {
    select_by_blocks<search>(items, count, chunk_begin, chunk_end);
  }
}

using Pass = void (*)(std::int64_t*, std::int64_t, std::int64_t, std::int64_t);

Pass fastest_pass() {
#if defined(KESTREL_HAVE_AVX2_PATH)
  if (cpu_has_avx2()) return select_fastest<lowest_min_avx2>;
#endif
  return select_fastest<lowest_min_portable>;
}

// Set once, before the first pass; only a benchmark changes it.
Pass chosen_pass = nullptr;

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

void select_chunk(std::int64_t* items, std::int64_t count, std::int64_t chunk_begin,
                  std::int64_t chunk_end) {
  if (chosen_pass == nullptr) chosen_pass = fastest_pass();
  chosen_pass(items, count, chunk_begin, chunk_end);
}

bool choose_select_chunk_path(SelectChunkPath path) {
  switch (path) {
    case SelectChunkPath::kFastest:
      chosen_pass = fastest_pass();
      return true;
    case SelectChunkPath::kReference:
      chosen_pass = select_chunk_reference;
      return true;
    case SelectChunkPath::kPortable:
      chosen_pass = select_chunk_portable;
      return true;
    case SelectChunkPath::kBlockedPortable:
      chosen_pass = select_chunk_blocked_portable;
      return true;
    case SelectChunkPath::kAvx2:
    case SelectChunkPath::kBlockedAvx2:
#if defined(KESTREL_HAVE_AVX2_PATH)
      if (!cpu_has_avx2()) return false;
      chosen_pass = path == SelectChunkPath::kAvx2 ? select_chunk_avx2 : select_chunk_blocked_avx2;
      return true;
#else
      return false;
#endif
  }
  return false;
}

}  // namespace kestrel
