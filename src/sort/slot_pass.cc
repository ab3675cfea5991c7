// SPDX-License-Identifier: BSD-3-Clause
#include "sort/slot_pass.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <limits>
#include <memory>

#include "sort/chunk.h"
#include "sort/min_search.h"
#include "sort/slot_walk.h"

// The slot pass. Facts 1 to 3 hold for every pass over [b, e) with suffix
// [b, n), and the value-bucket pass rests on them too (bucket_pass.cc, by the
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
// The slot pass rests on three more of its own:
//  4. Once a histogram of the suffix counts every value exactly, a sub-pass
//     (the chunk, or a part of it where the workspace is short) knows which
//     values it places: every instance of the values below a threshold value
//     thr, and `need` instances of thr. It places the positions of those
//     values, in increasing order, into one run of slots per value, in one
//     scan: every instance of a value below thr, every instance of thr in the
//     sub-pass, and the first `need` instances of thr after it. These are the
//     tracked positions. The other instances of thr lie after those and never
//     move in the sub-pass (they are never p, and never m: the lowest `need`
//     live instances of thr are among the tracked ones), so they are never
//     taken.
//  5. A run stays exactly the live positions of its value: when step p
//     displaces a value d whose run is tracked, the slot that held p (found
//     through slot_of, indexed by position of the sub-pass) is overwritten
//     with m, and marked moved. A value's original positions are reached by
//     p in increasing order, and each is overwritten when p reaches it, so
//     the moved slots of a run are a prefix of it: when the value becomes
//     current, that prefix is sorted and merged with the untouched rest,
//     which is in position order already.
//  6. A value held by at least 1/16 of the suffix gets no slots: when it is
//     current, its next position is the next item equal to it from the last
//     one found (no position receives it while it is current, fact 2).
//
// A worked example: ten items, the chunk [0, 5), in one sub-pass.
//
//   position  0  1  2  3  4  5  6  7  8  9
//   items     6  2  4  3  9  1  4  3  8  5
//
// The suffix spans [1, 9]; its histogram counts 1:1 2:1 3:2 4:2 5:1 6:1 8:1
// 9:1. The pass places 5 values: 1, 2, 3, 3 and one 4, so thr = 4 and need =
// 1: of the 4s after the sub-pass only the first, at 6, is tracked (here it
// is the only one). The code counts by key, a value less keys.base (the
// suffix's minimum, 1): the bucket of thr, `last_bucket`, is key 3. The runs:
// 1:{5} 2:{1} 3:{3, 7} 4:{2, 6}; slot_of of positions 1, 2 and 3 names their
// slots.
//  - p = 0 takes 1 at 5; the displaced 6 is above thr: not followed.
//  - p = 1 takes 2 at 1 (a swap with itself).
//  - p = 2 takes 3 at 3, the first of its run. The displaced 4 is followed:
//    the slot that held 2 now holds 3, marked (4:{3*, 6}), and slot_of of 3
//    names it, 3 being in the sub-pass.
//  - p = 3 takes 3 at 7. The displaced 4 is followed again: its marked slot
//    holds 7 now (4:{7*, 6}); 7 is past the sub-pass.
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
// values, every instance of the buckets up to thr's (last_bucket) is
// tracked (facts 4 and 5 hold for buckets: a bucket's original positions are
// reached by p in increasing order too), and when a bucket becomes current its slots are
// sorted stably by value into a copy, where each value has a moved prefix
// and then its original positions; slot_of is pointed at the copy, and a
// displaced value of the current bucket is followed there.
//
// The functions below, from the top: the workspace's layout (cut_workspace,
// lay_out_buckets, lay_out_values); the counting scans (count_values,
// count_values_and_range, count_buckets); the sample and the range scan
// (sample_range, lay_out_for_sample, scan_suffix) and the counters kept or
// counted anew (keep_scan_counts, count_anew); a sub-pass's cut of the
// counters (cut_for, units_for, prepare_runs); the placement scan of the
// tracked positions (place); the counts left after a sub-pass
// (remaining_counts); sub_pass, which cuts, places and walks; run_sub_passes,
// which cuts the chunk into sub-passes that fit the workspace; and last
// slot_pass, the pass's steps, which calls them in that order. The walk
// itself, with the records it reads, is in slot_walk.h.

