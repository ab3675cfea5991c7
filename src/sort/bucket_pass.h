// SPDX-License-Identifier: BSD-3-Clause
// The value-bucket pass: the selection over one chunk, on plain memory, in a
// workspace the caller hands it. How large a workspace, and where the pass
// pays, is the plan's choice (pass_plan.h); this file only runs the pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrel {

/// How the walk cuts the values into groups; the plan chooses the numbers.
struct BucketGrouping {
  /// The walk aims to fill a chunk in this many groups: each group costs one
  /// scan of the suffix, and a larger group a larger sort. At least 1.
  std::int64_t groups_per_chunk = 0;
  /// Entries a group may hold at least, however short the chunk.
  std::int64_t min_group_entries = 0;
};

/// Entries a group holds at most for `positions` chunk positions: a quarter
/// more than positions / groups_per_chunk (groups are whole buckets, which
/// overshoot an even share), and at least min_group_entries. The pass caps
/// it further by what its workspace holds.
std::int64_t bucket_group_entries(std::int64_t positions, const BucketGrouping& grouping);

/// Bytes of workspace the pass needs besides its groups: 7 histogram levels
/// of 1024 32-bit counts, and 12 bytes of slack for alignment.
inline constexpr std::int64_t kBucketFixedBytes = 7 * 1024 * 4 + 12;

/// Bytes per entry of a group: the collected (value, position) pair, its
/// sorted copy, room in the heap, and one sub-bucket count.
inline constexpr std::int64_t kBucketEntryBytes = 3 * 16 + 4;

/// Entries a group can hold at least: the smallest workspace holds this many.
inline constexpr std::int64_t kBucketMinEntries = 256;

/// The smallest workspace the pass runs in (41996 bytes).
inline constexpr std::int64_t kBucketMinWorkspace =
    kBucketFixedBytes + kBucketMinEntries * kBucketEntryBytes;

/// The longest suffix the pass takes, 2^32 - 1: its counts are 32-bit.
inline constexpr std::int64_t kBucketMaxSuffix = (std::int64_t{1} << 32) - 1;

/// What one pass works in: scratch bytes (any alignment, contents need not
/// be set, left in any state) and the grouping.
struct BucketWorkspace {
  std::span<std::byte> bytes;
  BucketGrouping grouping;
};

/// The pass: leaves the array bit-identical to
/// select_chunk_reference(items, count, chunk_begin, chunk_end) and returns
/// true, or returns false without touching the items when the workspace has
/// fewer than kBucketMinWorkspace bytes or the suffix [chunk_begin, count)
/// is longer than kBucketMaxSuffix. Requires 0 <= chunk_begin <= chunk_end
/// <= count and a grouping of at least one group per chunk. Allocates
/// nothing.
///
/// Cost: each group of the walk scans the whole suffix, so a position costs
/// O(suffix / chunk) in scans whatever the data (the plan runs the pass only
/// where suffix / chunk is at most 64). Per pass: one scan for the value
/// range, one for the histogram, one per group (about groups_per_chunk; a
/// group of a single value scans once at most) and one for each split of a
/// bucket that holds more entries than a group (a level each, at most 7 for
/// 64-bit keys). Besides the scans, per position: O(1) amortised to sort a
/// group whose sub-buckets hold one value each or at most 16 entries, as
/// with the program's fills (values 1 to 32768, or a descending run), where
/// a pass is about 2 + groups_per_chunk scans in all; O(log) for the entries
/// of larger sub-buckets of several values (clustered keys over a wide
/// range, sorted by std::sort); O(log) for each displaced value that lands
/// in the current group (a heap). A chunk that ends at count is sorted
/// instead: by counting over the value range where it fits the workspace,
/// else by std::sort.
bool select_chunk_by_buckets(std::int64_t* items, std::int64_t count, std::int64_t chunk_begin,
                             std::int64_t chunk_end, const BucketWorkspace& workspace);

}  // namespace kestrel
