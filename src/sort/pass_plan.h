// SPDX-License-Identifier: BSD-3-Clause
// The plan of one process's passes and checks: the method that runs the
// pass, what this CPU offers the pass and the check, and the workspace,
// made once before the first sweep and handed to every pass and check. The
// one place that chooses a method, probes the CPU and sizes the workspace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "sort/bucket_pass.h"

namespace kestrel {

/// How a pass finds each position's minimum.
enum class PassMethod {
  /// The plain loop, select_chunk_reference: the definition.
  reference,
  /// One full search of the suffix per position.
  full_search,
  /// The blocked pass (pass_kernel.cc).
  blocked,
  /// The value-bucket pass (bucket_pass.h) in the plan's workspace, or the
  /// blocked pass where it cannot run.
  buckets,
  /// The slot pass (slot_pass.h) in the plan's workspace as far as it runs,
  /// then the value-bucket pass (or the blocked pass) for the rest.
  slots,
};

/// Which search the full and the blocked pass run.
enum class PassSearch {
  /// AVX2 where this CPU has it, else portable.
  best,
  portable,
  /// Needs a CPU with AVX2.
  avx2,
};

/// One process's plan, made by plan_pass or plan_pass_path for one count
/// and chunk and read by every pass and check after it: a pass writes the
/// workspace's bytes (scratch, left in any state) but never the record. It
/// owns the workspace, so it moves and is never copied.
struct PassPlan {
  PassMethod method = PassMethod::reference;
  /// The full and the blocked pass, also as the fallback of the bucket
  /// pass, search with AVX2.
  bool search_avx2 = false;
  /// The check runs items_in_order_avx2.
  bool check_avx2 = false;
  /// The workspace of the value-bucket and the slot pass, reserved
  /// uninitialised (its pages untouched until a pass uses them); null for the
  /// other methods.
  std::unique_ptr<std::byte[]> workspace;
  /// What the value-bucket pass works in: the bytes of `workspace` and the
  /// grouping. The slot pass works in the same bytes.
  BucketWorkspace bucket;
};

/// How the program's plan groups the value-bucket pass's walk: 4 groups per
/// chunk, each of at least 1024 entries.
inline constexpr BucketGrouping kBucketGrouping = {4, 1024};

/// Bytes of workspace the program's plan reserves for the value-bucket pass
/// for `count` items and a chunk of `chunk_length` positions: room for
/// groups of bucket_group_entries(chunk_length, kBucketGrouping) entries, at
/// most 4 * count; 0 where the pass would not pay for itself (under 8192
/// items, chunks under 64 positions), where 4 bytes per item do not reach
/// kBucketMinWorkspace (under about 10500 items), or where it cannot run
/// (more than kBucketMaxSuffix items).
std::int64_t bucket_workspace_bytes(std::int64_t count, std::int64_t chunk_length);

/// The plan run_sweeps makes for a process whose chunk is [chunk_begin,
/// chunk_end) of `count` items: the best search and check this CPU runs,
/// and for the method a full search for chunks under 8 positions; the slot
/// pass (with the value-bucket pass for what it leaves) where
/// bucket_workspace_bytes() > 0, the suffix is at most 64 times the chunk
/// (beside a longer suffix their scans do not pay) and the workspace could be
/// reserved; else the blocked pass. A failed reservation is not an error: the
/// plan runs the blocked pass. Requires 0 <= chunk_begin <= chunk_end <=
/// count.
PassPlan plan_pass(std::int64_t count, std::int64_t chunk_begin, std::int64_t chunk_end);

/// One way of running the pass, by the name tests and benchmarks give it.
struct PassPath {
  const char* name;
  PassMethod method;
  PassSearch search;
};

/// Every path this build has: "reference" first, then "portable",
/// "blocked_portable", where built "avx2" and "blocked_avx2", "bucket" and
/// "slot".
std::span<const PassPath> pass_paths();

/// The path of pass_paths() named `name`, or null.
const PassPath* find_pass_path(std::string_view name);

/// True when this CPU runs `path`: the AVX2 searches need AVX2.
bool pass_path_runs_here(const PassPath& path);

/// A plan for one path, for tests and benchmarks: its method and search, the
/// program's check, and for the value-bucket and the slot pass the workspace
/// the program's plan would reserve for this count and chunk, at least
/// kBucketMinWorkspace (so that the pass runs even on a few items and on any
/// chunk; if it cannot be reserved the plan runs the blocked pass). Requires
/// pass_path_runs_here(path) and 0 <= chunk_begin <= chunk_end <= count.
PassPlan plan_pass_path(const PassPath& path, std::int64_t count, std::int64_t chunk_begin,
                        std::int64_t chunk_end);

/// The pass by the plan's method: leaves the array bit-identical to
/// select_chunk_reference(items, count, chunk_begin, chunk_end). Any chunk
/// gives that result; the plan's own runs the method chosen for it. Writes
/// nothing but the items and the plan's workspace; allocates nothing on the
/// heap. Requires 0 <= chunk_begin <= chunk_end <= count.
void select_chunk(const PassPlan& plan, std::int64_t* items, std::int64_t count,
                  std::int64_t chunk_begin, std::int64_t chunk_end);

/// True when items[0 .. count) is non-decreasing (signed), by the plan's
/// check: items_in_order_avx2 or items_in_order_portable (order_check.h says
/// what each reads).
bool items_in_order(const PassPlan& plan, const std::int64_t* items, std::int64_t count);

}  // namespace kestrel
