#include "sort/slot_pass.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <limits>
#include <memory>

#include "sort/chunk.h"
#include "sort/min_search.h"

// The slot pass. It rests on the facts of every pass over [b, e) with suffix
// [b, n) that the value-bucket pass rests on (bucket_pass.cc):
//  1. Position p receives the (p - b + 1)-th smallest value of the suffix as
//     it was when the pass began: values are placed in non-decreasing order.
//  2. m is the lowest live position (at least p) holding that value. When
//     m != p the displaced value d = items[p] is strictly larger, so it never
//     joins the value being placed.
//  3. A position changes only when it is p (filled, never read again) or m.
// and on three more of its own:
//  4. Once a histogram of the suffix counts every value exactly, the pass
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
// A worked example: ten items, the chunk [0, 5).
//
//   position  0  1  2  3  4  5  6  7  8  9
//   items     6  2  4  3  9  1  4  3  8  5
//
// The suffix spans [1, 9]; its histogram counts 1:1 2:1 3:2 4:2 5:1 6:1 8:1
// 9:1. The pass places 5 values: 1, 2, 3, 3 and one 4, so thr = 4 and need =
// 1: of the 4s after the chunk only the first, at 6, is tracked (here it is
// the only one). The runs: 1:{5} 2:{1} 3:{3, 7} 4:{2, 6}; slot_of of chunk
// positions 1, 2 and 3 names their slots.
//  - p = 0 takes 1 at 5; the displaced 6 is above thr: not followed.
//  - p = 1 takes 2 at 1 (a swap with itself).
//  - p = 2 takes 3 at 3, the first of its run. The displaced 4 is followed:
//    the slot that held 2 now holds 3, marked (4:{3*, 6}), and slot_of of 3
//    names it, 3 being in the chunk.
//  - p = 3 takes 3 at 7. The displaced 4 is followed again: its marked slot
//    holds 7 now (4:{7*, 6}); 7 is past the chunk.
//  - p = 4: the run of 4 has a moved prefix {7}, sorted, merged with {6}:
//    p takes 4 at 6, and the displaced 9 is above thr.
//
//   items     1  2  3  3  4  6  9  4  8  5
//
// which is what the plain loop leaves.
//
// The walk reads the slots in order (the runs of the values in increasing
// order): every slot is live, so the item a slot names holds its value, and
// a run whose first slot is unmarked has no moved prefix. A pass whose
// slots do not fit the workspace runs as consecutive sub-passes, each with
// its own placement scan; the counts of [d, n) after a sub-pass over [b, d)
// are those of [b, n) less what it placed, so the histogram is counted once.
//
// Coarse mode (values that span 65536 or more, but less than twice the
// suffix, as a descending fill does): the counters are per bucket of 2^k
// values, every instance of the buckets up to thr's is tracked (facts 4 and 5
// hold for buckets: a bucket's original positions are reached by p in
// increasing order too), and when a bucket becomes current its slots are
// sorted stably by value into a copy, where each value has a moved prefix
// and then its original positions; slot_of is pointed at the copy, and a
// displaced value of the current bucket is followed there.

namespace kestrel {
namespace {

// A value held by at least 1/kDenseShare of the suffix is found by a scan.
constexpr std::int64_t kDenseShare = 16;
// Sub-passes a pass is split into at most before the rest is left.
constexpr std::int64_t kMaxSubPasses = 8;
// Steps between a prefetch of m's line and its write.
constexpr std::int64_t kPrefetchAhead = 32;
// A suffix with 16-bit slots (at most 256 KiB of items) stays in the cache:
// its walk asks for no lines early.
template <typename Index>
constexpr bool kPrefetch = sizeof(Index) > 2;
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
// A chunk out of order whose sampled values span less than this is left to
// the value-bucket pass.
constexpr std::int64_t kFewValues = 32;
// Coarse mode: at most this many buckets, about one per kBucketItems items
// of the suffix, for values that span less than kCoarseSpan times the
// suffix.
constexpr std::int64_t kMaxBuckets = 65536;
constexpr std::int64_t kMinBuckets = 1024;
constexpr std::int64_t kBucketItems = 32;
constexpr std::int64_t kCoarseSpan = 2;
constexpr std::int64_t kMinValue = std::numeric_limits<std::int64_t>::min();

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

// One pass. Keys are values less base (the suffix's minimum), as unsigned;
// a bucket is key >> shift, and its counter hist[(bucket + offset) & mask].
// Exact mode: shift 0, a bucket per value, and offset = base & mask, so that
// a value's counter is value & mask. Coarse mode: buckets of 2^shift values,
// offset 0.
template <typename Index>
struct SlotPass {
  std::int64_t* items;
  std::int64_t count;
  std::uint64_t base;
  int shift;
  std::uint64_t offset;
  std::uint64_t mask;
  // Per bucket: its count in the suffix; for the buckets a sub-pass places,
  // its run's cursor, then its end.
  Index* hist;
  // Dense values (fact 6), by counter, in exact mode.
  std::uint64_t* dense_bits;
  // Free room after them.
  Index* free_area;
  std::int64_t free_capacity;

