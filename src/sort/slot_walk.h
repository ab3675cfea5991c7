// SPDX-License-Identifier: BSD-3-Clause
// The slot pass's walk (slot_pass.cc holds the facts it rests on, by number,
// and the worked example): the records a sub-pass hands it, and the steps
// that take each position's value from the slots, follow the displaced
// value, and merge a run's moved prefix. For slot_pass.cc alone, which is
// the one file that includes it: inline functions of the internal namespace
// kestrel::slot_detail. The walk's steps must be inlined into the walk
// (they keep the walk's record in registers only when inlined): outside an
// unnamed namespace GCC keeps walk_run and walk_in_order out of line, so
// they are marked always_inline, and slot_pass.cc's object holds the same
// functions out of line as when the walk was written there.
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>

#include "sort/next_instance.h"

namespace kestrel::slot_detail {

/// Steps between a prefetch of m's line and its write.
inline constexpr std::int64_t kPrefetchAhead = 32;

/// A suffix with 16-bit slots (at most 256 KiB of items) stays in the cache:
/// its walk asks for no lines early.
template <typename Index>
inline constexpr bool kPrefetch = sizeof(Index) > 2;

/// The mark of a moved slot, in the top bit; the rest is a position less the
/// sub-pass's begin.
template <typename Index>
inline constexpr Index kMoved = static_cast<Index>(Index{1} << (8 * sizeof(Index) - 1));

/// The position a slot holds, less the sub-pass's begin, without its mark.
template <typename Index>
inline std::int64_t position_of(Index slot) {
  return slot & ~kMoved<Index>;
}

/// `first ? a : b` by a mask (-first is all ones or zero): the conditional
/// expression would become a branch, and the condition is a coin toss.
inline std::int64_t pick(bool first, std::int64_t a, std::int64_t b) {
  return b + ((a - b) & -static_cast<std::int64_t>(first));
}

/// How a value maps to its counter. Keys are values less base (the suffix's
/// minimum), as unsigned; a bucket is key >> shift, and its counter is
/// (bucket + offset) & mask. Exact mode: shift 0, a bucket per value, and
/// offset = base & mask, so that a value's counter is value & mask. Coarse
/// mode: buckets of 2^shift values, offset 0.
struct Keys {
  std::uint64_t base;
  int shift;
  std::uint64_t offset;
  std::uint64_t mask;
};

inline bool coarse(const Keys& keys) { return keys.shift > 0; }

inline std::uint64_t counter_of(const Keys& keys, std::uint64_t bucket) {
  return (bucket + keys.offset) & keys.mask;
}

/// The counter of a value in exact mode.
inline std::uint64_t value_counter(const Keys& keys, std::int64_t value) {
  return static_cast<std::uint64_t>(value) & keys.mask;
}

/// The counters hold, one per bucket, in turn: the counts of the suffix
/// [begin, n); for the buckets a sub-pass places, where each one's run of
/// slots starts; the placement's cursors, which begin at the starts; the
/// runs' ends, where the cursors stop; and the counts of [end, n). Each is
/// a view of its own over the same memory, and each hand-over below is the
/// one place where one meaning becomes the next.
template <typename Index>
struct Counts {
  Index* at;
};
template <typename Index>
struct RunStarts {
  Index* at;
};
template <typename Index>
struct Cursors {
  Index* at;
};
template <typename Index>
struct RunEnds {
  Index* at;
};

/// prepare_runs turns the counts of the buckets it places into run starts.
template <typename Index>
RunStarts<Index> starts_over(Counts<Index> counts) {
  return {counts.at};
}
/// The placement appends each bucket's positions from its run's start.
template <typename Index>
Cursors<Index> cursors_from(RunStarts<Index> starts) {
  return {starts.at};
}
/// Once every tracked position is placed, each cursor is its run's end.
template <typename Index>
RunEnds<Index> ends_at(Cursors<Index> cursors) {
  return {cursors.at};
}
/// After the walk, remaining_counts writes the counts of [end, n).
template <typename Index>
Counts<Index> counts_over(RunEnds<Index> ends) {
  return {ends.at};
}

/// The workspace cut for one pass: the counters (one per bucket, and in
/// coarse mode one more past them for values outside the buckets), a dense
/// mark per counter (fact 6), and the room after them for the sub-passes, in
/// units of one slot.
template <typename Index>
struct Area {
  Index* counters;
  std::uint64_t* dense_marks;
  Index* room;
  std::int64_t room_units;
};

/// One pass over the items: how values map to counters, and the workspace.
template <typename Index>
struct SlotPass {
  std::int64_t* items;
  std::int64_t count;
  Keys keys;
  Area<Index> area;
};

/// Dense marks, a bit per counter (exact mode, fact 6).
inline bool is_dense(const std::uint64_t* dense_marks, std::uint64_t counter) {
  return (dense_marks[counter >> 6] >> (counter & 63)) & 1;
}

/// A dense value of a sub-pass and the instances of it that it places.
struct Dense {
  std::int64_t value;
  std::int64_t count;
};

/// One sub-pass [begin, end) and the slots of its tracked buckets, up to
/// last_bucket (thr's bucket, as a key less the base): `slots`, each a
/// position less begin, with a spare slot past them (at
/// spare_slot); `slot_of`, per position of [begin, end), the slot that holds
/// it where its value is tracked, with a spare entry past them (at end -
/// begin). Coarse mode: `sorted`, the current bucket's slots sorted by value
/// (one spare past them), and `by_value`, a counter per value of a bucket.
template <typename Index>
struct SubPass {
  std::int64_t begin;
  std::int64_t end;
  std::uint64_t last_bucket;
  Index* slots;
  std::int64_t spare_slot;
  Index* slot_of;
  Index* sorted;
  Index* by_value;
};

/// How the walk of a sub-pass follows a displaced value (fact 5).
enum class Follow {
  /// Into its run where its value is tracked (not above thr).
  exact,
  /// So, unless its value is dense (fact 6), which has no slots.
  dense,
  /// So, by bucket; in `sorted` where the bucket is current.
  coarse,
  /// Not at all: every value of the sub-pass is dense, and it has no slots.
  none,
};

/// Whether the walk meets dense values among the runs.
constexpr bool has_dense(Follow follow) {
  return follow == Follow::dense || follow == Follow::none;
}

/// What the walk reads at every step: the pass and the sub-pass, copied
/// whole into a local of the function that starts the walk, which no store
/// to the items can reach, so that their fields stay in registers.
template <typename Index, Follow kFollow>
struct Walk {
  SlotPass<Index> pass;
  SubPass<Index> sub;
  /// Coarse mode: the current bucket.
  std::uint64_t current;
};

/// Follows a displaced value from p to m (fact 5), without a branch on
/// whether it is followed (that is a coin toss at most steps): a value not
/// followed (untracked, as above thr or dense, or m == p) writes the spare
/// slot and the spare slot_of entry instead. In coarse mode a value of the current bucket has
/// its slot in `sorted`.
template <typename Index, Follow kFollow>
inline void follow(Walk<Index, kFollow>& walk, std::int64_t displaced, std::int64_t p,
                   std::int64_t m) {
  if constexpr (kFollow == Follow::none) return;
  const SubPass<Index>& sub = walk.sub;
  const Keys& keys = walk.pass.keys;
  const std::uint64_t key = static_cast<std::uint64_t>(displaced) - keys.base;
  const std::uint64_t bucket = kFollow == Follow::coarse ? key >> keys.shift : key;
  // `&` on the conditions, not `&&`, which would test them one by one.
  bool followed = (bucket <= sub.last_bucket) & (m != p);
  if constexpr (kFollow == Follow::dense) {
    followed &= !is_dense(walk.pass.area.dense_marks, value_counter(keys, displaced));
  }
  Index* run = sub.slots;
  if constexpr (kFollow == Follow::coarse) {
    run = followed & (bucket == walk.current) ? sub.sorted : sub.slots;
  }
  const std::int64_t at = sub.slot_of[p - sub.begin];
  // A followed value's slot held p: moved there before, or p's own original.
  assert(!followed || position_of(run[at]) == p - sub.begin);
  run[pick(followed, at, sub.spare_slot)] = static_cast<Index>((m - sub.begin) | kMoved<Index>);
  // m's slot_of entry where m is in the sub-pass, else the spare one.
  const std::int64_t positions = sub.end - sub.begin;
  sub.slot_of[pick(followed & (m < sub.end), m - sub.begin, positions)] = static_cast<Index>(at);
}

/// One step: p takes `value` from m (items[m] holds it, so only p is read).
template <typename Index, Follow kFollow>
inline void take(Walk<Index, kFollow>& walk, std::int64_t value, std::int64_t p, std::int64_t m) {
  std::int64_t* items = walk.pass.items;
  assert(m >= p && items[m] == value);
  const std::int64_t displaced = items[p];
  assert(m == p || displaced > value);  // fact 2
  items[p] = value;
  items[m] = displaced;
  follow(walk, displaced, p, m);
}

/// Sorts the marked slots run[0, n) by position. `scratch` holds
/// `scratch_size` slots it may overwrite (the consumed slots before the run).
/// Short prefixes by insertion; longer ones by one pass into buckets of the
/// position's top bits (positions of a prefix are spread over the suffix)
/// and insertion within each, where the scratch holds them; else std::sort.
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
  const std::int64_t buckets = ((hi - lo) >> shift) + 1;
  auto bucket_of = [&](Index slot) { return (slot - lo) >> shift; };
  // One array of counters, in turn: bucket j's count at j + 1, then where
  // bucket j starts at j (summed), the cursors, and where bucket j ends.
  std::uint32_t counters[(1 << kMaxBucketBits) + 1] = {};
  std::uint32_t* const counts = counters;
  for (std::int64_t i = 0; i < n; ++i) ++counts[bucket_of(run[i]) + 1];
  std::uint32_t* const cursors = counters;
  for (std::int64_t j = 0; j < buckets; ++j) cursors[j + 1] += cursors[j];
  for (std::int64_t i = 0; i < n; ++i) scratch[cursors[bucket_of(run[i])]++] = run[i];
  const std::uint32_t* const ends = counters;
  std::int64_t from = 0;
  for (std::int64_t j = 0; j < buckets; ++j) {
    const std::int64_t to = ends[j];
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

/// Places `value`, whose live positions are run[from, to) (fact 5: a moved
/// prefix, then the rest in position order), from p on until the sub-pass is
/// full or the run is used up. Returns the next p. The slots of `run` before
/// `from` are consumed: the sort of the moved prefix may use them.
template <typename Index, Follow kFollow>
[[gnu::always_inline]] inline std::int64_t walk_run(Walk<Index, kFollow>& walk, Index* run,
                                                    std::int64_t from, std::int64_t to,
                                                    std::int64_t value, std::int64_t p) {
  const std::int64_t begin = walk.sub.begin;
  const std::int64_t end = walk.sub.end;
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
    const Index moved = static_cast<Index>(position_of(run[a]));
    const Index rest = run[c < to ? c : to - 1];
    const bool from_rest = (c < to) & (rest < moved);
    const Index rel = from_rest ? rest : moved;
    c += from_rest;
    a += !from_rest;
    if (kPrefetch<Index> && c + kPrefetchAhead < to) {
      __builtin_prefetch(walk.pass.items + begin + run[c + kPrefetchAhead], 1);
    }
    take(walk, value, p++, begin + rel);
  }
  // The write to m misses the cache at most steps: ask for a later m's line
  // early.
  for (; p < end && c < to; ++c) {
    if (kPrefetch<Index> && c + kPrefetchAhead < to) {
      __builtin_prefetch(walk.pass.items + begin + run[c + kPrefetchAhead], 1);
    }
    take(walk, value, p++, begin + run[c]);
  }
  return p;
}

/// Places `remaining` instances of the dense `value` from p on (fact 6).
template <typename Index, Follow kFollow>
std::int64_t walk_dense(Walk<Index, kFollow>& walk, std::int64_t value, std::int64_t remaining,
                        std::int64_t p) {
  std::int64_t q = p;
  while (p < walk.sub.end && remaining > 0) {
    q = next_instance(walk.pass.items, std::max(q, p), walk.pass.count, value);
    take(walk, value, p, q);
    ++q;
    ++p;
    --remaining;
  }
  return p;
}

/// Walks run[0, used) in order: the runs of the values of a sub-pass (or of
/// a bucket) in increasing order, and the dense values where they fall among
/// them. Every slot is live (facts 3 and 5), so the item a slot names holds
/// its value. A run whose first slot is unmarked has no moved prefix: its
/// slots are taken as they come; one whose first slot is marked is walked by
/// walk_run, to its end (run_end(value)). Returns the next p.
template <typename Index, Follow kFollow, typename RunEnd>
[[gnu::always_inline]] inline std::int64_t walk_in_order(Walk<Index, kFollow>& walk, Index* run,
                                                         std::int64_t used, RunEnd run_end,
                                                         const Dense* dense,
                                                         std::int64_t dense_values,
                                                         std::int64_t p) {
  const std::int64_t* items = walk.pass.items;
  const std::int64_t begin = walk.sub.begin;
  const std::int64_t end = walk.sub.end;
  std::int64_t i = 0;
  std::int64_t next_dense = 0;
  auto dense_first = [&](std::int64_t value) {
    return has_dense(kFollow) && next_dense < dense_values && dense[next_dense].value < value;
  };
  while (p < end) {
    // The common case: unmarked slots, taken as they come, up to the end of
    // the slots or of the sub-pass.
    const std::int64_t stop = std::min(used, i + (end - p));
    for (; i < stop; ++i) {
      const Index slot = run[i];
      if ((slot & kMoved<Index>) != 0) break;
      const std::int64_t m = begin + slot;
      const std::int64_t value = items[m];
      if (dense_first(value)) break;
      // The slots name the next positions to write: ask for their lines
      // early.
      if (kPrefetch<Index> && i + kPrefetchAhead < used) {
        __builtin_prefetch(items + begin + position_of(run[i + kPrefetchAhead]), 1);
      }
      take(walk, value, p++, m);
    }
    if (p == end) break;
    if (i == used) {
      if (next_dense == dense_values) break;
      p = walk_dense(walk, dense[next_dense].value, dense[next_dense].count, p);
      ++next_dense;
      continue;
    }
    const std::int64_t m = begin + position_of(run[i]);
    const std::int64_t value = items[m];
    if (dense_first(value)) {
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

/// The walk of an exact sub-pass: its slots [0, used) in order, each value's
/// run ending where `ends` says. Returns the next p.
template <Follow kFollow, typename Index>
std::int64_t walk_values(const SlotPass<Index>& pass, const SubPass<Index>& sub,
                         RunEnds<Index> ends, std::int64_t used, const Dense* dense,
                         std::int64_t dense_values) {
  Walk<Index, kFollow> walk = {pass, sub, 0};
  auto run_end = [&](std::int64_t value) {
    return static_cast<std::int64_t>(ends.at[value_counter(walk.pass.keys, value)]);
  };
  return walk_in_order(walk, walk.sub.slots, used, run_end, dense, dense_values, walk.sub.begin);
}

/// The walk of a coarse sub-pass: buckets from `first` to last_bucket in order, each
/// bucket's run ending where `ends` says. When a bucket becomes current its
/// slots are sorted, stably, by value into `sorted` (so that each value has a
/// moved prefix, then the rest in position order), slot_of is pointed at
/// them, and they are walked in order. Returns the next p.
template <typename Index>
std::int64_t walk_buckets(const SlotPass<Index>& pass, const SubPass<Index>& sub,
                          RunEnds<Index> ends, std::uint64_t first) {
  Walk<Index, Follow::coarse> walk = {pass, sub, 0};
  const std::int64_t* items = walk.pass.items;
  const Keys& keys = walk.pass.keys;
  const std::int64_t begin = walk.sub.begin;
  const std::int64_t positions = walk.sub.end - begin;
  const std::int64_t width = std::int64_t{1} << keys.shift;
  Index* slots = walk.sub.slots;
  Index* sorted = walk.sub.sorted;
  Index* slot_of = walk.sub.slot_of;
  std::int64_t p = begin;
  std::int64_t run_start = 0;
  for (std::uint64_t bucket = first; bucket <= walk.sub.last_bucket && p < walk.sub.end; ++bucket) {
    const std::int64_t run_end = ends.at[counter_of(keys, bucket)];
    if (run_end == run_start) continue;
    const std::uint64_t low = keys.base + (bucket << keys.shift);
    auto fine_key = [&](Index slot) {
      return static_cast<std::uint64_t>(items[begin + position_of(slot)]) - low;
    };
    // A counting sort by the key within the bucket. by_value holds in turn:
    // value f's count at f + 1, then where its slots start at f (summed),
    // the cursors, and where its slots end.
    Index* const value_counts = walk.sub.by_value;
    std::fill(value_counts, value_counts + width + 1, Index{0});
    for (std::int64_t i = run_start; i < run_end; ++i) ++value_counts[fine_key(slots[i]) + 1];
    Index* const value_cursors = walk.sub.by_value;
    for (std::int64_t f = 0; f < width; ++f) {
      value_cursors[f + 1] = static_cast<Index>(value_cursors[f + 1] + value_cursors[f]);
    }
    for (std::int64_t i = run_start; i < run_end; ++i) {
      sorted[value_cursors[fine_key(slots[i])]++] = slots[i];
    }
    const Index* const value_ends = walk.sub.by_value;
    // slot_of follows the slots into `sorted`.
    const std::int64_t n = run_end - run_start;
    for (std::int64_t t = 0; t < n; ++t) {
      const std::int64_t rel = position_of(sorted[t]);
      slot_of[rel < positions ? rel : positions] = static_cast<Index>(t);
    }
    walk.current = bucket;
    auto value_end = [&](std::int64_t value) {
      return static_cast<std::int64_t>(value_ends[static_cast<std::uint64_t>(value) - low]);
    };
    p = walk_in_order(walk, sorted, n, value_end, static_cast<const Dense*>(nullptr), 0, p);
    run_start = run_end;
  }
  return p;
}

}  // namespace kestrel::slot_detail