namespace kestrel {
namespace {

using slot_detail::Area;
using slot_detail::Counts;
using slot_detail::Cursors;
using slot_detail::Dense;
using slot_detail::Follow;
using slot_detail::Keys;
using slot_detail::RunEnds;
using slot_detail::RunStarts;
using slot_detail::SlotPass;
using slot_detail::SubPass;

// A value held by at least 1/kDenseShare of the suffix is found by a scan.
constexpr std::int64_t kDenseShare = 16;
// Sub-passes a pass is split into at most before the rest is left.
constexpr std::int64_t kMaxSubPasses = 8;
// Items whose candidates the placement gathers at once, and the groups of
// buckets (at most 2^kGatherGroupBits) it places them by.
constexpr std::int64_t kGatherBlock = 4096;
constexpr int kGatherGroupBits = 7;
constexpr std::int64_t kGatherGroups = std::int64_t{1} << kGatherGroupBits;
// Suffixes up to this long use 16-bit slots (positions below 2^15, the mark
// in the top bit).
constexpr std::int64_t kShortSuffix = (std::int64_t{1} << 15) - 1;
// The counters of the histogram that the range scan fills at once (when the
// chunk is out of order, so that the pass will run): enough for the
// program's random fill, whose values span at most 32768.
constexpr std::int64_t kScanValues = 32768;
// Suffixes from this long count the range scan's values in bytes first
// (count_values_and_range): below it, clearing and summing the bytes (one
// per counter) would be a large share of the scan.
constexpr std::int64_t kByteCountItems = std::int64_t{1} << 16;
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

std::uint64_t span_of(const ValueRange& range) {
  return static_cast<std::uint64_t>(range.max) - static_cast<std::uint64_t>(range.min);
}

// Cuts the workspace, aligned to 8 bytes, for `buckets` counters (a power of
// two) and `extra` more past them, zeroed, with their dense marks, and sets
// the mask; false when it holds too few.
template <typename Index>
bool cut_workspace(std::span<std::byte> bytes, std::int64_t buckets, std::int64_t extra,
                   SlotPass<Index>* pass) {
  void* start = bytes.data();
  std::size_t space = bytes.size();
  if (std::align(alignof(std::uint64_t), sizeof(std::uint64_t), start, space) == nullptr) {
    return false;
  }
  const auto usable = static_cast<std::int64_t>(space);
  auto* area = static_cast<std::byte*>(start);
  const std::int64_t index_size = static_cast<std::int64_t>(sizeof(Index));
  // The dense marks (one bit per counter, whole words), then the counters,
  // then the room.
  const std::int64_t mark_bytes = (buckets + 63) / 64 * 8;
  const std::int64_t counter_bytes = (buckets + extra) * index_size;
  if (usable < mark_bytes + counter_bytes + 8 * index_size) return false;
  pass->keys.mask = static_cast<std::uint64_t>(buckets - 1);
  Area<Index>& cut = pass->area;
  cut.dense_marks = static_cast<std::uint64_t*>(static_cast<void*>(area));
  cut.counters = static_cast<Index*>(static_cast<void*>(area + mark_bytes));
  cut.room = cut.counters + buckets + extra;
  cut.room_units = (usable - mark_bytes - counter_bytes) / index_size;
  std::fill(cut.dense_marks, cut.dense_marks + mark_bytes / 8, std::uint64_t{0});
  std::fill(cut.counters, cut.counters + buckets + extra, Index{0});
  return true;
}

// Lays out the buckets of a coarse pass whose keys (values less keys.base)
// span [0, span], for a suffix of `suffix` items: about one bucket per
// kBucketItems items, at least two values each, and one counter more for
// values outside them. False when the workspace does not hold them.
template <typename Index>
bool lay_out_buckets(SlotPass<Index>* pass, std::span<std::byte> bytes, std::uint64_t span,
                     std::int64_t suffix) {
  const auto buckets = static_cast<std::int64_t>(std::clamp<std::uint64_t>(
      std::bit_ceil(static_cast<std::uint64_t>(suffix / kBucketItems)), kMinBuckets, kMaxBuckets));
  int shift = 1;
  while ((span >> shift) >= static_cast<std::uint64_t>(buckets)) ++shift;
  pass->keys.shift = shift;
  pass->keys.offset = 0;
  return cut_workspace(bytes, buckets, 1, pass);
}

// Lays out a counter per value of keys [0, span] (under kSlotExactValues
// values) from keys.base. False when the workspace does not hold them.
template <typename Index>
bool lay_out_values(SlotPass<Index>* pass, std::span<std::byte> bytes, std::uint64_t span) {
  pass->keys.shift = 0;
  if (!cut_workspace(bytes, static_cast<std::int64_t>(std::bit_ceil(span + 1)), 0, pass)) {
    return false;
  }
  pass->keys.offset = pass->keys.base & pass->keys.mask;
  return true;
}

// Adds items[from, to) to the counts of an exact pass.
template <typename Index>
void count_values(SlotPass<Index>& pass, std::int64_t from, std::int64_t to) {
  const std::int64_t* items = pass.items;
  Index* counts = pass.area.counters;
  const std::uint64_t mask = pass.keys.mask;
  for (std::int64_t q = from; q < to; ++q) ++counts[static_cast<std::uint64_t>(items[q]) & mask];
}

// The range of items[from, n), from < n, with `bump` called on each item's
// counter (value & mask) in order. Four chains, so that the compares do not
// wait on one another.
template <typename Bump>
[[gnu::always_inline]] inline ValueRange range_and_bumps(const std::int64_t* items,
                                                         std::int64_t from, std::int64_t count,
                                                         std::uint64_t mask, Bump bump) {
  std::int64_t lo[4] = {items[from], items[from], items[from], items[from]};
  std::int64_t hi[4] = {items[from], items[from], items[from], items[from]};
  std::int64_t q = from;
  for (; count - q >= 4; q += 4) {
    for (int j = 0; j < 4; ++j) {
      const std::int64_t value = items[q + j];
      lo[j] = value < lo[j] ? value : lo[j];
      hi[j] = value > hi[j] ? value : hi[j];
      bump(static_cast<std::uint64_t>(value) & mask);
    }
  }
  for (; q < count; ++q) {
    lo[0] = items[q] < lo[0] ? items[q] : lo[0];
    hi[0] = items[q] > hi[0] ? items[q] : hi[0];
    bump(static_cast<std::uint64_t>(items[q]) & mask);
  }
  return {std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3])),
          std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]))};
}

