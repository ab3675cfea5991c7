#include "sort/slot_pass.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <memory>

#include "sort/chunk.h"

// The slot pass. It rests on the facts of every pass over [b, e) with suffix
// [b, n) that the value-bucket pass rests on (bucket_pass.cc):
//  1. Position p receives the (p - b + 1)-th smallest value of the suffix as
//     it was when the pass began: values are placed in non-decreasing order.
//  2. m is the lowest live position (at least p) holding that value. When
//     m != p the displaced value d = items[p] is strictly larger, so it never
//     joins the value being placed.
//  3. A position changes only when it is p (filled, never read again) or m.
// and on three more of its own:
//  4. Once the histogram of the suffix counts every value exactly, the pass
//     knows which values it places: every instance of the values below a
//     threshold thr, and `need` instances of thr. It places the positions of
//     those values, in increasing order, into one run of slots per value, in
//     one scan: every instance of a value below thr, every instance of thr in
//     the chunk, and the first `need` instances of thr after it. The other
//     instances of thr lie after those and never move in the pass (they are
//     never p, and never m: the lowest `need` live instances of thr are among
//     the tracked ones), so they are never taken.
//  5. A run stays exactly the live positions of its value: when step p
//     displaces a value d whose run is tracked, the slot that held p (found
//     through slot_of, indexed by chunk position) is overwritten with m, and
//     marked moved. A value's original positions are reached by p in
//     increasing order, and each is overwritten when p reaches it, so the
//     moved slots of a run are a prefix of it: when the value becomes
//     current, that prefix is sorted and merged with the untouched rest,
//     which is in position order already.
//  6. A value held by at least 1/16 of the suffix gets no slots: when it is
//     current, its next position is the next item equal to it from the last
//     one found (no position receives it while it is current, fact 2).
//
// A worked example: ten items, the chunk [0, 4).
//
//   position  0  1  2  3  4  5  6  7  8  9
//   items     6  2  4  3  9  1  4  3  8  5
//
// The suffix spans [1, 9]; its histogram counts 1:1 2:1 3:2 4:2 5:1 6:1 8:1
// 9:1. The pass places 4 values: 1, 2 and 3 (4 instances), so thr = 3 and
// need = 1 (instances of 3 after the chunk: only the first, at 7, is
// tracked). The runs: 1:{5} 2:{1} 3:{3, 7}. slot_of of chunk positions 1
// and 3 points at their slots.
//  - p = 0 takes 1 at 5; the displaced 6 is above thr: not followed.
//  - p = 1 takes 2 at 1 (a swap with itself).
//  - p = 2 takes 3 at 3, the first of its run; the displaced 4 is above thr.
//  - p = 3: the run of 3 holds {7} now (3 was taken); p takes 3 at 7 and
//    the displaced 4 goes to 7.
//
//   items     1  2  3  3  9  6  4  4  8  5
//
// which is what the plain loop leaves.

