#include "sort/bucket_pass.h"

#include <algorithm>
#include <cassert>
#include <memory>

#include "sort/chunk.h"

// The value-bucket pass. Three facts hold for every pass over [b, e):
//  1. Position p receives v_p, the (p - b + 1)-th smallest value of the
//     suffix [b, n) as it was when the pass began: the values are taken in
//     non-decreasing order, each exactly once per instance.
//  2. When m != p, the displaced value w = items[p] is strictly larger than
//     v_p (m is the lowest position of the minimum, and p < m).
//  3. Among the positions holding v_p, the lowest live one is taken.
// So the pass is a walk through the values in increasing order, and for each
// value through its live positions in increasing order: a monotone priority
// queue of (value, position), which the pass serves one value range (a
// group) at a time.
//
// A group [lo, hi] of values becomes current when every smaller value has
// been placed. Its live positions are then exactly the positions in [p, n)
// whose item lies in [lo, hi]: the array itself records where displaced
// values went, so one scan of [p, n) collects them all, and nothing needs to
// be tracked for groups that are not current. The group's instance count is
// known in advance (a histogram of the suffix): no value of the group has
// been placed yet, and a swap only moves instances within [p, n). The
// collected (value, position) entries are sorted; each step takes the
// smallest live entry from them or from a small heap of entries displaced
// into the current group (w in [lo, hi], w > v_p). An entry is stale exactly
// when its position is below p (its position was filled as a chunk position
// since); every other entry still holds its value, because a position
// changes only when it is p or when it is m, and m's entry is the one taken.
// A group of a single value needs no entries at all: its next position is
// the next item equal to it from where the last one was found, as no
// position can receive the current value while it is current.
//
// Groups come from a histogram of 1024 buckets over the suffix's value
// range, consecutive buckets up to a limit of entries per group; a bucket
// above the limit that spans several values is split by a histogram of its
// own, down to single values (at most 7 levels for 64 bits). Per pass that is
// one scan for the range, one for the histogram, one per group (about 4 per
// chunk) and one per split, plus O(1) amortised per position for the sort of
// the groups (a counting sort by value) and the steps.
//
// A chunk that ends at n leaves [b, n) sorted (every position receives the
// smallest value after it), so that pass is a sort: a counting sort when the
// value range fits the workspace, else std::sort. Before either, the leading
// positions whose value is already in order and not above the smallest value
// after the chunk's non-decreasing prefix are skipped: each would swap with
// itself. That makes a pass over a chunk that already holds its final values
// one scan.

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
// Per entry of a group: collected, sorted, heap, and one sub-bucket count.
constexpr std::int64_t kEntryBytes = 3 * static_cast<std::int64_t>(sizeof(Entry)) + 4;
constexpr std::int64_t kAlignSlack = alignof(Entry) + 4;
static_assert(kBucketFixedBytes == kHistBytes + kAlignSlack);
static_assert(kBucketEntryBytes == kEntryBytes);
// Steps between a prefetch of m's line and its write.
constexpr std::int64_t kPrefetchAhead = 16;

struct Layout {
  Entry* collected;
  Entry* sorted;
  Entry* heap;
  std::uint32_t* hist;  // kLevels * kBuckets
  std::uint32_t* sub;   // cap + 1
  std::int64_t cap;     // entries per group at most
};

bool carve(std::span<std::byte> workspace, Layout* out) {
  if (static_cast<std::int64_t>(workspace.size()) < kBucketMinWorkspace) return false;
  void* start = workspace.data();
  std::size_t space = workspace.size();
  if (std::align(alignof(Entry), sizeof(Entry), start, space) == nullptr) return false;
  const std::int64_t usable = static_cast<std::int64_t>(space);
  const std::int64_t cap = (usable - kHistBytes - 4) / kEntryBytes;
  if (cap < kBucketMinEntries) return false;
  Entry* entries = static_cast<Entry*>(start);
  out->collected = entries;
  out->sorted = entries + cap;
  out->heap = entries + 2 * cap;
  out->hist = reinterpret_cast<std::uint32_t*>(entries + 3 * cap);
  out->sub = out->hist + kLevels * kBuckets;
  out->cap = cap;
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
  Layout mem;
  std::int64_t group_limit;
};

inline std::uint64_t key_of(const Walk& w, std::int64_t value) {
  return static_cast<std::uint64_t>(value) - w.base;
}

