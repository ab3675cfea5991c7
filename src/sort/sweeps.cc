#include "sort/sweeps.h"

#include "driver/trace.h"
#include "platform/mpi_platform.h"
#include "sort/order_check.h"
#include "sort/pass_kernel.h"

namespace kestrel {

// Every pass locks this node rank; the items live at node rank 0.
constexpr int kLockRank = 1;

void selection_pass(const SharedItems& items, const ProcessGroup& group) {
  ChunkBounds chunk = chunk_bounds(items.count, group.node_rank, group.node_size);
  // The lock is taken even for an empty chunk: it is what serialises passes.
  std::int64_t wait = trace_now();
  platform::win_lock_exclusive(kLockRank, items.window);
  std::int64_t hold = trace_now();
  trace_span(TraceKind::lock_wait, wait, hold);
  std::int64_t pass = trace_now();
  if (chunk.chunk_begin < chunk.chunk_end) {
    // Pass to pass: the lock orders the holders, MPI_Win_sync inside the epoch
    // orders memory; this one acquires what the fill, the previous holder and
    // earlier checks did, the one before the unlock releases this pass's stores.
    platform::win_sync(items.window);
    select_chunk(items.base, items.count, chunk.chunk_begin, chunk.chunk_end);
    platform::win_sync(items.window);
  }
  trace_pass(pass, chunk.chunk_begin, chunk.chunk_end);
  // The hold ends as the unlock is called, so holds of different processes
  // cannot overlap in time.
  trace_phase(TraceKind::lock_hold, hold);
  platform::win_unlock(kLockRank, items.window);
}

bool items_sorted(const SharedItems& items) { return items_in_order(items.base, items.count); }

std::int64_t run_sweeps(SharedItems* items, const ProcessGroup& group) {
  for (std::int64_t sweeps = 1;; ++sweeps) {
    trace_sweep(sweeps);
    query_items_base(items);
    selection_pass(*items, group);

    // Pass barrier: every pass of this sweep is over once it returns.
    std::int64_t phase = trace_now();
    platform::barrier(group.node_comm);
    trace_barrier(phase, TraceBarrier::pass);

    // Pass to check: the passes released their stores with MPI_Win_sync before
    // the barrier; the check acquires them with its own, inside a no-cost
    // shared epoch, and the unlock ends its loads before the agreement barrier.
    phase = trace_now();
    platform::win_lock_shared_nocheck(0, items->window);
    platform::win_sync(items->window);
    bool sorted = items_sorted(*items);
    platform::win_unlock(0, items->window);
    trace_check(phase, sorted);
    if (sorted) return sweeps;

    // Agreement barrier: no process starts the next pass before every check
    // is over; the next pass acquires after its lock, as above.
    phase = trace_now();
    platform::barrier(group.node_comm);
    trace_barrier(phase, TraceBarrier::agreement);
  }
}

}  // namespace kestrel