namespace kestrel {
namespace {

// A value held by at least 1/kDenseShare of the suffix is found by a scan.
constexpr std::int64_t kDenseShare = 16;
// Sub-passes a pass is split into at most before the rest is left.
constexpr std::int64_t kMaxSubPasses = 8;
// Steps between a prefetch of m's line and its write.
constexpr std::int64_t kPrefetchAhead = 32;
// Items whose candidates the placement gathers at once.
constexpr std::int64_t kGatherBlock = 512;
// Suffixes up to this long use 16-bit slots (positions below 2^15, the mark
// in the top bit).
constexpr std::int64_t kShortSuffix = (std::int64_t{1} << 15) - 1;
// The counters of the histogram that the range scan fills at once (when the
// chunk is out of order, so that the pass will run): enough for the
// program's random fill, whose values span at most 32768.
constexpr std::int64_t kScanValues = 32768;
// Items the range scan samples to guess whether the values fit
// kScanValues.
constexpr std::int64_t kRangeSamples = 64;

template <typename Index>
constexpr Index kMoved = static_cast<Index>(Index{1} << (8 * sizeof(Index) - 1));

// The workspace, aligned to 8 bytes: its start and usable bytes.
std::byte* aligned_bytes(std::span<std::byte> bytes, std::int64_t* usable) {
  void* start = bytes.data();
  std::size_t space = bytes.size();
  if (std::align(alignof(std::uint64_t), sizeof(std::uint64_t), start, space) == nullptr) {
    *usable = 0;
    return nullptr;
  }
  *usable = static_cast<std::int64_t>(space);
  return static_cast<std::byte*>(start);
}

// The smallest and largest of items[from, to), from < to, in four chains.
void value_range(const std::int64_t* items, std::int64_t from, std::int64_t to, std::int64_t* min,
                 std::int64_t* max) {
  std::int64_t lo[4] = {items[from], items[from], items[from], items[from]};
  std::int64_t hi[4] = {items[from], items[from], items[from], items[from]};
  std::int64_t q = from;
  for (; to - q >= 4; q += 4) {
    for (int j = 0; j < 4; ++j) {
      const std::int64_t value = items[q + j];
      lo[j] = value < lo[j] ? value : lo[j];
      hi[j] = value > hi[j] ? value : hi[j];
    }
  }
  for (; q < to; ++q) {
    lo[0] = items[q] < lo[0] ? items[q] : lo[0];
    hi[0] = items[q] > hi[0] ? items[q] : hi[0];
  }
  *min = std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3]));
  *max = std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]));
}

// One pass in exact mode: the histogram counts every value of the suffix
// (values lie in [base, base + mask], so value & mask is a value's own
// counter). Keys are values less base, as unsigned.
template <typename Index>
struct ExactPass {
  std::int64_t* items;
  std::int64_t count;
  std::uint64_t base;
  std::uint64_t mask;
  // Per value (by value & mask): its count in the suffix; for the values a
  // sub-pass places, its run's cursor, then its end.
  Index* hist;
  // Dense values (fact 6), by value & mask.
  std::uint64_t* dense_bits;
  bool any_dense;
  // Free room after hist and dense_bits.
  Index* free_area;
  std::int64_t free_capacity;

  // The current sub-pass [begin, end) and its tracked keys [0, thr]: its
  // slots, each a position less begin, one spare slot past them, and
  // slot_of, per position of [begin, end), the slot that holds it where its
  // value is tracked (0 elsewhere), and one spare entry past them.
  std::int64_t begin;
  std::int64_t end;
  std::uint64_t thr;
  std::int64_t need;
  Index* slots;
  std::int64_t spare_slot;
  Index* slot_of;
};

template <typename Index>
inline std::uint64_t index_of(const ExactPass<Index>& pass, std::uint64_t key) {
  return (pass.base + key) & pass.mask;
}

template <typename Index>
inline bool is_dense(const ExactPass<Index>& pass, std::uint64_t index) {
  return (pass.dense_bits[index >> 6] >> (index & 63)) & 1;
}

// Cuts the workspace for `values` counters (a power of two) and their dense
// marks; false when it holds too few.
template <typename Index>
bool cut_exact_area(std::span<std::byte> bytes, std::int64_t values, ExactPass<Index>* pass) {
  std::int64_t usable = 0;
  std::byte* area = aligned_bytes(bytes, &usable);
  const std::int64_t index_size = static_cast<std::int64_t>(sizeof(Index));
  // The dense marks (one bit per counter, whole words), then the counters,
  // then the slots.
  const std::int64_t mark_bytes = (values + 63) / 64 * 8;
  const std::int64_t hist_bytes = values * index_size;
  if (area == nullptr || usable < mark_bytes + hist_bytes + 8 * index_size) return false;
  pass->mask = static_cast<std::uint64_t>(values - 1);
  pass->dense_bits = static_cast<std::uint64_t*>(static_cast<void*>(area));
  pass->hist = static_cast<Index*>(static_cast<void*>(area + mark_bytes));
  pass->free_area = pass->hist + values;
  pass->free_capacity = (usable - mark_bytes - hist_bytes) / index_size;
  std::fill(pass->dense_bits, pass->dense_bits + mark_bytes / 8, std::uint64_t{0});
  std::fill(pass->hist, pass->hist + values, Index{0});
  return true;
}