// The group of the single value `value`, `remaining` instances in [p, n).
void walk_single_value(Walk& w, std::int64_t value, std::int64_t remaining) {
  std::int64_t* items = w.items;
  std::int64_t p = w.p;
  const std::int64_t end = w.end;
  std::int64_t q = p;
  while (p < end && remaining > 0) {
    q = std::max(q, p);
    while (items[q] != value) ++q;
    assert(q < w.count);
    items[q] = items[p];
    items[p] = value;
    ++q;
    ++p;
    --remaining;
  }
  w.p = p;
}

// The smallest shift that maps keys [0, width] to fewer than `buckets`
// buckets. With at least 2 buckets it is at most 63, whatever the width:
// width >> 63 is 0 or 1.
int bucket_shift(std::uint64_t width, std::int64_t buckets) {
  assert(buckets >= 2);
  int shift = 0;
  while ((width >> shift) >= static_cast<std::uint64_t>(buckets)) ++shift;
  return shift;
}

// Sorts `n` entries of keys in [lo, lo + width] from `in` (position order)
// into `out` by (value, position): a stable counting sort by the key's top
// bits, then each sub-bucket of more than one value by value.
void sort_group(const Walk& w, const Entry* in, std::int64_t n, std::uint64_t lo,
                std::uint64_t width, Entry* out) {
  // At least 2 sub-buckets (cap >= kBucketMinEntries), also for a group of one
  // entry, whose width may reach 2^64 - 1.
  std::int64_t slots = 2;
  while (slots < n && slots * 2 <= w.mem.cap) slots *= 2;
  const int shift = bucket_shift(width, slots);
  const std::int64_t nb = static_cast<std::int64_t>(width >> shift) + 1;
  std::uint32_t* sub = w.mem.sub;
  std::fill(sub, sub + nb, 0u);
  for (std::int64_t i = 0; i < n; ++i) ++sub[(key_of(w, in[i].value) - lo) >> shift];
  std::uint32_t offset = 0;
  for (std::int64_t j = 0; j < nb; ++j) {
    std::uint32_t c = sub[j];
    sub[j] = offset;
    offset += c;
  }
  for (std::int64_t i = 0; i < n; ++i) out[sub[(key_of(w, in[i].value) - lo) >> shift]++] = in[i];
  if (shift == 0) return;
  // sub[j] is now the end of sub-bucket j.
  std::int64_t from = 0;
  for (std::int64_t j = 0; j < nb; ++j) {
    const std::int64_t to = sub[j];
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
// [lo, lo + width], in position order, into `out`; returns how many. Without
// a branch per item: a group holds a small share of the suffix, at random
// places, so a branch would mispredict at most of its hits. The entry past
// the last is written and not counted; there is room for it, as the group
// holds fewer than cap entries or the sorted area follows.
std::int64_t collect_group(const Walk& w, std::uint64_t lo, std::uint64_t width, Entry* out) {
  const std::int64_t* items = w.items;
  const std::uint64_t from = w.base + lo;
  std::int64_t n = 0;
  for (std::int64_t q = w.p; q < w.count; ++q) {
    const std::int64_t value = items[q];
    out[n] = Entry{value, q};
    n += static_cast<std::uint64_t>(value) - from <= width ? 1 : 0;
  }
  return n;
}

// The group of keys [lo, hi] (lo < hi), `total` <= cap instances in [p, n).
void walk_group(Walk& w, std::uint64_t lo, std::uint64_t hi, std::int64_t total) {
  std::int64_t* items = w.items;
  const std::uint64_t width = hi - lo;
  Entry* collected = w.mem.collected;
  const std::int64_t n = collect_group(w, lo, width, collected);
  assert(n == total);
  Entry* run = w.mem.sorted;
  sort_group(w, collected, n, lo, width, run);

  // Locals, not fields of w: stores to items could alias them otherwise.
  Entry* heap = w.mem.heap;
  std::int64_t in_heap = 0;
  std::int64_t next = 0;
  std::int64_t remaining = total;
  std::int64_t p = w.p;
  const std::int64_t end = w.end;
  const std::uint64_t base = w.base;
  while (p < end && remaining > 0) {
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
    items[p] = take.value;
    items[m] = displaced;
    if (m != p && static_cast<std::uint64_t>(displaced) - base - lo <= width) {
      heap[in_heap++] = Entry{displaced, m};
      std::push_heap(heap, heap + in_heap, entry_greater);
    }
    ++p;
    --remaining;
  }
  w.p = p;
}

// Places the values with keys in [lo, hi], `total` instances in [p, n),
// until the chunk is full or they are all placed.
void walk_range(Walk& w, std::uint64_t lo, std::uint64_t hi, std::int64_t total, int depth) {
  if (lo == hi) {
    walk_single_value(w, static_cast<std::int64_t>(w.base + lo), total);
    return;
  }
  if (total <= w.group_limit) {
    walk_group(w, lo, hi, total);
    return;
  }
  assert(depth < kLevels);
  const std::uint64_t width = hi - lo;
  const int shift = bucket_shift(width, kBuckets);
  const std::int64_t nb = static_cast<std::int64_t>(width >> shift) + 1;
  std::uint32_t* hist = w.mem.hist + depth * kBuckets;
  std::fill(hist, hist + nb, 0u);
  for (std::int64_t q = w.p; q < w.count; ++q) {
    const std::uint64_t u = key_of(w, w.items[q]) - lo;
    if (u <= width) ++hist[u >> shift];
  }
  const std::uint64_t span_mask = (std::uint64_t{1} << shift) - 1;
  std::int64_t j = 0;
  while (j < nb && w.p < w.end) {
    if (hist[j] == 0) {
      ++j;
      continue;
    }
    const std::uint64_t first = lo + (static_cast<std::uint64_t>(j) << shift);
    if (hist[j] > w.group_limit) {
      // One bucket above the limit: split it (or walk its single value).
      const std::uint64_t last = hi - first <= span_mask ? hi : first + span_mask;
      walk_range(w, first, last, hist[j], depth + 1);
      ++j;
      continue;
    }
    std::int64_t sum = 0;
    // A group ends at the limit, or once it holds as many instances as the
    // chunk has positions left: later values are not placed in this pass.
    while (j < nb && sum + hist[j] <= w.group_limit && sum < w.end - w.p) sum += hist[j++];
    const std::uint64_t last = j == nb ? hi : lo + (static_cast<std::uint64_t>(j) << shift) - 1;
    walk_range(w, first, last, sum, depth + 1);
  }
}

// The pass over a chunk that ends at n: sorts [b, n), whose values lie in
// [min, max].
void sort_suffix(std::int64_t* items, std::int64_t b, std::int64_t n, std::int64_t min,
                 std::int64_t max, std::span<std::byte> workspace) {
  const std::uint64_t range = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
  void* start = workspace.data();
  std::size_t space = workspace.size();
  const bool aligned = std::align(alignof(std::uint32_t), 4, start, space) != nullptr;
  if (!aligned || range >= space / 4 || range > static_cast<std::uint64_t>(n - b) * 4) {
    std::sort(items + b, items + n);
    return;
  }
  std::uint32_t* counts = static_cast<std::uint32_t*>(start);
  const std::uint64_t base = static_cast<std::uint64_t>(min);
  std::fill(counts, counts + range + 1, 0u);
  for (std::int64_t q = b; q < n; ++q) ++counts[static_cast<std::uint64_t>(items[q]) - base];
  std::int64_t q = b;
  for (std::uint64_t u = 0; u <= range; ++u) {
    const std::int64_t value = static_cast<std::int64_t>(base + u);
    for (std::uint32_t c = counts[u]; c > 0; --c) items[q++] = value;
  }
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
  Layout mem{};
  if (!carve(workspace.bytes, &mem) || count - chunk_begin > kBucketMaxSuffix) return false;
  if (chunk_begin >= chunk_end) return true;

  // The chunk's non-decreasing prefix [b, k), then the range of [k, n).
  std::int64_t b = chunk_begin;
  std::int64_t k = b + 1;
  while (k < chunk_end && items[k - 1] <= items[k]) ++k;
  if (k == count) return true;  // a chunk ending at n, already in order
  std::int64_t min = items[k];
  std::int64_t max = items[k];
  for (std::int64_t q = k + 1; q < count; ++q) {
    const std::int64_t value = items[q];
    min = value < min ? value : min;
    max = value > max ? value : max;
  }
  // Prefix positions not above everything after them would swap with
  // themselves.
  while (b < k && items[b] <= min) ++b;
  if (b == chunk_end) return true;
  if (b < k && items[k - 1] > max) max = items[k - 1];

  if (chunk_end == count) {
    sort_suffix(items, b, count, min, max, workspace.bytes);
    return true;
  }
  Walk w{};
  w.items = items;
  w.count = count;
  w.p = b;
  w.end = chunk_end;
  w.base = static_cast<std::uint64_t>(min);
  w.mem = mem;
  const std::int64_t length = chunk_end - b;
  w.group_limit = std::min(mem.cap, bucket_group_entries(length, workspace.grouping));
  walk_range(w, 0, static_cast<std::uint64_t>(max) - w.base, count - b, 0);
  assert(w.p == chunk_end);
  return true;
}

}  // namespace kestrel
