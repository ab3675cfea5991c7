// The value-bucket pass: the selection over one chunk in amortised constant
// time per position, on plain memory, with a workspace reserved beforehand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrel {

/// Bytes of workspace the value-bucket pass asks for, for `count` items and
/// a chunk of `chunk_length` positions: at most 4 * count, and 0 when the
/// pass would not pay for itself there (few items or a short chunk) or
/// cannot run (2^32 items or more), so that the blocked pass runs instead.
std::int64_t bucket_workspace_bytes(std::int64_t count, std::int64_t chunk_length);

/// Reserves this process's workspace for the value-bucket pass, once, before
/// the first sweep: bucket_workspace_bytes(count, chunk_end - chunk_begin)
/// bytes, or more if an earlier call reserved more. Returns false when none
/// is wanted or the allocation failed; select_chunk then runs the blocked
/// pass (or the bucket pass with a smaller workspace an earlier call
/// reserved, which is as exact). Not thread-safe (one thread per process).
bool reserve_bucket_workspace(std::int64_t count, std::int64_t chunk_begin, std::int64_t chunk_end);

/// The reserved workspace (empty before a reservation or after a failed one).
std::span<std::byte> bucket_workspace();

/// The pass with the given workspace: leaves the array bit-identical to
/// select_chunk_reference(items, count, chunk_begin, chunk_end) and returns
/// true, or returns false without touching the items when the workspace is
/// too small for it (under about 42 KB) or the suffix is too long (2^32
/// items or more). Allocates nothing; `workspace` needs no alignment and
/// its contents need not be set.
bool select_chunk_by_buckets(std::int64_t* items, std::int64_t count, std::int64_t chunk_begin,
                             std::int64_t chunk_end, std::span<std::byte> workspace);

/// select_chunk's use of the value-bucket pass: runs it with the reserved
/// workspace when one is reserved, bucket_workspace_bytes() > 0 for this
/// count and chunk, and the suffix is at most 64 times the chunk, and
/// returns true; otherwise returns false and touches nothing.
bool select_chunk_by_buckets_if_reserved(std::int64_t* items, std::int64_t count,
                                         std::int64_t chunk_begin, std::int64_t chunk_end);

/// The value-bucket pass as a path of select_chunk_paths(): for tests and
/// benchmarks, it first reserves the workspace if none large enough is there
/// (at least a small one, so that the pass runs even on a few items), then
/// runs select_chunk_by_buckets; if the workspace cannot be had it runs the
/// blocked pass. Same requirements and result as select_chunk_reference.
void select_chunk_bucket(std::int64_t* items, std::int64_t count, std::int64_t chunk_begin,
                         std::int64_t chunk_end);

}  // namespace kestrel