// Adds items[from, to) to the histogram.
template <typename Index>
void count_values(ExactPass<Index>& pass, std::int64_t from, std::int64_t to) {
  const std::int64_t* items = pass.items;
  Index* hist = pass.hist;
  const std::uint64_t mask = pass.mask;
  for (std::int64_t q = from; q < to; ++q) ++hist[static_cast<std::uint64_t>(items[q]) & mask];
}

// A cut of the histogram for a sub-pass of `positions` positions from
// `first_key` on: thr, need, and the slots the sub-pass needs at most.
struct Cut {
  std::uint64_t thr;
  std::int64_t need;
  std::int64_t slots;
  std::int64_t thr_count;
};

inline bool dense_count(std::int64_t count, std::int64_t suffix) {
  return count * kDenseShare >= suffix;
}

template <typename Index>
Cut cut_for(const ExactPass<Index>& pass, std::uint64_t first_key, std::int64_t positions,
            std::int64_t suffix) {
  std::int64_t below = 0;
  std::int64_t slots = 0;
  for (std::uint64_t key = first_key;; ++key) {
    const std::int64_t c = pass.hist[index_of(pass, key)];
    const bool dense = dense_count(c, suffix);
    if (below + c >= positions) {
      const std::int64_t need = positions - below;
      // Instances of thr in the chunk, and `need` after it.
      if (!dense) slots += std::min(c, positions + need);
      return {key, need, slots, c};
    }
    below += c;
    if (!dense) slots += c;
  }
}

// Units of workspace a sub-pass of this cut takes: its slots and slot_of,
// each with a spare entry.
inline std::int64_t units_for(const Cut& cut, std::int64_t positions) {
  return cut.slots + 1 + positions + 1;
}

// What the walk of a sub-pass reads at every step, copied out of the pass:
// a local whose address no store to the items can reach, so that its fields
// stay in registers. kDense: the sub-pass has dense values.
template <typename Index, bool kDense>
struct Walker {
  std::int64_t* items;
  std::int64_t count;
  std::int64_t begin;
  std::int64_t end;
  std::uint64_t base;
  std::uint64_t thr;
  std::uint64_t mask;
  Index* slots;
  Index* slot_of;
  const Index* hist;
  const std::uint64_t* dense_bits;
  std::int64_t spare_slot;
  std::int64_t spare_slot_of;
};

// Follows a displaced value from p to m (fact 5), without a branch on
// whether it is tracked (that is a coin toss at most steps): an untracked
// value (above thr or dense, or m == p) writes the spare slot and the spare
// slot_of entry instead.
template <typename Index, bool kDense>
inline void follow(Walker<Index, kDense>& walk, std::int64_t displaced, std::int64_t p,
                   std::int64_t m) {
  const std::uint64_t key = static_cast<std::uint64_t>(displaced) - walk.base;
  bool tracked = (key <= walk.thr) & (m != p);
  if constexpr (kDense) {
    const std::uint64_t index = (walk.base + key) & walk.mask;
    tracked &= ((walk.dense_bits[index >> 6] >> (index & 63)) & 1) == 0;
  }
  const std::int64_t at = walk.slot_of[p - walk.begin];
  // A tracked slot held p: moved there before, or p's own original.
  assert(!tracked || (walk.slots[at] & ~kMoved<Index>) == p - walk.begin);
  // Selected by masks: a conditional expression here becomes a branch.
  const std::int64_t keep = -static_cast<std::int64_t>(tracked);
  const std::int64_t slot = walk.spare_slot + ((at - walk.spare_slot) & keep);
  walk.slots[slot] = static_cast<Index>((m - walk.begin) | kMoved<Index>);
  const std::int64_t into = -static_cast<std::int64_t>(tracked & (m < walk.end));
  const std::int64_t entry = walk.spare_slot_of + ((m - walk.begin - walk.spare_slot_of) & into);
  walk.slot_of[entry] = static_cast<Index>(at);
}