  // The current sub-pass [begin, end) and its tracked buckets [.., thr]: its
  // slots, each a position less begin, one spare slot past them, and
  // slot_of, per position of [begin, end), the slot that holds it where its
  // value is tracked, and one spare entry past them. Coarse mode: a bucket's
  // slots sorted by value when it becomes current (`sorted`, one spare past
  // them) and where each value's slots end (`fine`).
  std::int64_t begin;
  std::int64_t end;
  std::uint64_t thr;
  Index* slots;
  std::int64_t spare_slot;
  Index* slot_of;
  Index* sorted;
  Index* fine;
};

template <typename Index>
inline bool coarse(const SlotPass<Index>& pass) {
  return pass.shift > 0;
}

template <typename Index>
inline std::uint64_t index_of(const SlotPass<Index>& pass, std::uint64_t bucket) {
  return (bucket + pass.offset) & pass.mask;
}

template <typename Index>
inline bool is_dense(const std::uint64_t* dense_bits, std::uint64_t index) {
  return (dense_bits[index >> 6] >> (index & 63)) & 1;
}

// Cuts the workspace for `buckets` counters (a power of two) and their dense
// marks; false when it holds too few.
template <typename Index>
bool cut_area(std::span<std::byte> bytes, std::int64_t buckets, SlotPass<Index>* pass,
              std::int64_t extra = 0) {
  std::int64_t usable = 0;
  std::byte* area = aligned_bytes(bytes, &usable);
  const std::int64_t index_size = static_cast<std::int64_t>(sizeof(Index));
  // The dense marks (one bit per counter, whole words), then the counters,
  // then the slots.
  const std::int64_t mark_bytes = (buckets + 63) / 64 * 8;
  const std::int64_t hist_bytes = (buckets + extra) * index_size;
  if (area == nullptr || usable < mark_bytes + hist_bytes + 8 * index_size) return false;
  pass->mask = static_cast<std::uint64_t>(buckets - 1);
  pass->dense_bits = static_cast<std::uint64_t*>(static_cast<void*>(area));
  pass->hist = static_cast<Index*>(static_cast<void*>(area + mark_bytes));
  pass->free_area = pass->hist + buckets + extra;
  pass->free_capacity = (usable - mark_bytes - hist_bytes) / index_size;
  std::fill(pass->dense_bits, pass->dense_bits + mark_bytes / 8, std::uint64_t{0});
  std::fill(pass->hist, pass->hist + buckets + extra, Index{0});
  return true;
}

// Adds items[from, to) to the histogram of an exact pass.
template <typename Index>
void count_values(SlotPass<Index>& pass, std::int64_t from, std::int64_t to) {
  const std::int64_t* items = pass.items;
  Index* hist = pass.hist;
  const std::uint64_t mask = pass.mask;
  for (std::int64_t q = from; q < to; ++q) ++hist[static_cast<std::uint64_t>(items[q]) & mask];
}

// Counts items[from, to) into the buckets of a coarse pass. Neighbouring
// items of a descending or ascending run fall in one bucket: a run of them
// is counted in a register (a counter incremented item after item would
// wait on its own last store), and added when the bucket changes.
// A value outside the buckets (below base, or past the last bucket) is
// counted in hist[mask + 1], which must exist. Returns the range of
// items[from, to), from < to.
template <typename Index>
ValueRange count_buckets(SlotPass<Index>& pass, std::int64_t from, std::int64_t to) {
  const std::int64_t* items = pass.items;
  Index* hist = pass.hist;
  const std::uint64_t base = pass.base;
  const int shift = pass.shift;
  const std::uint64_t outside = pass.mask + 1;
  auto bucket_of = [&](std::int64_t value) {
    return std::min((static_cast<std::uint64_t>(value) - base) >> shift, outside);
  };
  std::int64_t lo = items[from];
  std::int64_t hi = items[from];
  std::uint64_t last = bucket_of(items[from]);
  std::int64_t run = 0;
  for (std::int64_t q = from; q < to; ++q) {
    const std::int64_t value = items[q];
    lo = value < lo ? value : lo;
    hi = value > hi ? value : hi;
    const std::uint64_t bucket = bucket_of(value);
    if (bucket == last) {
      ++run;
      continue;
    }
    hist[last] = static_cast<Index>(hist[last] + run);
    last = bucket;
    run = 1;
  }
  hist[last] = static_cast<Index>(hist[last] + run);
  return {lo, hi};
}

// A cut of the histogram for a sub-pass of `positions` positions from
// bucket `first` on: thr, need (the instances of thr it places), the slots
// it takes (all of a bucket's instances but, in exact mode, those of thr
// after the chunk past the first `need`, and those of dense values), the
// count of thr, and the largest bucket it takes (coarse mode).
struct Cut {
  std::uint64_t thr;
  std::int64_t need;
  std::int64_t slots;
  std::int64_t thr_count;
  std::int64_t largest;
};

// Counts from dense_from(suffix) on are dense (exact mode only).
template <typename Index>
inline std::int64_t dense_from(const SlotPass<Index>& pass, std::int64_t suffix) {
  if (coarse(pass)) return std::numeric_limits<std::int64_t>::max();
  return (suffix + kDenseShare - 1) / kDenseShare;
}

// The slots a sub-pass of `positions` reserves for its last bucket, of `c`
// instances of which it places `need`.
template <typename Index>
inline std::int64_t last_run(const SlotPass<Index>& pass, std::int64_t c, std::int64_t positions,
                             std::int64_t need) {
  // Exact mode: the instances of thr in the chunk, and `need` after it.
  return coarse(pass) ? c : std::min(c, positions + need);
}

template <typename Index>
Cut cut_for(const SlotPass<Index>& pass, std::uint64_t first, std::int64_t positions,
            std::int64_t suffix) {
  const std::int64_t dense = dense_from(pass, suffix);
  std::int64_t below = 0;
  std::int64_t slots = 0;
  std::int64_t largest = 0;
  for (std::uint64_t bucket = first;; ++bucket) {
    const std::int64_t c = pass.hist[index_of(pass, bucket)];
    largest = std::max(largest, c);
    if (below + c >= positions) {
      const std::int64_t need = positions - below;
      if (c < dense) slots += last_run(pass, c, positions, need);
      return {bucket, need, slots, c, largest};
    }
    below += c;
    if (c < dense) slots += c;
  }
}

// Units of workspace a sub-pass of this cut takes: its slots and slot_of,
// each with a spare entry, and in coarse mode the sorted copy of its largest
// bucket (and a spare) and the ends of a bucket's values.
template <typename Index>
inline std::int64_t units_for(const SlotPass<Index>& pass, const Cut& cut, std::int64_t positions) {
  const std::int64_t sorted =
      coarse(pass) ? cut.largest + 1 + (std::int64_t{1} << pass.shift) + 1 : 0;
  return cut.slots + 1 + positions + 1 + sorted;
}

// A dense value of a sub-pass and the instances of it that it places.
struct Dense {
  std::int64_t value;
  std::int64_t count;
};

// How a sub-pass's walk follows displaced values. dense: the sub-pass has
// dense values (they have no slots). coarse: the pass is in coarse mode,
// and the current bucket's slots are in `sorted`. none: the sub-pass has no
// slots at all (its values are all dense), so there is nothing to follow.
template <bool kDense, bool kCoarse, bool kNone>
struct Follow {
  static constexpr bool dense = kDense;
  static constexpr bool coarse = kCoarse;
  static constexpr bool none = kNone;
};
using FollowExact = Follow<false, false, false>;
using FollowDense = Follow<true, false, false>;
using FollowCoarse = Follow<false, true, false>;
using FollowNone = Follow<true, false, true>;

// What the walk of a sub-pass reads at every step, copied out of the pass:
// a local whose address no store to the items can reach, so that its fields
// stay in registers. Mode says how displaced values are followed (below).
template <typename Index, typename Mode>
struct Walker {
  std::int64_t* items;
  std::int64_t count;
  std::int64_t begin;
  std::int64_t end;
  std::uint64_t base;
  int shift;
  std::uint64_t thr;
  std::uint64_t mask;
  Index* slots;
  Index* slot_of;
  Index* sorted;
  const Index* hist;
  const std::uint64_t* dense_bits;
  std::int64_t spare_slot;
  std::int64_t spare_slot_of;
  std::uint64_t current;
};

template <typename Index, typename Mode>
Walker<Index, Mode> walker_of(const SlotPass<Index>& pass) {
  Walker<Index, Mode> walk{};
  walk.items = pass.items;
  walk.count = pass.count;
  walk.begin = pass.begin;
  walk.end = pass.end;
  walk.base = pass.base;
  walk.shift = pass.shift;
  walk.thr = pass.thr;
  walk.mask = pass.mask;
  walk.slots = pass.slots;
  walk.slot_of = pass.slot_of;
  walk.sorted = pass.sorted;
  walk.hist = pass.hist;
  walk.dense_bits = pass.dense_bits;
  walk.spare_slot = pass.spare_slot;
  walk.spare_slot_of = pass.end - pass.begin;
  return walk;
}

// Follows a displaced value from p to m (fact 5), without a branch on
// whether it is tracked (that is a coin toss at most steps): an untracked
// value (above thr or dense, or m == p) writes the spare slot and the spare
// slot_of entry instead. In coarse mode a value of the current bucket has
// its slot in `sorted`.
template <typename Index, typename Mode>
inline void follow(Walker<Index, Mode>& walk, std::int64_t displaced, std::int64_t p,
                   std::int64_t m) {
  if constexpr (Mode::none) return;
  const std::uint64_t key = static_cast<std::uint64_t>(displaced) - walk.base;
  const std::uint64_t bucket = Mode::coarse ? key >> walk.shift : key;
  bool tracked = (bucket <= walk.thr) & (m != p);
  if constexpr (Mode::dense) {
    tracked &= !is_dense<Index>(walk.dense_bits, static_cast<std::uint64_t>(displaced) & walk.mask);
  }
  Index* run = walk.slots;
  if constexpr (Mode::coarse) run = tracked & (bucket == walk.current) ? walk.sorted : walk.slots;
  const std::int64_t at = walk.slot_of[p - walk.begin];
  // A tracked slot held p: moved there before, or p's own original.
  assert(!tracked || (run[at] & ~kMoved<Index>) == p - walk.begin);
  // Selected by masks: a conditional expression here becomes a branch.
  const std::int64_t keep = -static_cast<std::int64_t>(tracked);
  const std::int64_t slot = walk.spare_slot + ((at - walk.spare_slot) & keep);
  run[slot] = static_cast<Index>((m - walk.begin) | kMoved<Index>);
  const std::int64_t into = -static_cast<std::int64_t>(tracked & (m < walk.end));
  const std::int64_t entry = walk.spare_slot_of + ((m - walk.begin - walk.spare_slot_of) & into);
  walk.slot_of[entry] = static_cast<Index>(at);
}

// One step: p takes `value` from m (items[m] holds it, so only p is read).
template <typename Index, typename Mode>
inline void take(Walker<Index, Mode>& walk, std::int64_t value, std::int64_t p, std::int64_t m) {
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

// Places `value`, whose live positions are run[from, to) (fact 5: a moved
// prefix, then the rest in position order), from p on until the chunk is
// full or the run is used up. Returns the next p. The slots of `run` before
// `from` are consumed: the sort of the moved prefix may use them.
template <typename Index, typename Mode>
std::int64_t walk_run(Walker<Index, Mode>& walk, Index* run, std::int64_t from, std::int64_t to,
                      std::int64_t value, std::int64_t p) {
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
    if (kPrefetch<Index> && c + kPrefetchAhead < to) {
      __builtin_prefetch(walk.items + begin + run[c + kPrefetchAhead], 1);
    }
    take(walk, value, p++, begin + rel);
  }
  // The write to m misses the cache at most steps: ask for a later m's line
  // early.
  for (; p < end && c < to; ++c) {
    if (kPrefetch<Index> && c + kPrefetchAhead < to) {
      __builtin_prefetch(walk.items + begin + run[c + kPrefetchAhead], 1);
    }
    take(walk, value, p++, begin + run[c]);
  }
  return p;
}

// Places `remaining` instances of the dense `value` from p on (fact 6).
template <typename Index, typename Mode>
std::int64_t walk_dense(Walker<Index, Mode>& walk, std::int64_t value, std::int64_t remaining,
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

// Walks run[0, used) in order: the runs of the values of a sub-pass (or of
// a bucket) in increasing order, and the dense values where they fall among
// them. Every slot is live (fact 5), so the item a slot names holds its
// value. A run whose first slot is unmarked has no moved prefix: its slots
// are taken as they come; one whose first slot is marked is walked by
// walk_run, to its end (run_end(value)). Returns the next p.
template <typename Index, typename Mode, typename RunEnd>
std::int64_t walk_in_order(Walker<Index, Mode>& walk, Index* run, std::int64_t used, RunEnd run_end,
                           const Dense* dense, std::int64_t dense_values, std::int64_t p) {
  const std::int64_t* items = walk.items;
  const std::int64_t begin = walk.begin;
  std::int64_t i = 0;
  std::int64_t next_dense = 0;
  while (p < walk.end) {
    // The common case: unmarked slots, taken as they come, up to the end of
    // the slots or of the chunk.
    const std::int64_t stop = std::min(used, i + (walk.end - p));
    for (; i < stop; ++i) {
      const Index slot = run[i];
      if ((slot & kMoved<Index>) != 0) break;
      const std::int64_t m = begin + slot;
      const std::int64_t value = items[m];
      if (Mode::dense && next_dense < dense_values && dense[next_dense].value < value) break;
      // The slots name the next positions to write: ask for their lines
      // early.
      if (kPrefetch<Index> && i + kPrefetchAhead < used) {
        __builtin_prefetch(items + begin + (run[i + kPrefetchAhead] & ~kMoved<Index>), 1);
      }
      take(walk, value, p++, m);
    }
    if (p == walk.end) break;
    if (i == used) {
      if (next_dense == dense_values) break;
      p = walk_dense(walk, dense[next_dense].value, dense[next_dense].count, p);
      ++next_dense;
      continue;
    }
    const Index slot = run[i];
    const std::int64_t m = begin + (slot & ~kMoved<Index>);
    const std::int64_t value = items[m];
    if (Mode::dense && next_dense < dense_values && dense[next_dense].value < value) {
      p = walk_dense(walk, dense[next_dense].value, dense[next_dense].count, p);
      ++next_dense;
      continue;
    }
    // A marked slot: its run has a moved prefix, to sort and merge, unless
    // the run is that slot alone.
    const std::int64_t to = run_end(value);
    if (to - i > 1) {
      p = walk_run(walk, run, i, to, value, p);
      i = to;
      continue;
    }
    take(walk, value, p++, m);
    ++i;
  }
  return p;
}

// The walk of an exact sub-pass: its slots [0, used) in order, each value's
// run ending where its counter says.
template <typename Index, typename Mode>
std::int64_t walk_slots(const SlotPass<Index>& pass, std::int64_t used, const Dense* dense,
                        std::int64_t dense_values) {
  Walker<Index, Mode> walk = walker_of<Index, Mode>(pass);
  auto run_end = [&](std::int64_t value) {
    return static_cast<std::int64_t>(walk.hist[static_cast<std::uint64_t>(value) & walk.mask]);
  };
  return walk_in_order(walk, walk.slots, used, run_end, dense, dense_values, walk.begin);
}

// The walk of a coarse sub-pass: buckets from `first` to thr in order. When
// a bucket becomes current its slots are sorted, stably, by value into
// `sorted` (so that each value has a moved prefix, then the rest in
// position order), slot_of is pointed at them, and they are walked in
// order. Returns the next p.
template <typename Index>
std::int64_t walk_buckets(const SlotPass<Index>& pass, std::uint64_t first) {
  Walker<Index, FollowCoarse> walk = walker_of<Index, FollowCoarse>(pass);
  const std::int64_t* items = walk.items;
  const std::int64_t begin = walk.begin;
  const std::int64_t positions = walk.end - begin;
  const std::int64_t width = std::int64_t{1} << walk.shift;
  Index* slots = walk.slots;
  Index* sorted = walk.sorted;
  Index* fine = pass.fine;
  std::int64_t p = begin;
  std::int64_t run_start = 0;
  for (std::uint64_t bucket = first; bucket <= walk.thr && p < walk.end; ++bucket) {
    const std::int64_t run_end = pass.hist[index_of(pass, bucket)];
    if (run_end == run_start) continue;
    const std::uint64_t low = walk.base + (bucket << walk.shift);
    auto fine_key = [&](Index slot) {
      return static_cast<std::uint64_t>(items[begin + (slot & ~kMoved<Index>)]) - low;
    };
    std::fill(fine, fine + width + 1, Index{0});
    for (std::int64_t i = run_start; i < run_end; ++i) ++fine[fine_key(slots[i]) + 1];
    for (std::int64_t f = 0; f < width; ++f)
      fine[f + 1] = static_cast<Index>(fine[f + 1] + fine[f]);
    for (std::int64_t i = run_start; i < run_end; ++i) {
      sorted[fine[fine_key(slots[i])]++] = slots[i];
    }
    // fine[f] is now the end of value f's run; slot_of follows the slots.
    const std::int64_t n = run_end - run_start;
    for (std::int64_t t = 0; t < n; ++t) {
      const std::int64_t rel = sorted[t] & ~kMoved<Index>;
      walk.slot_of[rel < positions ? rel : positions] = static_cast<Index>(t);
    }
    walk.current = bucket;
    auto value_end = [&](std::int64_t value) {
      return static_cast<std::int64_t>(fine[static_cast<std::uint64_t>(value) - low]);
    };
    p = walk_in_order(walk, sorted, n, value_end, static_cast<const Dense*>(nullptr), 0, p);
    run_start = run_end;
  }
  return p;
}

// The placement scan of a sub-pass (fact 4): every tracked position, in
// increasing order, into its bucket's run, whose cursor hist holds; slot_of
// for those in the chunk. In exact mode the instances of thr after the
// chunk are placed up to `need`, those of dense values not at all.
template <typename Index, bool kCoarse>
void place(SlotPass<Index>& pass, std::int64_t need, bool any_dense) {
  const std::int64_t* items = pass.items;
  const std::int64_t begin = pass.begin;
  const std::uint64_t base = pass.base;
  // Exact mode: shift 0, and a bucket's counter is its value & mask.
  const int shift = kCoarse ? pass.shift : 0;
  const std::uint64_t thr = pass.thr;
  const std::uint64_t offset = pass.offset;
  const std::uint64_t mask = pass.mask;
  Index* hist = pass.hist;
  Index* slots = pass.slots;
  Index* slot_of = pass.slot_of;
  const std::uint64_t* dense_bits = pass.dense_bits;
  auto tracked = [&](std::uint64_t index) {
    return !any_dense || !is_dense<Index>(dense_bits, index);
  };
  // The chunk: without a branch on whether a position is tracked (about a
  // coin toss); an untracked one writes the spare slot, and its slot_of
  // entry names it (never read: only a tracked value's entry is).
  const std::int64_t spare = pass.spare_slot;
  auto index_of_item = [&](std::int64_t value, std::uint64_t bucket) {
    return kCoarse ? (bucket + offset) & mask : static_cast<std::uint64_t>(value) & mask;
  };
  for (std::int64_t q = begin; q < pass.end; ++q) {
    const std::uint64_t bucket = (static_cast<std::uint64_t>(items[q]) - base) >> shift;
    const std::uint64_t index = index_of_item(items[q], bucket);
    const bool take = bucket <= thr && tracked(index);
    const std::int64_t cursor = hist[index];
    const std::int64_t at = spare + ((cursor - spare) & -static_cast<std::int64_t>(take));
    slots[at] = static_cast<Index>(q - begin);
    slot_of[q - begin] = static_cast<Index>(at);
    hist[index] = static_cast<Index>(cursor + take);
  }
  // After the chunk: a block's candidates (bucket <= thr) are gathered
  // without a branch, then placed; most items are above thr.
  const std::uint64_t last_key = ((thr + 1) << shift) - 1;
  std::int64_t thr_left = kCoarse ? std::numeric_limits<std::int64_t>::max() : need;
  std::uint32_t gathered[kGatherBlock];
  for (std::int64_t from = pass.end; from < pass.count; from += kGatherBlock) {
    const std::int64_t to = std::min(pass.count, from + kGatherBlock);
    std::int64_t n = 0;
    for (std::int64_t q = from; q < to; ++q) {
      gathered[n] = static_cast<std::uint32_t>(q - from);
      n += static_cast<std::uint64_t>(items[q]) - base <= last_key ? 1 : 0;
    }
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t q = from + gathered[i];
      const std::uint64_t bucket = (static_cast<std::uint64_t>(items[q]) - base) >> shift;
      const std::uint64_t index = index_of_item(items[q], bucket);
      if (bucket == thr) {
        if (thr_left == 0) continue;
        --thr_left;
      }
      if (!tracked(index)) continue;
      slots[hist[index]++] = static_cast<Index>(q - begin);
    }
  }
}

// Cuts the histogram for the sub-pass [begin, end) from bucket `first` on
// (the counts of [begin, n)): thr and need, the dense values up to thr
// (marked, with the instances the sub-pass places of each), and the other
// buckets' counts turned into their runs' starts. Returns the cut.
template <typename Index>
Cut prepare_runs(SlotPass<Index>& pass, std::uint64_t first, Dense* dense,
                 std::int64_t* dense_values) {
  const std::int64_t suffix = pass.count - pass.begin;
  const std::int64_t positions = pass.end - pass.begin;
  const std::int64_t dense_at = dense_from(pass, suffix);
  std::int64_t below = 0;
  std::int64_t start = 0;
  std::int64_t largest = 0;
  *dense_values = 0;
  std::uint64_t index = index_of(pass, first);
  for (std::uint64_t bucket = first;; ++bucket, index = (index + 1) & pass.mask) {
    // Four counters at a time while none of them is dense or the last (one
    // test for the four), short of the counters' end.
    constexpr std::uint64_t kBlock = 4;
    while (index + kBlock <= pass.mask + 1) {
      const std::int64_t c0 = pass.hist[index];
      const std::int64_t c1 = pass.hist[index + 1];
      const std::int64_t c2 = pass.hist[index + 2];
      const std::int64_t c3 = pass.hist[index + 3];
      const std::int64_t sum = c0 + c1 + c2 + c3;
      const std::int64_t most = std::max(std::max(c0, c1), std::max(c2, c3));
      if (most >= dense_at || below + sum >= positions) break;
      pass.hist[index] = static_cast<Index>(start);
      pass.hist[index + 1] = static_cast<Index>(start + c0);
      pass.hist[index + 2] = static_cast<Index>(start + c0 + c1);
      pass.hist[index + 3] = static_cast<Index>(start + c0 + c1 + c2);
      start += sum;
      below += sum;
      largest = std::max(largest, most);
      bucket += kBlock;
      index = (index + kBlock) & pass.mask;
    }
    const std::int64_t c = pass.hist[index];
    pass.hist[index] = static_cast<Index>(start);
    // The common case tests one bound for each: neither dense nor last.
    if (c < dense_at && below + c < positions) {
      start += c;
      below += c;
      largest = std::max(largest, c);
      continue;
    }
    const bool last = below + c >= positions;
    const std::int64_t need = positions - below;
    if (c >= dense_at) {
      assert(*dense_values < kDenseShare);
      dense[(*dense_values)++] = {static_cast<std::int64_t>(pass.base + bucket), last ? need : c};
      pass.dense_bits[index >> 6] |= std::uint64_t{1} << (index & 63);
    } else {
      start += last ? last_run(pass, c, positions, need) : c;
      largest = std::max(largest, c);
    }
    if (last) return {bucket, need, start, c, largest};
    below += c;
  }
}

// Zeroes the counters of buckets [from, to).
template <typename Index>
void clear_counts(SlotPass<Index>& pass, std::uint64_t from, std::uint64_t to) {
  const std::uint64_t first = index_of(pass, from);
  const std::uint64_t length = to - from;
  const std::uint64_t before_wrap = std::min(length, pass.mask + 1 - first);
  std::fill(pass.hist + first, pass.hist + first + before_wrap, Index{0});
  std::fill(pass.hist, pass.hist + (length - before_wrap), Index{0});
}

// One sub-pass over [begin, end): hist holds the counts of the suffix
// [begin, n) from bucket `first` on, and the workspace holds what the
// sub-pass needs (units_for). Afterwards hist holds the counts of [end, n).
// Returns its thr.
template <typename Index>
std::uint64_t sub_pass(SlotPass<Index>& pass, std::uint64_t first) {
  Dense dense[kDenseShare];
  std::int64_t dense_values = 0;
  const Cut cut = prepare_runs(pass, first, dense, &dense_values);
  assert(units_for(pass, cut, pass.end - pass.begin) <= pass.free_capacity);
  pass.thr = cut.thr;
  pass.slots = pass.free_area;
  pass.spare_slot = cut.slots;
  pass.slots[cut.slots] = 0;
  pass.slot_of = pass.free_area + cut.slots + 1;
  if (coarse(pass)) {
    pass.sorted = pass.slot_of + (pass.end - pass.begin) + 1;
    pass.fine = pass.sorted + cut.largest + 1;
  }
  // A sub-pass of dense values alone (a few values, each held by a 16th of
  // the suffix or more) has no slots to place: its walk is their scans.
  if (coarse(pass)) {
    place<Index, true>(pass, cut.need, false);
  } else if (cut.slots > 0) {
    place<Index, false>(pass, cut.need, dense_values > 0);
  }

  // The walk: values in increasing order.
  [[maybe_unused]] std::int64_t p = 0;
  if (coarse(pass)) {
    p = walk_buckets(pass, first);
  } else {
    const std::int64_t used = pass.hist[index_of(pass, cut.thr)];
    if (cut.slots == 0) {
      p = walk_slots<Index, FollowNone>(pass, used, dense, dense_values);
    } else if (dense_values > 0) {
      p = walk_slots<Index, FollowDense>(pass, used, dense, dense_values);
    } else {
      p = walk_slots<Index, FollowExact>(pass, used, dense, dense_values);
    }
  }
  assert(p == pass.end);

  // The counts of [end, n): the buckets below thr are all placed, and need
  // instances of thr.
  clear_counts(pass, first, cut.thr);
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
std::int64_t run_sub_passes(SlotPass<Index>& pass, std::int64_t b, std::int64_t e) {
  std::uint64_t first = 0;
  std::int64_t p = b;
  while (p < e) {
    const std::int64_t suffix = pass.count - p;
    std::int64_t positions = e - p;
    auto fits = [&](std::int64_t length) {
      return units_for(pass, cut_for(pass, first, length, suffix), length) <= pass.free_capacity;
    };
    // An exact sub-pass of `positions` takes at most 3 * positions + 2
    // units (its slots at most 2 * positions): where that does not fit, or
    // in coarse mode, the cut says.
    if ((coarse(pass) || 3 * positions + 2 > pass.free_capacity) && !fits(positions)) {
      // The longest sub-pass that fits, then equal sub-passes.
      std::int64_t longest = 0;
      std::int64_t above = positions;
      while (above - longest > 1) {
        const std::int64_t mid = longest + (above - longest) / 2;
        if (fits(mid)) {
          longest = mid;
        } else {
          above = mid;
        }
      }
      if (longest == 0) return p;
      const std::int64_t parts = (positions + longest - 1) / longest;
      if (parts > kMaxSubPasses) return p;
      positions = (positions + parts - 1) / parts;
    }
    pass.begin = p;
    pass.end = p + positions;
    first = sub_pass(pass, first);
    p = pass.end;
  }
  return e;
}

// Lays out the buckets of a coarse pass whose keys (values less pass->base)
// span [0, span], for a suffix of `suffix` items: about one bucket per
// kBucketItems items, at least two values each, and one counter more for
// values outside them. False when the workspace does not hold them.
template <typename Index>
bool set_up_buckets(SlotPass<Index>* pass, std::span<std::byte> bytes, std::uint64_t span,
                    std::int64_t suffix) {
  const auto buckets = static_cast<std::int64_t>(std::clamp<std::uint64_t>(
      std::bit_ceil(static_cast<std::uint64_t>(suffix / kBucketItems)), kMinBuckets, kMaxBuckets));
  int shift = 1;
  while ((span >> shift) >= static_cast<std::uint64_t>(buckets)) ++shift;
  pass->shift = shift;
  pass->offset = 0;
  return cut_area(bytes, buckets, pass, 1);
}

// The pass with `Index` slots over [b, e), b < e < n, [b, n) at most
// kSlotMaxSuffix long.
template <typename Index>
std::int64_t slot_pass(std::int64_t* items, std::int64_t count, std::int64_t b, std::int64_t e,
                       std::span<std::byte> bytes, bool range_avx2) {
  SlotPass<Index> pass{};
  pass.items = items;
  pass.count = count;
  // The chunk's non-decreasing prefix [b, k). A chunk out of order will run
  // the pass: where a sample says that its values fit kScanValues, the
  // histogram is counted in the same scan as the range; where it says that
  // they fit the coarse mode, its buckets are, laid out from the sample's
  // range widened by a quarter of it on each side (values outside it are
  // counted apart, and the buckets are counted again when there are any).
  std::int64_t k = b + 1;
  while (k < e && items[k - 1] <= items[k]) ++k;
  enum class Counted { none, exact, coarse } counted = Counted::none;
  const std::int64_t suffix = count - b;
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
    // A few values, each held by a large share of the suffix: the
    // value-bucket pass finds each by a scan with less besides.
    if (sample_span < static_cast<std::uint64_t>(kFewValues)) return b;
    if (sample_span < static_cast<std::uint64_t>(kScanValues)) {
      if (cut_area(bytes, kScanValues, &pass)) counted = Counted::exact;
    } else if (sample_span / kCoarseSpan < static_cast<std::uint64_t>(suffix)) {
      const std::uint64_t margin = sample_span / 4;
      const std::uint64_t below_min =
          static_cast<std::uint64_t>(sample_min) - static_cast<std::uint64_t>(kMinValue);
      pass.base = static_cast<std::uint64_t>(sample_min) - std::min(margin, below_min);
      if (set_up_buckets(&pass, bytes, sample_span + 2 * margin, suffix)) {
        counted = Counted::coarse;
      }
    }
  }
  std::int64_t min = 0;
  std::int64_t max = 0;
  if (counted == Counted::exact) {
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
  } else if (counted == Counted::coarse) {
    const ValueRange range = count_buckets(pass, k, count);
    min = range.min;
    max = range.max;
  } else {
#if defined(KESTREL_HAVE_AVX2_PATH)
    const ValueRange range = range_avx2 ? value_range_avx2(items + k, count - k)
                                        : value_range_portable(items + k, count - k);
#else
    (void)range_avx2;
    const ValueRange range = value_range_portable(items + k, count - k);
#endif
    min = range.min;
    max = range.max;
  }
  // Prefix positions not above everything after them would swap with
  // themselves: a pass over a chunk that already holds its final values
  // ends here, after one scan.
  while (b < k && items[b] <= min) ++b;
  if (b == e) return e;
  if (b < k && items[k - 1] > max) max = items[k - 1];
  const std::uint64_t span = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
  if (counted == Counted::exact && span <= pass.mask) {
    // Exact mode, counted in the range scan but for [b, k).
    pass.base = static_cast<std::uint64_t>(min);
    pass.offset = pass.base & pass.mask;
    count_values(pass, b, k);
    return run_sub_passes(pass, b, e);
  }
  if (counted == Counted::coarse) {
    // Coarse mode, counted in the range scan but for [b, k), whose values
    // lie within [min, max]: kept if no value fell outside the buckets.
    if (b < k) count_buckets(pass, b, k);
    if (pass.hist[pass.mask + 1] == 0 &&
        span / kCoarseSpan < static_cast<std::uint64_t>(count - b)) {
      return run_sub_passes(pass, b, e);
    }
  }
  pass.base = static_cast<std::uint64_t>(min);
  if (span < static_cast<std::uint64_t>(kSlotExactValues)) {
    // Exact mode, also after a coarse count that did not hold: a bucket per
    // value.
    pass.shift = 0;
    const auto values = static_cast<std::int64_t>(std::bit_ceil(span + 1));
    if (!cut_area(bytes, values, &pass)) return b;
    pass.offset = pass.base & pass.mask;
    count_values(pass, b, count);
    return run_sub_passes(pass, b, e);
  }
  if (span / kCoarseSpan >= static_cast<std::uint64_t>(count - b)) return b;
  if (!set_up_buckets(&pass, bytes, span, count - b)) return b;
  count_buckets(pass, b, count);
  return run_sub_passes(pass, b, e);
}

}  // namespace

std::int64_t select_chunk_by_slots(std::int64_t* items, std::int64_t count,
                                   std::int64_t chunk_begin, std::int64_t chunk_end,
                                   std::span<std::byte> workspace, bool range_avx2) {
  assert(chunk_in_range(count, chunk_begin, chunk_end));
  if (chunk_begin >= chunk_end) return chunk_end;
  if (chunk_end == count || count - chunk_begin > kSlotMaxSuffix) return chunk_begin;
  if (count - chunk_begin <= kShortSuffix) {
    return slot_pass<std::uint16_t>(items, count, chunk_begin, chunk_end, workspace, range_avx2);
  }
  return slot_pass<std::uint32_t>(items, count, chunk_begin, chunk_end, workspace, range_avx2);
}

}  // namespace kestrel