// Adds items[from, n) to the counts of an exact pass whose base is not known
// yet (a value's counter is value & mask whatever the base), and returns
// their range, from < n. A suffix of at least kByteCountItems items, whose
// room holds a byte per counter, counts in those bytes first: kScanValues
// bytes stay in the first-level cache, where the counters (four times as
// large) do not, and a counter's increment waits on the cache. A byte that
// wraps adds 256 to its counter (once in 256 of its value's instances: a
// branch almost never taken), and the bytes are added to the counters at
// the end. The room is not used before the sub-passes.
template <typename Index>
ValueRange count_values_and_range(SlotPass<Index>& pass, std::int64_t from) {
  Index* counts = pass.area.counters;
  const std::uint64_t mask = pass.keys.mask;
  const std::int64_t counters = static_cast<std::int64_t>(mask) + 1;
  const std::int64_t room_bytes = pass.area.room_units * static_cast<std::int64_t>(sizeof(Index));
  if (pass.count - from < kByteCountItems || room_bytes < counters) {
    return range_and_bumps(pass.items, from, pass.count, mask,
                           [counts](std::uint64_t counter) { ++counts[counter]; });
  }
  auto* low = static_cast<std::uint8_t*>(static_cast<void*>(pass.area.room));
  std::fill(low, low + counters, std::uint8_t{0});
  const ValueRange range =
      range_and_bumps(pass.items, from, pass.count, mask, [counts, low](std::uint64_t counter) {
        const auto next = static_cast<std::uint8_t>(low[counter] + 1);
        low[counter] = next;
        if (next == 0) [[unlikely]] {
          counts[counter] = static_cast<Index>(counts[counter] + 256);
        }
      });
  for (std::int64_t c = 0; c < counters; ++c) counts[c] = static_cast<Index>(counts[c] + low[c]);
  return range;
}

// Adds items[from, to) to the buckets of a coarse pass, and returns their
// range, from < to. Neighbouring items of a descending or ascending run fall
// in one bucket: a run of them is counted in a register (a counter
// incremented item after item would wait on its own last store), and added
// when the bucket changes. A value outside the buckets (below base, or past
// the last bucket) is counted in the counter past them.
template <typename Index>
ValueRange count_buckets(SlotPass<Index>& pass, std::int64_t from, std::int64_t to) {
  const std::int64_t* items = pass.items;
  Index* counts = pass.area.counters;
  const std::uint64_t base = pass.keys.base;
  const int shift = pass.keys.shift;
  const std::uint64_t outside = pass.keys.mask + 1;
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
    counts[last] = static_cast<Index>(counts[last] + run);
    last = bucket;
    run = 1;
  }
  counts[last] = static_cast<Index>(counts[last] + run);
  return {lo, hi};
}

// What the range scan counts besides the range: nothing, a counter per
// value (kScanValues of them, whatever the base), or coarse buckets.
enum class ScanCounts { none, values, buckets };