// One step: p takes `value` from m (items[m] holds it, so only p is read).
template <typename Index, bool kDense>
inline void take(Walker<Index, kDense>& walk, std::int64_t value, std::int64_t p, std::int64_t m) {
  std::int64_t* items = walk.items;
  assert(m >= p && items[m] == value);
  const std::int64_t displaced = items[p];
  assert(m == p || displaced > value);
  items[p] = value;
  items[m] = displaced;
  follow(walk, displaced, p, m);
}

// Sorts the marked slots run[0, n) by position. `scratch` holds
// `scratch_size` slots it may overwrite (the consumed slots before the run).
// Short prefixes by insertion; longer ones by one pass into buckets of the
// position's top bits (positions of a prefix are spread over the suffix)
// and insertion within each, where the scratch holds them; else std::sort.
template <typename Index>
void sort_moved(Index* run, std::int64_t n, Index* scratch, std::int64_t scratch_size) {
  constexpr std::int64_t kInsertion = 24;
  constexpr int kMaxBucketBits = 10;
  if (n <= kInsertion || scratch_size < n) {
    if (n > kInsertion) {
      std::sort(run, run + n);
      return;
    }
    for (std::int64_t i = 1; i < n; ++i) {
      const Index slot = run[i];
      std::int64_t k = i;
      for (; k > 0 && run[k - 1] > slot; --k) run[k] = run[k - 1];
      run[k] = slot;
    }
    return;
  }
  // Marked slots compare as their positions do.
  Index lo = run[0];
  Index hi = run[0];
  for (std::int64_t i = 1; i < n; ++i) {
    lo = std::min(lo, run[i]);
    hi = std::max(hi, run[i]);
  }
  const int bucket_bits =
      std::min(kMaxBucketBits, static_cast<int>(std::bit_width(static_cast<std::uint64_t>(n))) - 2);
  const int width = static_cast<int>(std::bit_width(static_cast<std::uint64_t>(hi - lo)));
  const int shift = std::max(0, width - bucket_bits);
  std::uint32_t starts[(1 << kMaxBucketBits) + 1] = {};
  for (std::int64_t i = 0; i < n; ++i) ++starts[((run[i] - lo) >> shift) + 1];
  const std::int64_t buckets = ((hi - lo) >> shift) + 1;
  for (std::int64_t j = 0; j < buckets; ++j) starts[j + 1] += starts[j];
  for (std::int64_t i = 0; i < n; ++i) scratch[starts[(run[i] - lo) >> shift]++] = run[i];
  // starts[j] is now the end of bucket j.
  std::int64_t from = 0;
  for (std::int64_t j = 0; j < buckets; ++j) {
    const std::int64_t to = starts[j];
    for (std::int64_t i = from + 1; i < to; ++i) {
      const Index slot = scratch[i];
      std::int64_t k = i;
      for (; k > from && scratch[k - 1] > slot; --k) scratch[k] = scratch[k - 1];
      scratch[k] = slot;
    }
    from = to;
  }
  std::copy(scratch, scratch + n, run);
}

// Places `value`, whose live positions are slots[from, to) (fact 5: a moved
// prefix, then the rest in position order), from p on until the chunk is
// full or the run is used up. Returns the next p. The slots before `from`
// are consumed: the sort of the moved prefix may use them.
template <typename Index, bool kDense>
std::int64_t walk_run(Walker<Index, kDense>& walk, std::int64_t from, std::int64_t to,
                      std::int64_t value, std::int64_t p) {
  Index* run = walk.slots;
  const std::int64_t begin = walk.begin;
  const std::int64_t end = walk.end;
  std::int64_t mid = from;
  while (mid < to && (run[mid] & kMoved<Index>) != 0) ++mid;
  assert(std::none_of(run + mid, run + to, [](Index s) { return (s & kMoved<Index>) != 0; }));
  assert(std::is_sorted(run + mid, run + to));
  sort_moved(run + from, mid - from, run, from);
  assert(std::is_sorted(run + from, run + mid));
  // The merge of the two sorted parts, without a branch on which part gives
  // the next position (a coin toss): run[to - 1] stands in for the rest once
  // it is used up, and loses.
  std::int64_t a = from;
  std::int64_t c = mid;
  while (p < end && a < mid) {
    const Index moved = static_cast<Index>(run[a] & ~kMoved<Index>);
    const Index rest = run[c < to ? c : to - 1];
    const bool from_rest = (c < to) & (rest < moved);
    const Index rel = from_rest ? rest : moved;
    c += from_rest;
    a += !from_rest;
    if (c + kPrefetchAhead < to) {
      __builtin_prefetch(walk.items + begin + run[c + kPrefetchAhead], 1);
    }
    take(walk, value, p++, begin + rel);
  }
  // The write to m misses the cache at most steps: ask for a later m's line
  // early.
  for (; p < end && c < to; ++c) {
    if (c + kPrefetchAhead < to)
      __builtin_prefetch(walk.items + begin + run[c + kPrefetchAhead], 1);
    take(walk, value, p++, begin + run[c]);
  }
  return p;
}

