// SPDX-License-Identifier: BSD-3-Clause
#include "sort/bucket_pass.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <memory>
#include <numeric>

#include "sort/chunk.h"
#include "sort/min_search.h"
#include "sort/next_instance.h"

// The value-bucket pass. Facts 1 to 3 hold for every pass over [b, e) with
// suffix [b, n), and the slot pass rests on them too (slot_pass.cc, by the
// same numbers):
//  1. Position p receives the (p - b + 1)-th smallest value of the suffix as
//     it was when the pass began: the values are taken in non-decreasing
//     order, each instance once.
//  2. When m != p, the displaced value d = items[p] is strictly larger than
//     the value taken (m is the lowest position of the minimum, and p < m):
//     it never joins the value being placed.
//  3. Among the positions holding the value taken, the lowest live one is
//     taken; a position changes only when it is p (filled, never read again)
//     or m.
// So a pass is a walk through the values in increasing order, and for each
// value through its live positions in increasing order: a monotone priority
// queue of (value, position), which the walk serves one range of values (a
// group) at a time. The array itself records where displaced values went,
// so a group needs nothing tracked before it becomes current.
//
// A worked example: ten items, the chunk [0, 5), and for the example's sake
// buckets two values wide and groups of at most 4 entries (the pass has 1024
// buckets and groups of at least 256 entries).
//
//   position  0  1  2  3  4  5  6  7  8  9
//   items     6  2  4  3  9  1  4  3  8  5
//
// The pass places the 5 smallest values, 1 2 3 3 4. The values lie in
// [1, 9]; a histogram of the buckets {1,2} {3,4} {5,6} {7,8} {9} counts
// 2 4 2 1 1. The first group is {1,2} (with {3,4} it would pass 4 entries),
// the next {3,4}; the chunk is full before any later bucket is reached.
//  - Group {1,2}: a scan of [0, 10) collects (2,1) (1,5), sorted (1,5)
//    (2,1). p = 0 takes (1,5): the displaced 6 goes to 5, outside the group.
//    p = 1 takes (2,1), a swap with itself.
//  - Group {3,4}: a scan of [2, 10), which now holds 4 3 9 6 4 3 8 5,
//    collects (4,2) (3,3) (4,6) (3,7), sorted (3,3) (3,7) (4,2) (4,6).
//    p = 2 takes (3,3); the displaced 4 goes to 3, inside the group: the
//    heap gets (4,3). p = 3 takes (3,7), smaller than the heap's (4,3); the
//    displaced 4 goes to 7: the heap gets (4,7). p = 4: (4,2), then (4,3)
//    are stale (positions 2 and 3 are below p: filled since they were
//    noted), and (4,6) is taken; the displaced 9 goes to 6.
//
//   items     1  2  3  3  4  6  9  4  8  5
//
// which is what the plain loop leaves. At p = 4 the live entries, (4,6) in
// the sorted run and (4,7) in the heap, are the positions from p on holding
// a value of the group, each once: the invariant walk_group keeps.
//
// The functions below, from the top: select_chunk_by_buckets skips the
// leading positions already in place, finds the value range and either
// sorts a chunk that ends at n (sort_suffix) or walks it (walk_range);
// walk_range cuts a range of keys into groups by a histogram, splitting a
// bucket that holds more than a group; walk_group serves a group from its
// collected, sorted entries and a heap; walk_single_value serves a group of
// one value with no entries at all.

