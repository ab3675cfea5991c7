// SPDX-License-Identifier: BSD-3-Clause
// The shared-memory window that holds the items.
#pragma once

#include <cstdint>

#include "platform/mpi_platform.h"
#include "run/process_group.h"
#include "run/run_config.h"

namespace kestrel {

/// One process's view of the node group's items.
struct SharedItems {
  platform::Win window{};
  /// Item 0 in this process's address space: always the start of node rank
  /// 0's segment. Set by allocate_items in node rank 0 (whose own segment
  /// that is) and null elsewhere until query_items_base sets it.
  std::int64_t* base = nullptr;
  /// The start of this process's own segment, as the allocation returned it;
  /// it holds the items in node rank 0 only.
  std::int64_t* own_segment = nullptr;
  std::int64_t count = 0;
};

/// Bytes each process contributes to the window: world_size * 8 * count.
/// The caller has checked that the product fits (run_config_acceptable).
std::int64_t segment_bytes(std::int32_t world_size, std::int64_t count);

/// Collective over node_comm: every process allocates a segment of
/// segment_bytes() with displacement unit 8. The items are the first `count`
/// int64 of node rank 0's segment; their contents are not defined yet. Sets
/// `own_segment` everywhere and `base` in node rank 0, with no further MPI
/// call. Timed as the trace's "allocate" event.
SharedItems allocate_items(const ProcessGroup& group, const RunConfig& config);

/// Points `base` at node rank 0's segment (MPI_Win_shared_query, rank 0).
/// Local; takes no lock and reads no item.
void query_items_base(SharedItems* items);

}  // namespace kestrel