// The range of kRangeSamples items spread evenly over [k, n), the first at k
// and the last at n - 1.
ValueRange sample_range(const std::int64_t* items, std::int64_t count, std::int64_t k) {
  ValueRange sample = {items[k], items[k]};
  for (std::int64_t i = 0; i < kRangeSamples; ++i) {
    const std::int64_t value = items[k + (count - 1 - k) * i / (kRangeSamples - 1)];
    sample.min = std::min(sample.min, value);
    sample.max = std::max(sample.max, value);
  }
  return sample;
}

// The counters a sample of the suffix says the range scan should fill: a
// counter per value where the sample spans less than kScanValues; coarse
// buckets where it spans less than kCoarseSpan times the suffix, laid out
// from the sample's range widened by a quarter of it on each side (short of
// INT64_MIN); else none, as where the workspace does not hold them.
template <typename Index>
ScanCounts lay_out_for_sample(SlotPass<Index>* pass, std::span<std::byte> bytes,
                              const ValueRange& sample, std::int64_t suffix) {
  const std::uint64_t span = span_of(sample);
  if (span < static_cast<std::uint64_t>(kScanValues)) {
    return cut_workspace(bytes, kScanValues, 0, pass) ? ScanCounts::values : ScanCounts::none;
  }
  if (span / kCoarseSpan >= static_cast<std::uint64_t>(suffix)) return ScanCounts::none;
  const std::uint64_t margin = span / 4;
  const std::uint64_t below_min =
      static_cast<std::uint64_t>(sample.min) - static_cast<std::uint64_t>(kMinValue);
  pass->keys.base = static_cast<std::uint64_t>(sample.min) - std::min(margin, below_min);
  return lay_out_buckets(pass, bytes, span + 2 * margin, suffix) ? ScanCounts::buckets
                                                                 : ScanCounts::none;
}

// The range of [k, n), and the counters `scanned` names, filled in the same
// scan.
template <typename Index>
ValueRange scan_suffix(SlotPass<Index>& pass, ScanCounts scanned, std::int64_t k,
                       [[maybe_unused]] bool range_avx2) {
  switch (scanned) {
    case ScanCounts::values:
      return count_values_and_range(pass, k);
    case ScanCounts::buckets:
      return count_buckets(pass, k, pass.count);
    case ScanCounts::none:
      break;
  }
#if defined(KESTREL_HAVE_AVX2_PATH)
  if (range_avx2) return value_range_avx2(pass.items + k, pass.count - k);
#endif
  return value_range_portable(pass.items + k, pass.count - k);
}

// Whether the counters the range scan filled serve the pass over [b, n),
// whose range is `range`: a counter per value where the range fits them,
// coarse buckets where no value fell outside them and the range is still
// coarse. Those it keeps are completed with [b, k), which the scan did not
// read.
template <typename Index>
bool keep_scan_counts(SlotPass<Index>& pass, ScanCounts scanned, const ValueRange& range,
                      std::int64_t b, std::int64_t k) {
  const std::uint64_t span = span_of(range);
  switch (scanned) {
    case ScanCounts::values:
      if (span > pass.keys.mask) return false;
      pass.keys.base = static_cast<std::uint64_t>(range.min);
      pass.keys.offset = pass.keys.base & pass.keys.mask;
      count_values(pass, b, k);
      return true;
    case ScanCounts::buckets:
      // [b, k) lies within the range. The counter past the buckets holds
      // the values outside them.
      if (b < k) count_buckets(pass, b, k);
      return pass.area.counters[pass.keys.mask + 1] == 0 &&
             span / kCoarseSpan < static_cast<std::uint64_t>(pass.count - b);
    case ScanCounts::none:
      break;
  }
  return false;
}

// Lays out the counters for the range of [b, n), from its minimum, and
// counts the suffix into them: a counter per value under kSlotExactValues
// values, else coarse buckets under kCoarseSpan times the suffix. False
// where neither fits: the pass does not run.
template <typename Index>
bool count_anew(SlotPass<Index>* pass, std::span<std::byte> bytes, const ValueRange& range,
                std::int64_t b) {
  const std::uint64_t span = span_of(range);
  const std::int64_t suffix = pass->count - b;
  pass->keys.base = static_cast<std::uint64_t>(range.min);
  if (span < static_cast<std::uint64_t>(kSlotExactValues)) {
    if (!lay_out_values(pass, bytes, span)) return false;
    count_values(*pass, b, pass->count);
    return true;
  }
  if (span / kCoarseSpan >= static_cast<std::uint64_t>(suffix)) return false;
  if (!lay_out_buckets(pass, bytes, span, suffix)) return false;
  count_buckets(*pass, b, pass->count);
  return true;
}