namespace kestrel {
namespace {

struct Entry {
  std::int64_t value;
  std::int64_t pos;
};

inline bool entry_less(const Entry& a, const Entry& b) {
  return a.value < b.value || (a.value == b.value && a.pos < b.pos);
}

// Orders std::*_heap as a min-heap.
inline bool entry_greater(const Entry& a, const Entry& b) { return entry_less(b, a); }

constexpr int kBucketBits = 10;
constexpr std::int64_t kBuckets = std::int64_t{1} << kBucketBits;
// Each split narrows a bucket by kBucketBits: 64 bits take 7 levels.
constexpr int kLevels = (64 + kBucketBits - 1) / kBucketBits;
constexpr std::int64_t kHistBytes = kLevels * kBuckets * 4;
constexpr std::int64_t kAlignSlack = alignof(Entry) + 4;
static_assert(kBucketFixedBytes == kHistBytes + kAlignSlack);
// Collected, sorted, heap, and one sub-bucket count.
static_assert(kBucketEntryBytes == 3 * static_cast<std::int64_t>(sizeof(Entry)) + 4);
// Steps between a prefetch of m's line and its write.
constexpr std::int64_t kPrefetchAhead = 16;
// Where assertions are kept, suffixes up to this long have the walk's
// invariants checked in full at every step (each check scans the suffix).
constexpr std::int64_t kCheckedSuffix = 256;

// The workspace cut into the areas of one pass.
struct Areas {
  Entry* collected;           // group_capacity entries
  Entry* sorted;              // group_capacity entries
  Entry* heap;                // group_capacity entries
  std::uint32_t* hist;        // kLevels * kBuckets counts
  std::uint32_t* sub_bucket;  // group_capacity + 1 counts
  std::int64_t group_capacity;
};

// Cuts `bytes` into the areas; false when it holds fewer than
// kBucketMinEntries entries per group.
bool cut_areas(std::span<std::byte> bytes, Areas* out) {
  if (static_cast<std::int64_t>(bytes.size()) < kBucketMinWorkspace) return false;
  void* start = bytes.data();
  std::size_t space = bytes.size();
  if (std::align(alignof(Entry), sizeof(Entry), start, space) == nullptr) return false;
  const std::int64_t usable = static_cast<std::int64_t>(space);
  const std::int64_t capacity = (usable - kHistBytes - 4) / kBucketEntryBytes;
  if (capacity < kBucketMinEntries) return false;
  Entry* entries = static_cast<Entry*>(start);
  out->collected = entries;
  out->sorted = entries + capacity;
  out->heap = entries + 2 * capacity;
  out->hist = reinterpret_cast<std::uint32_t*>(entries + 3 * capacity);
  out->sub_bucket = out->hist + kLevels * kBuckets;
  out->group_capacity = capacity;
  return true;
}

// Values are handled as keys: their unsigned distance from the suffix's
// minimum, which keeps their order and needs no signed arithmetic.
struct Walk {
  std::int64_t* items;
  std::int64_t count;
  std::int64_t p;    // the next position to fill
  std::int64_t end;  // chunk_end
  std::uint64_t base;
  Areas areas;
  std::int64_t group_limit;
};

inline std::uint64_t key_of(const Walk& walk, std::int64_t value) {
  return static_cast<std::uint64_t>(value) - walk.base;
}

// True when no position in [from, to) holds `value`; checked on short
// suffixes only (true otherwise).
[[maybe_unused]] bool value_absent(const std::int64_t* items, std::int64_t count, std::int64_t from,
                                   std::int64_t to, std::int64_t value) {
  if (count - from > kCheckedSuffix) return true;
  for (std::int64_t q = from; q < to; ++q) {
    if (items[q] == value) return false;
  }
  return true;
}

// The group of the single value `value`, `remaining` instances in [p, n).
// Its next position is the next item equal to it from where the last one
// was found: while the value is current no position receives it (a
// displaced value is larger, fact 2), so no instance lies in [p, q).
void walk_single_value(Walk& walk, std::int64_t value, std::int64_t remaining) {
  std::int64_t* items = walk.items;
  std::int64_t p = walk.p;
  const std::int64_t end = walk.end;
  std::int64_t q = p;
  while (p < end && remaining > 0) {
    q = std::max(q, p);
    assert(value_absent(items, walk.count, p, q, value));
    q = next_instance(items, q, walk.count, value);
    items[q] = items[p];
    items[p] = value;
    ++q;
    ++p;
    --remaining;
  }
  walk.p = p;
}

// The smallest shift that maps keys [0, width] to fewer than `buckets`
// buckets. With at least 2 buckets it is at most 63, whatever the width:
// width >> 63 is 0 or 1.
int bucket_shift(std::uint64_t width, std::int64_t buckets) {
  assert(buckets >= 2);
  int shift = 0;
  while ((width >> shift) >= static_cast<std::uint64_t>(buckets)) ++shift;
  assert(shift <= 63);
  return shift;
}

// Sorts `n` entries of keys in [lo, lo + width] from `in` (position order)
// into `out` by (value, position): a stable counting sort by the key's top
// bits, then each sub-bucket of more than one value by value (walk_group
// asserts the order).
void sort_group(const Walk& walk, const Entry* in, std::int64_t n, std::uint64_t lo,
                std::uint64_t width, Entry* out) {
  // At least 2 sub-buckets (group_capacity >= kBucketMinEntries), also for a
  // group of one entry, whose width may reach 2^64 - 1.
  std::int64_t slots = 2;
  while (slots < n && slots * 2 <= walk.areas.group_capacity) slots *= 2;
  const int shift = bucket_shift(width, slots);
  const std::int64_t sub_buckets = static_cast<std::int64_t>(width >> shift) + 1;
  std::uint32_t* sub_bucket = walk.areas.sub_bucket;
  std::fill(sub_bucket, sub_bucket + sub_buckets, 0u);
  for (std::int64_t i = 0; i < n; ++i) ++sub_bucket[(key_of(walk, in[i].value) - lo) >> shift];
  std::uint32_t offset = 0;
  for (std::int64_t j = 0; j < sub_buckets; ++j) {
    std::uint32_t c = sub_bucket[j];
    sub_bucket[j] = offset;
    offset += c;
  }
  for (std::int64_t i = 0; i < n; ++i) {
    out[sub_bucket[(key_of(walk, in[i].value) - lo) >> shift]++] = in[i];
  }
  if (shift == 0) return;
  // sub_bucket[j] is now the end of sub-bucket j.
  std::int64_t from = 0;
  for (std::int64_t j = 0; j < sub_buckets; ++j) {
    const std::int64_t to = sub_bucket[j];
    if (to - from > 16) {
      std::sort(out + from, out + to, entry_less);
    } else {
      for (std::int64_t i = from + 1; i < to; ++i) {
        Entry e = out[i];
        std::int64_t k = i;
        for (; k > from && entry_less(e, out[k - 1]); --k) out[k] = out[k - 1];
        out[k] = e;
      }
    }
    from = to;
  }
}

// Collects (value, position) for every position in [p, n) whose key lies in
// [lo, lo + width], in position order, into `out`; returns how many. When
// the group becomes current every smaller value has been placed, so these
// are exactly its live positions. Without a branch per item: a group holds
// a small share of the suffix, at random places, so a branch would
// mispredict at most of its hits. The entry past the last is written and
// not counted; there is room for it, as the group holds fewer than
// group_capacity entries or the sorted area follows.
std::int64_t collect_group(const Walk& walk, std::uint64_t lo, std::uint64_t width, Entry* out) {
  const std::int64_t* items = walk.items;
  const std::uint64_t from = walk.base + lo;
  std::int64_t n = 0;
  for (std::int64_t q = walk.p; q < walk.count; ++q) {
    const std::int64_t value = items[q];
    out[n] = Entry{value, q};
    n += static_cast<std::uint64_t>(value) - from <= width ? 1 : 0;
  }
  return n;
}

// walk_group's invariant before the step at p: the live entries (position
// at least p) of run[next, n) and heap[0, in_heap) are exactly the pairs
// (items[q], q) for q in [p, count) whose value lies in the group (keys
// [lo, lo + width] from `from` = base + lo), each once. Checked on short
// suffixes only (true otherwise).
[[maybe_unused]] bool live_entries_are_the_group(const std::int64_t* items, std::int64_t count,
                                                 std::int64_t p, const Entry* run,
                                                 std::int64_t next, std::int64_t n,
                                                 const Entry* heap, std::int64_t in_heap,
                                                 std::uint64_t from, std::uint64_t width) {
  if (count - p > kCheckedSuffix) return true;
  bool live[kCheckedSuffix] = {};
  auto note = [&](const Entry& e) {
    if (e.pos < p) return true;  // stale
    if (e.pos >= count || items[e.pos] != e.value || live[e.pos - p]) return false;
    live[e.pos - p] = true;
    return true;
  };
  for (std::int64_t i = next; i < n; ++i) {
    if (!note(run[i])) return false;
  }
  for (std::int64_t i = 0; i < in_heap; ++i) {
    if (!note(heap[i])) return false;
  }
  for (std::int64_t q = p; q < count; ++q) {
    const bool in_group = static_cast<std::uint64_t>(items[q]) - from <= width;
    if (in_group != live[q - p]) return false;
  }
  return true;
}

// The group of keys [lo, hi] (lo < hi), `total` <= group_limit instances in
// [p, n). Each step takes the smallest live entry of the sorted run and of
// a heap of the entries displaced into the group (values in it, larger than
// the one taken: fact 2). An entry is stale exactly when its position is
// below p (it was filled as a chunk position since it was noted); every
// other entry still holds its value, because a position changes only when
// it is p or when it is m (fact 3), and m's entry is the one taken.
void walk_group(Walk& walk, std::uint64_t lo, std::uint64_t hi, std::int64_t total) {
  std::int64_t* items = walk.items;
  const std::uint64_t width = hi - lo;
  Entry* collected = walk.areas.collected;
  const std::int64_t n = collect_group(walk, lo, width, collected);
  assert(n == total);
  Entry* run = walk.areas.sorted;
  sort_group(walk, collected, n, lo, width, run);
  assert(std::is_sorted(run, run + n, entry_less));

  // Locals, not fields of walk: stores to items could alias them otherwise.
  Entry* heap = walk.areas.heap;
  std::int64_t in_heap = 0;
  std::int64_t next = 0;
  std::int64_t remaining = total;
  std::int64_t p = walk.p;
  const std::int64_t end = walk.end;
  const std::uint64_t base = walk.base;
  while (p < end && remaining > 0) {
    assert(live_entries_are_the_group(items, walk.count, p, run, next, n, heap, in_heap, base + lo,
                                      width));
    Entry take;
    for (;;) {
      assert(next < n || in_heap > 0);
      if (in_heap > 0 && (next == n || entry_less(heap[0], run[next]))) {
        take = heap[0];
        std::pop_heap(heap, heap + in_heap, entry_greater);
        --in_heap;
      } else {
        take = run[next++];
      }
      if (take.pos >= p) break;  // else stale: its position was filled
    }
    // The write to m misses the cache at most steps: ask for the line of a
    // later step's m early.
    if (next + kPrefetchAhead < n) __builtin_prefetch(items + run[next + kPrefetchAhead].pos, 1);
    const std::int64_t m = take.pos;
    assert(items[m] == take.value);
    // The swap of p and m; items[m] is known to hold take.value, so only
    // p is read (a read of m would wait on a cache miss at every step).
    const std::int64_t displaced = items[p];
    assert(m == p || displaced > take.value);
    items[p] = take.value;
    items[m] = displaced;
    if (m != p && static_cast<std::uint64_t>(displaced) - base - lo <= width) {
      heap[in_heap++] = Entry{displaced, m};
      std::push_heap(heap, heap + in_heap, entry_greater);
    }
    ++p;
    --remaining;
  }
  walk.p = p;
}

// Places the values with keys in [lo, hi], `total` instances in [p, n),
// until the chunk is full or they are all placed. Their count is known
// before their group becomes current: no value of the range has been
// placed yet (fact 1), and a swap only moves instances within [p, n).
void walk_range(Walk& walk, std::uint64_t lo, std::uint64_t hi, std::int64_t total, int depth) {
  if (lo == hi) {
    walk_single_value(walk, static_cast<std::int64_t>(walk.base + lo), total);
    return;
  }
  if (total <= walk.group_limit) {
    walk_group(walk, lo, hi, total);
    return;
  }
  assert(depth < kLevels);
  const std::uint64_t width = hi - lo;
  const int shift = bucket_shift(width, kBuckets);
  const std::int64_t buckets = static_cast<std::int64_t>(width >> shift) + 1;
  std::uint32_t* hist = walk.areas.hist + depth * kBuckets;
  std::fill(hist, hist + buckets, 0u);
  for (std::int64_t q = walk.p; q < walk.count; ++q) {
    const std::uint64_t offset = key_of(walk, walk.items[q]) - lo;
    if (offset <= width) ++hist[offset >> shift];
  }
  assert(std::accumulate(hist, hist + buckets, std::int64_t{0}) == total);
  const std::uint64_t bucket_width = (std::uint64_t{1} << shift) - 1;
  std::int64_t j = 0;
  while (j < buckets && walk.p < walk.end) {
    if (hist[j] == 0) {
      ++j;
      continue;
    }
    const std::uint64_t first = lo + (static_cast<std::uint64_t>(j) << shift);
    if (hist[j] > walk.group_limit) {
      // One bucket above the limit: split it (or walk its single value).
      const std::uint64_t last = hi - first <= bucket_width ? hi : first + bucket_width;
      walk_range(walk, first, last, hist[j], depth + 1);
      ++j;
      continue;
    }
    std::int64_t sum = 0;
    // A group ends at the limit, or once it holds as many instances as the
    // chunk has positions left: later values are not placed in this pass.
    while (j < buckets && sum + hist[j] <= walk.group_limit && sum < walk.end - walk.p) {
      sum += hist[j++];
    }
    const std::uint64_t last =
        j == buckets ? hi : lo + (static_cast<std::uint64_t>(j) << shift) - 1;
    walk_range(walk, first, last, sum, depth + 1);
  }
}

// Sorts [b, n), whose values lie in [base, base + range], by counting with
// `Count` counters in `space` bytes at `start`; false, touching nothing,
// where they do not fit. A range wider than half the suffix has one bit per
// counter besides, that says it is not 0, so that the output visits only
// the values present (most counters of a sparse range hold 0 or 1).
template <typename Count>
bool count_sort(std::int64_t* items, std::int64_t b, std::int64_t n, std::uint64_t base,
                std::uint64_t range, void* start, std::size_t space) {
  if (std::align(alignof(std::uint64_t), sizeof(std::uint64_t), start, space) == nullptr) {
    return false;
  }
  const bool sparse = range >= static_cast<std::uint64_t>(n - b) / 2;
  const std::uint64_t words = sparse ? range / 64 + 1 : 0;
  if (8 * words >= space || range >= (space - 8 * words) / sizeof(Count)) return false;
  std::uint64_t* present = static_cast<std::uint64_t*>(start);
  Count* counts = static_cast<Count*>(static_cast<void*>(present + words));
  std::fill(present, present + words, std::uint64_t{0});
  std::fill(counts, counts + range + 1, Count{0});
  std::int64_t q = b;
  if (!sparse) {
    for (; q < n; ++q) ++counts[static_cast<std::uint64_t>(items[q]) - base];
    q = b;
    for (std::uint64_t offset = 0; offset <= range; ++offset) {
      const Count c = counts[offset];
      std::fill(items + q, items + q + c, static_cast<std::int64_t>(base + offset));
      q += c;
    }
    assert(q == n);
    return true;
  }
  for (; q < n; ++q) {
    const std::uint64_t offset = static_cast<std::uint64_t>(items[q]) - base;
    ++counts[offset];
    present[offset / 64] |= std::uint64_t{1} << (offset % 64);
  }
  q = b;
  for (std::uint64_t word = 0; word < words; ++word) {
    for (std::uint64_t bits = present[word]; bits != 0; bits &= bits - 1) {
      const std::uint64_t offset = word * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
      const std::int64_t value = static_cast<std::int64_t>(base + offset);
      const Count c = counts[offset];
      items[q] = value;
      if (c > 1) std::fill(items + q + 1, items + q + c, value);
      q += c;
    }
  }
  assert(q == n);
  return true;
}

// The pass over a chunk that ends at n: every position receives the
// smallest value after it, so it sorts [b, n), whose values lie in
// [min, max]: by counting where the range fits the workspace (and is not
// much wider than the suffix; 16-bit counters for a suffix shorter than
// 2^16), else by std::sort.
void sort_suffix(std::int64_t* items, std::int64_t b, std::int64_t n, std::int64_t min,
                 std::int64_t max, std::span<std::byte> bytes) {
  const std::uint64_t range = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
  const std::uint64_t base = static_cast<std::uint64_t>(min);
  bool counted = false;
  if (range <= static_cast<std::uint64_t>(n - b) * 8) {
    counted = n - b <= 0xFFFF
                  ? count_sort<std::uint16_t>(items, b, n, base, range, bytes.data(), bytes.size())
                  : count_sort<std::uint32_t>(items, b, n, base, range, bytes.data(), bytes.size());
  }
  if (!counted) std::sort(items + b, items + n);
  assert(std::is_sorted(items + b, items + n));
}

}  // namespace

std::int64_t bucket_group_entries(std::int64_t positions, const BucketGrouping& grouping) {
  assert(grouping.groups_per_chunk >= 1);
  const std::int64_t groups = grouping.groups_per_chunk;
  return std::max(grouping.min_group_entries, positions / groups + positions / (4 * groups) + 1);
}

bool select_chunk_by_buckets(std::int64_t* items, std::int64_t count, std::int64_t chunk_begin,
                             std::int64_t chunk_end, const BucketWorkspace& workspace) {
  assert(chunk_in_range(count, chunk_begin, chunk_end));
  Areas areas{};
  if (!cut_areas(workspace.bytes, &areas) || count - chunk_begin > kBucketMaxSuffix) return false;
  if (chunk_begin >= chunk_end) return true;

  // The chunk's non-decreasing prefix [b, k), then the range of [k, n).
  std::int64_t b = chunk_begin;
  std::int64_t k = b + 1;
  while (k < chunk_end && items[k - 1] <= items[k]) ++k;
  if (k == count) return true;  // a chunk ending at n, already in order
  const ValueRange range = value_range_portable(items + k, count - k);
  const std::int64_t min = range.min;
  std::int64_t max = range.max;
  // Prefix positions not above everything after them would swap with
  // themselves: a pass over a chunk that already holds its final values
  // ends here, after one scan.
  while (b < k && items[b] <= min) ++b;
  if (b == chunk_end) return true;
  if (b < k && items[k - 1] > max) max = items[k - 1];

  if (chunk_end == count) {
    sort_suffix(items, b, count, min, max, workspace.bytes);
    return true;
  }
  Walk walk{};
  walk.items = items;
  walk.count = count;
  walk.p = b;
  walk.end = chunk_end;
  walk.base = static_cast<std::uint64_t>(min);
  walk.areas = areas;
  walk.group_limit =
      std::min(areas.group_capacity, bucket_group_entries(chunk_end - b, workspace.grouping));
  walk_range(walk, 0, static_cast<std::uint64_t>(max) - walk.base, count - b, 0);
  assert(walk.p == chunk_end);
  return true;
}

}  // namespace kestrel