// Places `remaining` instances of the dense `value` from p on (fact 6).
template <typename Index, bool kDense>
std::int64_t walk_dense(Walker<Index, kDense>& walk, std::int64_t value, std::int64_t remaining,
                        std::int64_t p) {
  const std::int64_t* items = walk.items;
  std::int64_t q = p;
  while (p < walk.end && remaining > 0) {
    q = std::max(q, p);
    while (items[q] != value) ++q;
    assert(q < walk.count);
    take(walk, value, p, q);
    ++q;
    ++p;
    --remaining;
  }
  return p;
}

// A dense value of a sub-pass and the instances of it that it places.
struct Dense {
  std::int64_t value;
  std::int64_t count;
};

// The walk of a sub-pass: the slots [0, used) in order, which are the runs
// of the tracked values in increasing order, and the dense values where
// they fall among them. Every slot is live (fact 5), so the item a slot
// names holds its value. A run whose first slot is unmarked has no moved
// prefix: its slots are taken as they come. Returns the next p.
template <typename Index, bool kDense>
std::int64_t walk_slots(const ExactPass<Index>& pass, std::int64_t used, const Dense* dense,
                        std::int64_t dense_values) {
  Walker<Index, kDense> walk{};
  walk.items = pass.items;
  walk.count = pass.count;
  walk.begin = pass.begin;
  walk.end = pass.end;
  walk.base = pass.base;
  walk.thr = pass.thr;
  walk.mask = pass.mask;
  walk.slots = pass.slots;
  walk.slot_of = pass.slot_of;
  walk.hist = pass.hist;
  walk.dense_bits = pass.dense_bits;
  walk.spare_slot = pass.spare_slot;
  walk.spare_slot_of = pass.end - pass.begin;
  const std::int64_t* items = walk.items;
  const std::int64_t begin = walk.begin;
  const Index* slots = walk.slots;
  std::int64_t p = begin;
  std::int64_t i = 0;
  std::int64_t next_dense = 0;
  while (p < walk.end) {
    if (i == used) {
      assert(next_dense < dense_values);
      p = walk_dense(walk, dense[next_dense].value, dense[next_dense].count, p);
      ++next_dense;
      continue;
    }
    const Index slot = slots[i];
    const std::int64_t m = begin + (slot & ~kMoved<Index>);
    const std::int64_t value = items[m];
    if (kDense && next_dense < dense_values && dense[next_dense].value < value) {
      p = walk_dense(walk, dense[next_dense].value, dense[next_dense].count, p);
      ++next_dense;
      continue;
    }
    if ((slot & kMoved<Index>) != 0) {
      const std::int64_t run_end = walk.hist[static_cast<std::uint64_t>(value) & walk.mask];
      p = walk_run(walk, i, run_end, value, p);
      i = run_end;
      continue;
    }
    // The slots name the next positions to write: ask for their lines early.
    if (i + kPrefetchAhead < used) {
      __builtin_prefetch(items + begin + (slots[i + kPrefetchAhead] & ~kMoved<Index>), 1);
    }
    take(walk, value, p++, m);
    ++i;
  }
  return p;
}