// A cut of the counts for a sub-pass of `positions` positions from bucket
// `first` on (fact 4): the last bucket it places (thr's), need (the
// instances of that bucket it places), how many slots it reserves (all of a
// bucket's instances but, in exact mode, those of thr after the sub-pass
// past the first `need`, and those of dense values), the count of the last
// bucket, and the largest bucket it places (coarse mode).
struct Cut {
  std::uint64_t last_bucket;
  std::int64_t need;
  std::int64_t slot_count;
  std::int64_t last_count;
  std::int64_t largest;
};

// Counts from dense_from(suffix) on are dense (fact 6, exact mode only).
std::int64_t dense_from(const Keys& keys, std::int64_t suffix) {
  if (coarse(keys)) return std::numeric_limits<std::int64_t>::max();
  return (suffix + kDenseShare - 1) / kDenseShare;
}

// The slots a sub-pass of `positions` reserves for its last bucket, of `c`
// instances of which it places `need` (fact 4: in exact mode, the instances
// of thr in the sub-pass, and `need` after it).
std::int64_t last_run(const Keys& keys, std::int64_t c, std::int64_t positions, std::int64_t need) {
  return coarse(keys) ? c : std::min(c, positions + need);
}

// The cut prepare_runs would make, read-only: for choosing a sub-pass's
// length.
template <typename Index>
Cut cut_for(const SlotPass<Index>& pass, Counts<Index> counts, std::uint64_t first,
            std::int64_t positions, std::int64_t suffix) {
  const std::int64_t dense = dense_from(pass.keys, suffix);
  std::int64_t below = 0;
  std::int64_t slot_count = 0;
  std::int64_t largest = 0;
  for (std::uint64_t bucket = first;; ++bucket) {
    const std::int64_t c = counts.at[slot_detail::counter_of(pass.keys, bucket)];
    largest = std::max(largest, c);
    if (below + c >= positions) {
      const std::int64_t need = positions - below;
      if (c < dense) slot_count += last_run(pass.keys, c, positions, need);
      return {bucket, need, slot_count, c, largest};
    }
    below += c;
    if (c < dense) slot_count += c;
  }
}

// Units of room a sub-pass of this cut uses: its slots and slot_of, each
// with a spare entry, and in coarse mode the sorted copy of its largest
// bucket (and a spare) and a counter per value of a bucket (and one more).
std::int64_t units_for(const Keys& keys, const Cut& cut, std::int64_t positions) {
  const std::int64_t sorted =
      coarse(keys) ? cut.largest + 1 + (std::int64_t{1} << keys.shift) + 1 : 0;
  return cut.slot_count + 1 + positions + 1 + sorted;
}

// Cuts the counts of [begin, n) for the sub-pass [begin, end) from bucket
// `first` on (fact 4): its last bucket and need, the dense values up to thr (marked,
// with the instances the sub-pass places of each), and the other buckets'
// counts turned into their runs' starts, in place (`starts` is a view of
// the same counters). Returns the cut.
template <typename Index>
Cut prepare_runs(SlotPass<Index>& pass, const SubPass<Index>& sub, Counts<Index> counts,
                 RunStarts<Index> starts, std::uint64_t first, Dense* dense,
                 std::int64_t* dense_values) {
  const std::uint64_t mask = pass.keys.mask;
  const std::int64_t positions = sub.end - sub.begin;
  const std::int64_t dense_at = dense_from(pass.keys, pass.count - sub.begin);
  std::int64_t below = 0;
  std::int64_t start = 0;
  std::int64_t largest = 0;
  *dense_values = 0;
  std::uint64_t counter = slot_detail::counter_of(pass.keys, first);
  for (std::uint64_t bucket = first;; ++bucket, counter = (counter + 1) & mask) {
    // Four counters at a time while none of them is dense or the last (one
    // test for the four), short of the counters' end.
    constexpr std::uint64_t kBlock = 4;
    while (counter + kBlock <= mask + 1) {
      const std::int64_t c0 = counts.at[counter];
      const std::int64_t c1 = counts.at[counter + 1];
      const std::int64_t c2 = counts.at[counter + 2];
      const std::int64_t c3 = counts.at[counter + 3];
      const std::int64_t sum = c0 + c1 + c2 + c3;
      const std::int64_t most = std::max(std::max(c0, c1), std::max(c2, c3));
      if (most >= dense_at || below + sum >= positions) break;
      starts.at[counter] = static_cast<Index>(start);
      starts.at[counter + 1] = static_cast<Index>(start + c0);
      starts.at[counter + 2] = static_cast<Index>(start + c0 + c1);
      starts.at[counter + 3] = static_cast<Index>(start + c0 + c1 + c2);
      start += sum;
      below += sum;
      largest = std::max(largest, most);
      bucket += kBlock;
      counter = (counter + kBlock) & mask;
    }
    const std::int64_t c = counts.at[counter];
    starts.at[counter] = static_cast<Index>(start);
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
      dense[(*dense_values)++] = {static_cast<std::int64_t>(pass.keys.base + bucket),
                                  last ? need : c};
      pass.area.dense_marks[counter >> 6] |= std::uint64_t{1} << (counter & 63);
    } else {
      start += last ? last_run(pass.keys, c, positions, need) : c;
      largest = std::max(largest, c);
    }
    if (last) return {bucket, need, start, c, largest};
    below += c;
  }
}

