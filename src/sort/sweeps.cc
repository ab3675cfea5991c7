#include "sort/sweeps.h"

#include "platform/mpi_platform.h"
#include "sort/bucket_pass.h"
#include "sort/chunk.h"
#include "sort/order_check.h"
#include "sort/pass_kernel.h"
#include "trace/trace.h"

namespace kestrel {

// Every pass locks this node rank; the items live at node rank 0.
constexpr int kLockRank = 1;

void selection_pass(const SharedItems& items, const ProcessGroup& group) {
  ChunkBounds chunk = chunk_bounds(items.count, group.node_rank, group.node_size);
  // The lock is taken even for an empty chunk: it is what serialises passes.
  TraceHold hold = trace_lock(platform::win_lock_exclusive, kLockRank, items.window);
  if (chunk.chunk_begin < chunk.chunk_end) {
    // Into the pass: the barrier before this sweep (the fill step's or the
    // agreement barrier) orders this holder after the fill or the last checks,
    // and the lock after the previous holder; this MPI_Win_sync orders the
    // pass's loads and stores after the stores and loads that each of those
    // ended with its own MPI_Win_sync.
    platform::win_sync(items.window);
    select_chunk(items.base, items.count, chunk.chunk_begin, chunk.chunk_end);
    // Out of the pass: orders this pass's loads and stores before the unlock
    // and so before the next holder's MPI_Win_sync after its lock, and before
    // the pass barrier and so before the checks' MPI_Win_sync after it. An
    // empty chunk touches no item and needs neither sync.
    platform::win_sync(items.window);
  }
  trace_pass(hold, chunk.chunk_begin, chunk.chunk_end);
  trace_unlock(hold, platform::win_unlock, kLockRank, items.window);
}

bool items_sorted(const SharedItems& items) { return items_in_order(items.base, items.count); }

namespace {

// The check of a sweep, between its memory barriers.
bool check_sweep(const SharedItems& items) {
  // Pass to check: each pass's MPI_Win_sync before its unlock, the pass
  // barrier, then this MPI_Win_sync order every pass's stores before the
  // check's loads. The shared NOCHECK epoch costs nothing; it is there
  // because MPI_Win_sync is valid only inside an epoch.
  platform::win_lock_shared_nocheck(0, items.window);
  platform::win_sync(items.window);
  bool sorted = items_sorted(items);
  // Check to next pass: this MPI_Win_sync orders the check's loads before
  // the agreement barrier, and each next pass's MPI_Win_sync after its lock
  // orders its stores after that barrier, so no check reads a next pass's
  // store. The unlock completes one-sided operations only, and the check
  // issues none.
  platform::win_sync(items.window);
  platform::win_unlock(0, items.window);
  return sorted;
}

}  // namespace

std::int64_t run_sweeps(SharedItems* items, const ProcessGroup& group) {
  // The pass's workspace, once, before the first sweep; without it the pass
  // runs the blocked method instead.
  ChunkBounds chunk = chunk_bounds(items->count, group.node_rank, group.node_size);
  reserve_bucket_workspace(items->count, chunk.chunk_begin, chunk.chunk_end);
  // The trace's room for every sweep, so that recording allocates nothing in
  // them.
  trace_reserve_sweeps(sweep_bound(items->count, group.node_size));
  for (std::int64_t sweeps = 1;; ++sweeps) {
    trace_sweep(sweeps);
    query_items_base(items);
    selection_pass(*items, group);

    // Pass barrier: every pass of this sweep is over once it returns.
    trace_timed(TraceBarrier::pass, platform::barrier, group.node_comm);

    bool sorted = trace_check(check_sweep, *items);
    if (sorted) return sweeps;

    // Agreement barrier: no process starts the next pass before every check
    // is over.
    trace_timed(TraceBarrier::agreement, platform::barrier, group.node_comm);
  }
}

}  // namespace kestrel