// The placement scan of a sub-pass (fact 4): every tracked position, in
// increasing order, into its value's run, whose cursor hist holds; slot_of
// for those in the chunk.
template <typename Index>
void place(ExactPass<Index>& pass) {
  const std::int64_t* items = pass.items;
  const std::int64_t begin = pass.begin;
  const std::uint64_t base = pass.base;
  const std::uint64_t thr = pass.thr;
  const std::uint64_t mask = pass.mask;
  Index* hist = pass.hist;
  Index* slots = pass.slots;
  Index* slot_of = pass.slot_of;
  auto tracked = [&](std::uint64_t key) {
    return !pass.any_dense || !is_dense(pass, (base + key) & mask);
  };
  // The chunk: without a branch on whether a position is tracked (about a
  // coin toss); an untracked one writes the spare slot, and its slot_of
  // entry names it (never read: only a tracked value's entry is).
  const std::int64_t spare = pass.spare_slot;
  for (std::int64_t q = begin; q < pass.end; ++q) {
    const std::uint64_t key = static_cast<std::uint64_t>(items[q]) - base;
    const std::uint64_t index = (base + key) & mask;
    const bool take = key <= thr && tracked(key);
    const std::int64_t cursor = hist[index];
    const std::int64_t at = spare + ((cursor - spare) & -static_cast<std::int64_t>(take));
    slots[at] = static_cast<Index>(q - begin);
    slot_of[q - begin] = static_cast<Index>(at);
    hist[index] = static_cast<Index>(cursor + take);
  }
  // After the chunk: a block's candidates (key <= thr) are gathered without
  // a branch, then placed; most items are above thr.
  std::int64_t thr_left = pass.need;
  std::uint32_t gathered[kGatherBlock];
  for (std::int64_t from = pass.end; from < pass.count; from += kGatherBlock) {
    const std::int64_t to = std::min(pass.count, from + kGatherBlock);
    std::int64_t n = 0;
    for (std::int64_t q = from; q < to; ++q) {
      gathered[n] = static_cast<std::uint32_t>(q - from);
      n += static_cast<std::uint64_t>(items[q]) - base <= thr ? 1 : 0;
    }
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t q = from + gathered[i];
      const std::uint64_t key = static_cast<std::uint64_t>(items[q]) - base;
      if (key == thr) {
        if (thr_left == 0) continue;
        --thr_left;
      }
      if (!tracked(key)) continue;
      slots[hist[(base + key) & mask]++] = static_cast<Index>(q - begin);
    }
  }
}

// Cuts the histogram for the sub-pass [begin, end) from first_key on (the
// counts of [begin, n)): thr and need, the dense values up to thr (marked,
// with the instances the sub-pass places of each), and the other values'
// counts turned into their runs' starts, each run as long as its count (thr's
// as long as it may be: its instances in the chunk and need after it).
// Returns the cut; its slots are the runs' total length.
template <typename Index>
Cut prepare_runs(ExactPass<Index>& pass, std::uint64_t first_key, Dense* dense,
                 std::int64_t* dense_values) {
  const std::int64_t suffix = pass.count - pass.begin;
  const std::int64_t positions = pass.end - pass.begin;
  // Counts from here on are dense (the loop's common case tests one bound).
  const std::int64_t dense_from = (suffix + kDenseShare - 1) / kDenseShare;
  assert(dense_count(dense_from, suffix) && !dense_count(dense_from - 1, suffix));
  std::int64_t below = 0;
  std::int64_t start = 0;
  *dense_values = 0;
  std::uint64_t index = index_of(pass, first_key);
  for (std::uint64_t key = first_key;; ++key, index = (index + 1) & pass.mask) {
    const std::int64_t c = pass.hist[index];
    pass.hist[index] = static_cast<Index>(start);
    if (c < dense_from && below + c < positions) {
      start += c;
      below += c;
      continue;
    }
    const bool last = below + c >= positions;
    const std::int64_t need = positions - below;
    if (c >= dense_from) {
      assert(*dense_values < kDenseShare);
      dense[(*dense_values)++] = {static_cast<std::int64_t>(pass.base + key), last ? need : c};
      pass.dense_bits[index >> 6] |= std::uint64_t{1} << (index & 63);
    } else {
      start += last ? std::min(c, positions + need) : c;
    }
    if (last) return {key, need, start, c};
    below += c;
  }
}