// The placement scan of a sub-pass (fact 4): every tracked position, in
// increasing order, into its bucket's run at the bucket's cursor; slot_of
// for those in the sub-pass. In exact mode the instances of thr after the
// sub-pass are placed up to `need`, those of dense values (which have no
// slots) not at all.
// Returns the runs' ends.
template <typename Index, bool kCoarse>
RunEnds<Index> place(const SlotPass<Index>& pass, const SubPass<Index>& sub, Cursors<Index> cursors,
                     std::int64_t need, bool any_dense) {
  const std::int64_t* items = pass.items;
  const std::int64_t begin = sub.begin;
  const std::uint64_t base = pass.keys.base;
  // Exact mode: shift 0, and a bucket's counter is its value & mask.
  const int shift = kCoarse ? pass.keys.shift : 0;
  const std::uint64_t last_bucket = sub.last_bucket;
  const std::uint64_t offset = pass.keys.offset;
  const std::uint64_t mask = pass.keys.mask;
  Index* cursor_at = cursors.at;
  Index* slots = sub.slots;
  Index* slot_of = sub.slot_of;
  const std::uint64_t* dense_marks = pass.area.dense_marks;
  auto has_slots = [&](std::uint64_t counter) {
    return !any_dense || !slot_detail::is_dense(dense_marks, counter);
  };
  auto counter_of_item = [&](std::int64_t value, std::uint64_t bucket) {
    return kCoarse ? (bucket + offset) & mask : static_cast<std::uint64_t>(value) & mask;
  };
  // The sub-pass: without a branch on whether a position is tracked (about a
  // coin toss); an untracked one writes the spare slot, and its slot_of
  // entry names it (never read: only a tracked value's entry is).
  const std::int64_t spare = sub.spare_slot;
  for (std::int64_t q = begin; q < sub.end; ++q) {
    const std::uint64_t bucket = (static_cast<std::uint64_t>(items[q]) - base) >> shift;
    const std::uint64_t counter = counter_of_item(items[q], bucket);
    const bool tracked = bucket <= last_bucket && has_slots(counter);
    const std::int64_t cursor = cursor_at[counter];
    const std::int64_t at = slot_detail::pick(tracked, cursor, spare);
    slots[at] = static_cast<Index>(q - begin);
    slot_of[q - begin] = static_cast<Index>(at);
    cursor_at[counter] = static_cast<Index>(cursor + tracked);
  }
  // After the sub-pass: a block's candidates (bucket <= last_bucket) are
  // gathered without a branch (most items are above thr), grouped by their
  // bucket's top bits into at most kGatherGroups groups (stably: each
  // bucket's in position order), then placed group by group; either order
  // appends each run's positions in increasing order. Appending to
  // the runs in item order would write to as many runs at once as there are
  // buckets (thousands of lines, more than the first-level cache holds);
  // a group's runs are few, and so are the groups' lines.
  const std::uint64_t last_key = ((last_bucket + 1) << shift) - 1;
  std::int64_t thr_left = kCoarse ? std::numeric_limits<std::int64_t>::max() : need;
  const int group_shift =
      std::max(0, static_cast<int>(std::bit_width(last_bucket)) - kGatherGroupBits);
  auto group_of = [&](std::int64_t q) {
    return ((static_cast<std::uint64_t>(items[q]) - base) >> shift) >> group_shift;
  };
  std::uint32_t gathered[kGatherBlock];
  std::uint32_t grouped[kGatherBlock];
  std::uint32_t group_at[kGatherGroups + 1];
  for (std::int64_t from = sub.end; from < pass.count; from += kGatherBlock) {
    const std::int64_t to = std::min(pass.count, from + kGatherBlock);
    std::int64_t n = 0;
    for (std::int64_t q = from; q < to; ++q) {
      gathered[n] = static_cast<std::uint32_t>(q - from);
      n += static_cast<std::uint64_t>(items[q]) - base <= last_key ? 1 : 0;
    }
    // A block whose first and last candidates fall in one group (a
    // descending or ascending stretch, whose candidates come in runs of one
    // bucket already) is placed in item order. group_at holds in turn:
    // group g's count at g + 1, where it starts at g (summed), and the
    // cursors.
    const std::uint32_t* order = gathered;
    if (n > 1 && group_of(from + gathered[0]) != group_of(from + gathered[n - 1])) {
      std::fill(group_at, group_at + kGatherGroups + 1, std::uint32_t{0});
      for (std::int64_t i = 0; i < n; ++i) ++group_at[group_of(from + gathered[i]) + 1];
      for (std::int64_t g = 0; g < kGatherGroups; ++g) group_at[g + 1] += group_at[g];
      for (std::int64_t i = 0; i < n; ++i) {
        grouped[group_at[group_of(from + gathered[i])]++] = gathered[i];
      }
      order = grouped;
    }
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t q = from + order[i];
      const std::uint64_t bucket = (static_cast<std::uint64_t>(items[q]) - base) >> shift;
      const std::uint64_t counter = counter_of_item(items[q], bucket);
      if (bucket == last_bucket) {
        if (thr_left == 0) continue;
        --thr_left;
      }
      if (!has_slots(counter)) continue;
      slots[cursor_at[counter]++] = static_cast<Index>(q - begin);
    }
  }
  return slot_detail::ends_at(cursors);
}

