#include "sort/sweeps.h"

#include "platform/mpi_platform.h"
#include "sort/bucket_pass.h"
#include "sort/chunk.h"
#include "sort/order_check.h"
#include "sort/pass_kernel.h"

namespace kestrel {

// Every pass locks this node rank; the items live at node rank 0.
constexpr int kLockRank = 1;

std::int64_t sweep_bound(std::int64_t count, std::int32_t node_size) {
  if (count > node_size) return node_size;
  return count > 2 ? count - 1 : 1;
}

void selection_pass(const SharedItems& items, const ProcessGroup& group) {
  ChunkBounds chunk = chunk_bounds(items.count, group.node_rank, group.node_size);
  // The lock is taken even for an empty chunk: it is what serialises passes.
  platform::win_lock_exclusive(kLockRank, items.window);
  if (chunk.chunk_begin < chunk.chunk_end) {
    // Pass to pass: the lock orders the holders, MPI_Win_sync inside the epoch
    // orders memory; this one acquires what the fill, the previous holder and
    // earlier checks did, the one before the unlock releases this pass's stores.
    platform::win_sync(items.window);
    select_chunk(items.base, items.count, chunk.chunk_begin, chunk.chunk_end);
    platform::win_sync(items.window);
  }
  platform::win_unlock(kLockRank, items.window);
}

bool items_sorted(const SharedItems& items) { return items_in_order(items.base, items.count); }

std::int64_t run_sweeps(SharedItems* items, const ProcessGroup& group) {
  // The pass's workspace, once, before the first sweep; without it the pass
  // runs the blocked method instead.
  ChunkBounds chunk = chunk_bounds(items->count, group.node_rank, group.node_size);
  reserve_bucket_workspace(items->count, chunk.chunk_begin, chunk.chunk_end);
  for (std::int64_t sweeps = 1;; ++sweeps) {
    query_items_base(items);
    selection_pass(*items, group);

    // Pass barrier: every pass of this sweep is over once it returns.
    platform::barrier(group.node_comm);

    // Pass to check: the passes released their stores with MPI_Win_sync before
    // the barrier; the check acquires them with its own, inside a no-cost
    // shared epoch, and the unlock ends its loads before the agreement barrier.
    platform::win_lock_shared_nocheck(0, items->window);
    platform::win_sync(items->window);
    bool sorted = items_sorted(*items);
    platform::win_unlock(0, items->window);
    if (sorted) return sweeps;

    // Agreement barrier: no process starts the next pass before every check
    // is over; the next pass acquires after its lock, as above.
    platform::barrier(group.node_comm);
  }
}

}  // namespace kestrel