// Zeroes the counters of keys [from, to).
template <typename Index>
void clear_counts(ExactPass<Index>& pass, std::uint64_t from, std::uint64_t to) {
  const std::uint64_t first = index_of(pass, from);
  const std::uint64_t length = to - from;
  const std::uint64_t before_wrap = std::min(length, pass.mask + 1 - first);
  std::fill(pass.hist + first, pass.hist + first + before_wrap, Index{0});
  std::fill(pass.hist, pass.hist + (length - before_wrap), Index{0});
}

// One sub-pass over [begin, end): hist holds the counts of the suffix
// [begin, n) from first_key on, and the workspace holds what `positions`
// positions need at most (units_for). Afterwards hist holds the counts of
// [end, n). Returns its thr.
template <typename Index>
std::uint64_t sub_pass(ExactPass<Index>& pass, std::uint64_t first_key) {
  Dense dense[kDenseShare];
  std::int64_t dense_values = 0;
  // The counts of thr and of the dense values are what prepare_runs
  // overwrites that the next sub-pass needs.
  const Cut cut = prepare_runs(pass, first_key, dense, &dense_values);
  assert(units_for(cut, pass.end - pass.begin) <= pass.free_capacity);
  pass.thr = cut.thr;
  pass.need = cut.need;
  pass.slots = pass.free_area;
  pass.spare_slot = cut.slots;
  pass.slots[cut.slots] = 0;
  pass.slot_of = pass.free_area + cut.slots + 1;
  pass.any_dense = dense_values > 0;
  place(pass);

  // The walk: values in increasing order, each by its run or by a scan.
  const std::int64_t used = pass.hist[index_of(pass, cut.thr)];
  [[maybe_unused]] const std::int64_t p =
      dense_values > 0 ? walk_slots<Index, true>(pass, used, dense, dense_values)
                       : walk_slots<Index, false>(pass, used, dense, dense_values);
  assert(p == pass.end);

  // The counts of [end, n): the values below thr are all placed, and need
  // instances of thr.
  clear_counts(pass, first_key, cut.thr);
  pass.hist[index_of(pass, cut.thr)] = static_cast<Index>(cut.thr_count - cut.need);
  for (std::int64_t i = 0; i < dense_values; ++i) {
    const std::uint64_t index = static_cast<std::uint64_t>(dense[i].value) & pass.mask;
    pass.dense_bits[index >> 6] &= ~(std::uint64_t{1} << (index & 63));
  }
  return cut.thr;
}

// The sub-passes over [b, e), hist holding the counts of [b, n): as many of
// them as it takes (at most kMaxSubPasses, of equal length) when one does not
// fit the workspace. Returns how far it got.
template <typename Index>
std::int64_t exact_pass(ExactPass<Index>& pass, std::int64_t b, std::int64_t e) {
  std::uint64_t first_key = 0;
  std::int64_t p = b;
  while (p < e) {
    const std::int64_t suffix = pass.count - p;
    std::int64_t positions = e - p;
    // A sub-pass of `positions` takes at most 3 * positions + 2 units (its
    // slots at most 2 * positions): where that does not fit, the cut says.
    if (3 * positions + 2 > pass.free_capacity &&
        units_for(cut_for(pass, first_key, positions, suffix), positions) > pass.free_capacity) {
      // The longest sub-pass that fits, then equal sub-passes.
      std::int64_t fits = 0;
      std::int64_t above = positions;
      while (above - fits > 1) {
        const std::int64_t mid = fits + (above - fits) / 2;
        if (units_for(cut_for(pass, first_key, mid, suffix), mid) <= pass.free_capacity) {
          fits = mid;
        } else {
          above = mid;
        }
      }
      if (fits == 0) return p;
      const std::int64_t parts = (positions + fits - 1) / fits;
      if (parts > kMaxSubPasses) return p;
      positions = (positions + parts - 1) / parts;
    }
    pass.begin = p;
    pass.end = p + positions;
    first_key = sub_pass(pass, first_key);
    p = pass.end;
  }
  return e;
}

