// SPDX-License-Identifier: BSD-3-Clause
// The slot pass: the selection over one chunk, on plain memory, in a
// workspace the caller hands it, for suffixes whose values span a narrow
// range (the program's random fill) or not much more values than items (its
// descending fill). It runs as much of the pass as it can and
// leaves the rest of the chunk to the caller: a pass over [b, d) followed by
// a pass over [d, e) is the pass over [b, e). Which pass runs the rest is the
// plan's choice (pass_plan.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrel {

/// The longest suffix the slot pass runs on, 2^31 - 1: a slot holds a
/// position relative to its sub-pass's start in 31 bits and a mark in the
/// 32nd.
inline constexpr std::int64_t kSlotMaxSuffix = (std::int64_t{1} << 31) - 1;

/// Values the exact mode counts one by one: a suffix whose values span fewer
/// than this has a counter per value; one that spans more, but less than
/// twice its length (a descending fill), has a counter per bucket of 2^k
/// values (the coarse mode).
inline constexpr std::int64_t kSlotExactValues = 65536;

/// The pass over the start of [chunk_begin, chunk_end), as far as it runs:
/// - Returns `done` in [chunk_begin, chunk_end] and leaves the items as
///   select_chunk_reference(items, count, chunk_begin, done) would; the
///   caller runs the pass over [done, chunk_end).
/// - Writes nothing but the items and the workspace, which may have any
///   alignment and contents and is left in any state. Allocates nothing.
/// - Does not run (returns chunk_begin, or the end of the chunk's leading
///   positions already in place, each of which would swap with itself) for:
///   a chunk that ends at count (that pass is a sort); a suffix
///   [chunk_begin, count) longer than kSlotMaxSuffix; a chunk out of order
///   whose suffix, sampled at 64 items, spans fewer than 32 values (a few
///   values, each of many instances: the value-bucket pass scans for each
///   with less besides); values that span at least kSlotExactValues and at
///   least twice the suffix; a workspace too small for the counters, or for
///   the pass in at most 8 equal sub-passes.
/// - Requires 0 <= chunk_begin <= chunk_end <= count, and a CPU with AVX2
///   where range_avx2 (the range scan by value_range_avx2; a build without
///   the AVX2 path ignores it).
///
/// Workspace, in counters of 16 bits for a suffix of at most 2^15 - 1 items,
/// else 32: one per value of the range (32768 for the program's random fill)
/// or per bucket (about one per 32 items, at most 65536), one bit each, and
/// per sub-pass one slot per position it tracks (at most two per position
/// of the sub-pass in exact mode) and one slot index per position of the
/// sub-pass; in coarse mode also a copy of its largest bucket's slots
/// and a counter per value of a bucket.
///
/// Cost per pass: one streaming scan of the suffix for its range, in which a
/// chunk out of order whose sampled values fit also counts them (else a
/// second scan counts them), and one per sub-pass that places the positions
/// it tracks into one run of slots per value or bucket; per chunk position
/// O(1) amortised, plus for each displaced value it follows its share of a
/// sort when that value becomes current, and in coarse mode a counting sort
/// of each bucket's slots by value. A value held by at least 1/16 of the
/// suffix is found by a forward scan instead of slots.
std::int64_t select_chunk_by_slots(std::int64_t* items, std::int64_t count,
                                   std::int64_t chunk_begin, std::int64_t chunk_end,
                                   std::span<std::byte> workspace, bool range_avx2);

}  // namespace kestrel
