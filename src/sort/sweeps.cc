#include "sort/sweeps.h"

#include "driver/trace.h"
#include "platform/mpi_platform.h"
#include "sort/chunk.h"
#include "sort/pass_plan.h"

namespace kestrel {

// Every pass locks this node rank; the items live at node rank 0.
constexpr int kLockRank = 1;

void selection_pass(const SharedItems& items, const ProcessGroup& group, const PassPlan& plan) {
  ChunkBounds chunk = chunk_bounds(items.count, group.node_rank, group.node_size);
  // The lock is taken even for an empty chunk: it is what serialises passes.
  std::int64_t wait = trace_now();
  platform::win_lock_exclusive(kLockRank, items.window);
  std::int64_t hold = trace_now();
  trace_span(TraceKind::lock_wait, wait, hold);
  std::int64_t pass = trace_now();
  if (chunk.chunk_begin < chunk.chunk_end) {
    // Into the pass: the barrier before this sweep (the fill step's or the
    // agreement barrier) orders this holder after the fill or the last checks,
    // and the lock after the previous holder; this MPI_Win_sync orders the
    // pass's loads and stores after the stores and loads that each of those
    // ended with its own MPI_Win_sync.
    platform::win_sync(items.window);
    select_chunk(plan, items.base, items.count, chunk.chunk_begin, chunk.chunk_end);
    // Out of the pass: orders this pass's loads and stores before the unlock
    // and so before the next holder's MPI_Win_sync after its lock, and before
    // the pass barrier and so before the checks' MPI_Win_sync after it. An
    // empty chunk touches no item and needs neither sync.
    platform::win_sync(items.window);
  }
  trace_pass(pass, chunk.chunk_begin, chunk.chunk_end);
  // The hold ends as the unlock is called, so holds of different processes
  // cannot overlap in time.
  trace_phase(TraceKind::lock_hold, hold);
  platform::win_unlock(kLockRank, items.window);
}

bool items_sorted(const SharedItems& items, const PassPlan& plan) {
  return items_in_order(plan, items.base, items.count);
}

std::int64_t run_sweeps(SharedItems* items, const ProcessGroup& group) {
  // The plan, once, before the first sweep: the method, the CPU's search and
  // check, and the pass's workspace (without it the pass runs the blocked
  // method instead).
  ChunkBounds chunk = chunk_bounds(items->count, group.node_rank, group.node_size);
  const PassPlan plan = plan_pass(items->count, chunk.chunk_begin, chunk.chunk_end);
  return run_sweeps_with(items, group, plan);
}

std::int64_t run_sweeps_with(SharedItems* items, const ProcessGroup& group, const PassPlan& plan) {
  for (std::int64_t sweeps = 1;; ++sweeps) {
    trace_sweep(sweeps);
    query_items_base(items);
    selection_pass(*items, group, plan);

    // Pass barrier: every pass of this sweep is over once it returns.
    std::int64_t phase = trace_now();
    platform::barrier(group.node_comm);
    trace_barrier(phase, TraceBarrier::pass);

    // Pass to check: each pass's MPI_Win_sync before its unlock, the pass
    // barrier, then this MPI_Win_sync order every pass's stores before the
    // check's loads. The shared NOCHECK epoch costs nothing; it is there
    // because MPI_Win_sync is valid only inside an epoch.
    phase = trace_now();
    platform::win_lock_shared_nocheck(0, items->window);
    platform::win_sync(items->window);
    bool sorted = items_sorted(*items, plan);
    // Check to next pass: this MPI_Win_sync orders the check's loads before
    // the agreement barrier, and each next pass's MPI_Win_sync after its lock
    // orders its stores after that barrier, so no check reads a next pass's
    // store. The unlock completes one-sided operations only, and the check
    // issues none.
    platform::win_sync(items->window);
    platform::win_unlock(0, items->window);
    trace_check(phase, sorted);
    if (sorted) return sweeps;

    // Agreement barrier: no process starts the next pass before every check
    // is over.
    phase = trace_now();
    platform::barrier(group.node_comm);
    trace_barrier(phase, TraceBarrier::agreement);
  }
}

}  // namespace kestrel