// The counts of [end, n) after a sub-pass from bucket `first` whose runs
// ended at `ends`: it placed every instance of the buckets below its last
// bucket and `need` instances of the last (fact 1), so those are zero and the
// last keeps the rest.
// Clears the dense marks the cut set.
template <typename Index>
Counts<Index> remaining_counts(SlotPass<Index>& pass, RunEnds<Index> ends, std::uint64_t first,
                               const Cut& cut, const Dense* dense, std::int64_t dense_values) {
  const Counts<Index> counts = slot_detail::counts_over(ends);
  const std::uint64_t mask = pass.keys.mask;
  const std::uint64_t from = slot_detail::counter_of(pass.keys, first);
  const std::uint64_t length = cut.last_bucket - first;
  const std::uint64_t before_wrap = std::min(length, mask + 1 - from);
  std::fill(counts.at + from, counts.at + from + before_wrap, Index{0});
  std::fill(counts.at, counts.at + (length - before_wrap), Index{0});
  counts.at[slot_detail::counter_of(pass.keys, cut.last_bucket)] =
      static_cast<Index>(cut.last_count - cut.need);
  for (std::int64_t i = 0; i < dense_values; ++i) {
    const std::uint64_t counter = slot_detail::value_counter(pass.keys, dense[i].value);
    pass.area.dense_marks[counter >> 6] &= ~(std::uint64_t{1} << (counter & 63));
  }
  return counts;
}

