// The slot pass: the selection over one chunk, on plain memory, in a
// workspace the caller hands it, for suffixes whose values span a narrow
// range (the program's random fill). It runs as much of the pass as it can and
// leaves the rest of the chunk to the caller: a pass over [b, d) followed by
// a pass over [d, e) is the pass over [b, e). Which pass runs the rest is the
// plan's choice (pass_plan.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrel {

/// The longest suffix the slot pass takes, 2^31 - 1: a slot holds a position
/// relative to the chunk's start in 31 bits and a mark in the 32nd.
inline constexpr std::int64_t kSlotMaxSuffix = (std::int64_t{1} << 31) - 1;

/// Values the widest histogram of the pass counts one by one: the pass runs
/// on suffixes whose values span at most this many.
inline constexpr std::int64_t kSlotExactValues = 65536;

/// The pass over the start of [chunk_begin, chunk_end): returns `done` in
/// [chunk_begin, chunk_end] and leaves the items as
/// select_chunk_reference(items, count, chunk_begin, done) would, having
/// written nothing else but the workspace. The caller runs the pass over
/// [done, chunk_end). It returns chunk_begin, or the end of the chunk's
/// leading positions already in place (each would swap with itself), where
/// it does not run: a chunk that ends at count (that pass is a sort), a
/// suffix [chunk_begin, count) longer than kSlotMaxSuffix, values that span
/// more than kSlotExactValues, or a workspace too small for the counters and
/// for the pass in at most 8 equal sub-passes. Requires 0 <= chunk_begin <=
/// chunk_end <= count, and a CPU with AVX2 where range_avx2 (the range scan
/// by value_range_avx2; a build without the AVX2 path ignores it). The
/// workspace may have any alignment and contents and is left in any state.
/// Allocates nothing.
///
/// Workspace: one counter per value of the range (16 bits for a suffix of
/// at most 2^15 - 1 items, else 32; 32768 counters for the program's random
/// fill), one bit per counter, then per sub-pass one slot per position it
/// will take (its tracked positions: at most two per chunk position) and one
/// slot index per chunk position, each of the counter's width.
///
/// Cost per pass: one streaming scan of the suffix for its range, in which
/// a chunk out of order whose sampled values span under 32768 also counts
/// its values (else a second scan counts them), and one per sub-pass that
/// places the positions it will take into one run of slots per value; per
/// chunk position O(1) amortised plus, for each displaced value it follows,
/// its share of a sort when that value becomes current. A value held by at
/// least 1/16 of the suffix is found by a forward scan instead of slots.
std::int64_t select_chunk_by_slots(std::int64_t* items, std::int64_t count,
                                   std::int64_t chunk_begin, std::int64_t chunk_end,
                                   std::span<std::byte> workspace, bool range_avx2);

}  // namespace kestrel