// The pass with `Index` slots over [b, e), b < e < n, [b, n) at most
// kSlotMaxSuffix long.
template <typename Index>
std::int64_t slot_pass(std::int64_t* items, std::int64_t count, std::int64_t b, std::int64_t e,
                       std::span<std::byte> bytes) {
  ExactPass<Index> pass{};
  pass.items = items;
  pass.count = count;
  // The chunk's non-decreasing prefix [b, k). A chunk out of order will run
  // the pass: where a sample says that its values fit kScanValues, the
  // histogram is counted in the same scan as the range.
  std::int64_t k = b + 1;
  while (k < e && items[k - 1] <= items[k]) ++k;
  bool counted = false;
  if (k < e) {
    std::int64_t sample_min = items[k];
    std::int64_t sample_max = items[k];
    for (std::int64_t i = 0; i < kRangeSamples; ++i) {
      const std::int64_t value = items[k + (count - 1 - k) * i / (kRangeSamples - 1)];
      sample_min = std::min(sample_min, value);
      sample_max = std::max(sample_max, value);
    }
    const std::uint64_t sample_span =
        static_cast<std::uint64_t>(sample_max) - static_cast<std::uint64_t>(sample_min);
    counted = sample_span < static_cast<std::uint64_t>(kScanValues) &&
              cut_exact_area(bytes, kScanValues, &pass);
  }
  std::int64_t min = 0;
  std::int64_t max = 0;
  if (counted) {
    // Four chains, so that the compares do not wait on one another.
    const std::uint64_t mask = pass.mask;
    Index* hist = pass.hist;
    std::int64_t lo[4] = {items[k], items[k], items[k], items[k]};
    std::int64_t hi[4] = {items[k], items[k], items[k], items[k]};
    std::int64_t q = k;
    for (; count - q >= 4; q += 4) {
      for (int j = 0; j < 4; ++j) {
        const std::int64_t value = items[q + j];
        lo[j] = value < lo[j] ? value : lo[j];
        hi[j] = value > hi[j] ? value : hi[j];
        ++hist[static_cast<std::uint64_t>(value) & mask];
      }
    }
    for (; q < count; ++q) {
      lo[0] = items[q] < lo[0] ? items[q] : lo[0];
      hi[0] = items[q] > hi[0] ? items[q] : hi[0];
      ++hist[static_cast<std::uint64_t>(items[q]) & mask];
    }
    min = std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3]));
    max = std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]));
  } else {
    value_range(items, k, count, &min, &max);
  }
  // Prefix positions not above everything after them would swap with
  // themselves: a pass over a chunk that already holds its final values
  // ends here, after one scan.
  while (b < k && items[b] <= min) ++b;
  if (b == e) return e;
  if (b < k && items[k - 1] > max) max = items[k - 1];
  const std::uint64_t span = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
  if (counted && span <= pass.mask) {
    count_values(pass, b, k);
  } else {
    if (span >= static_cast<std::uint64_t>(kSlotExactValues)) return b;
    const auto values = static_cast<std::int64_t>(std::bit_ceil(span + 1));
    if (!cut_exact_area(bytes, values, &pass)) return b;
    count_values(pass, b, count);
  }
  pass.base = static_cast<std::uint64_t>(min);
  return exact_pass(pass, b, e);
}

}  // namespace

std::int64_t select_chunk_by_slots(std::int64_t* items, std::int64_t count,
                                   std::int64_t chunk_begin, std::int64_t chunk_end,
                                   std::span<std::byte> workspace) {
  assert(chunk_in_range(count, chunk_begin, chunk_end));
  if (chunk_begin >= chunk_end) return chunk_end;
  if (chunk_end == count || count - chunk_begin > kSlotMaxSuffix) return chunk_begin;
  if (count - chunk_begin <= kShortSuffix) {
    return slot_pass<std::uint16_t>(items, count, chunk_begin, chunk_end, workspace);
  }
  return slot_pass<std::uint32_t>(items, count, chunk_begin, chunk_end, workspace);
}

}  // namespace kestrel