// One sub-pass over [begin, end), `counts` holding the counts of the suffix
// [begin, n) from bucket `first` on, its room holding what it needs
// (units_for). Returns its last bucket, the next sub-pass's first (which may
// hold more of thr); `counts` then holds the counts of [end, n).
template <typename Index>
std::uint64_t sub_pass(SlotPass<Index>& pass, std::int64_t begin, std::int64_t end,
                       Counts<Index>* counts, std::uint64_t first) {
  Dense dense[kDenseShare];
  std::int64_t dense_values = 0;
  SubPass<Index> sub{};
  sub.begin = begin;
  sub.end = end;
  const RunStarts<Index> starts = slot_detail::starts_over(*counts);
  const Cut cut = prepare_runs(pass, sub, *counts, starts, first, dense, &dense_values);
  assert(units_for(pass.keys, cut, end - begin) <= pass.area.room_units);
  // The room: the slots and their spare, slot_of and its spare, and in
  // coarse mode the sorted copy of the largest bucket and its counters.
  sub.last_bucket = cut.last_bucket;
  sub.slots = pass.area.room;
  sub.spare_slot = cut.slot_count;
  sub.slots[cut.slot_count] = 0;
  sub.slot_of = sub.slots + cut.slot_count + 1;
  if (slot_detail::coarse(pass.keys)) {
    sub.sorted = sub.slot_of + (end - begin) + 1;
    sub.by_value = sub.sorted + cut.largest + 1;
  }
  const Cursors<Index> cursors = slot_detail::cursors_from(starts);
  // The placement, then the walk: values in increasing order. With no slots
  // to place (the sub-pass's values all dense, a few each held by a 16th of
  // the suffix or more), every run is empty: its start is its end.
  RunEnds<Index> ends = slot_detail::ends_at(cursors);
  [[maybe_unused]] std::int64_t p = 0;
  if (slot_detail::coarse(pass.keys)) {
    ends = place<Index, true>(pass, sub, cursors, cut.need, false);
    p = slot_detail::walk_buckets(pass, sub, ends, first);
  } else {
    if (cut.slot_count > 0) {
      ends = place<Index, false>(pass, sub, cursors, cut.need, dense_values > 0);
    }
    const std::int64_t used = ends.at[slot_detail::counter_of(pass.keys, cut.last_bucket)];
    if (cut.slot_count == 0) {
      p = slot_detail::walk_values<Follow::none>(pass, sub, ends, used, dense, dense_values);
    } else if (dense_values > 0) {
      p = slot_detail::walk_values<Follow::dense>(pass, sub, ends, used, dense, dense_values);
    } else {
      p = slot_detail::walk_values<Follow::exact>(pass, sub, ends, used, dense, dense_values);
    }
  }
  assert(p == end);
  *counts = remaining_counts(pass, ends, first, cut, dense, dense_values);
  return cut.last_bucket;
}

// The sub-passes over [b, e), `counts` holding the counts of [b, n): as many
// of them as are needed (at most kMaxSubPasses, of equal length) when one
// does not fit the workspace. Returns how far it got.
template <typename Index>
std::int64_t run_sub_passes(SlotPass<Index>& pass, std::int64_t b, std::int64_t e) {
  Counts<Index> counts = {pass.area.counters};
  std::uint64_t first = 0;
  std::int64_t p = b;
  while (p < e) {
    const std::int64_t suffix = pass.count - p;
    std::int64_t positions = e - p;
    auto fits = [&](std::int64_t length) {
      return units_for(pass.keys, cut_for(pass, counts, first, length, suffix), length) <=
             pass.area.room_units;
    };
    // An exact sub-pass of `positions` uses at most 3 * positions + 2
    // units (its slots at most 2 * positions): where that does not fit, or
    // in coarse mode, the cut says.
    if ((slot_detail::coarse(pass.keys) || 3 * positions + 2 > pass.area.room_units) &&
        !fits(positions)) {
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
    first = sub_pass(pass, p, p + positions, &counts, first);
    p += positions;
  }
  return e;
}

// The pass with `Index` slots over [b, e), b < e < n, [b, n) at most
// kSlotMaxSuffix long: its steps.
template <typename Index>
std::int64_t slot_pass(std::int64_t* items, std::int64_t count, std::int64_t b, std::int64_t e,
                       std::span<std::byte> bytes, bool range_avx2) {
  SlotPass<Index> pass{};
  pass.items = items;
  pass.count = count;
  // 1. The chunk's non-decreasing prefix [b, k).
  std::int64_t k = b + 1;
  while (k < e && items[k - 1] <= items[k]) ++k;
  // 2. A chunk out of order runs the pass, unless a sample of its suffix
  //    spans a few values, each of many instances (the value-bucket pass
  //    scans for each with less besides). The sample also says which
  //    counters the range scan may fill.
  ScanCounts scanned = ScanCounts::none;
  if (k < e) {
    const ValueRange sample = sample_range(items, count, k);
    if (span_of(sample) < static_cast<std::uint64_t>(kFewValues)) return b;
    scanned = lay_out_for_sample(&pass, bytes, sample, count - b);
  }
  // 3. The range of [k, n), and those counters.
  ValueRange range = scan_suffix(pass, scanned, k, range_avx2);
  // 4. Prefix positions not above everything after them would swap with
  //    themselves: a pass over a chunk that already holds its final values
  //    ends here, after one scan.
  while (b < k && items[b] <= range.min) ++b;
  if (b == e) return e;
  if (b < k && items[k - 1] > range.max) range.max = items[k - 1];
  // 5. The counts of [b, n): the range scan's where they serve, else counted
  //    anew for the range; the pass does not run where neither fits.
  if (!keep_scan_counts(pass, scanned, range, b, k) && !count_anew(&pass, bytes, range, b)) {
    return b;
  }
  // 6. The sub-passes.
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
