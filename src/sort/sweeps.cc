// SPDX-License-Identifier: BSD-3-Clause
#include "sort/sweeps.h"

#include "platform/memory_order.h"
#include "platform/mpi_platform.h"
#include "sort/chunk.h"
#include "sort/pass_plan.h"
#include "trace/fault_hook.h"
#include "trace/trace.h"

namespace kestrel {

void selection_pass(const SharedItems& items, const ProcessGroup& group, const PassPlan& plan) {
  ChunkBounds chunk = chunk_bounds(items.count, group.node_rank, group.node_size);
  // The lock is taken even for an empty chunk: it is what serialises passes.
  TraceHold hold = trace_lock(platform::win_lock_exclusive, kLockRank, items.window);
  // The pass after the fill, the last checks and the previous holder, before
  // the next holder and the checks; an empty chunk touches no item.
  if (chunk.chunk_begin < chunk.chunk_end) {
    platform::win_sync_around(items.window, [&] {
      select_chunk(plan, items.base, items.count, chunk.chunk_begin, chunk.chunk_end);
      fault_hook(FaultPoint::pass, items.base, 8 * items.count);
    });
  }
  trace_pass(hold, chunk.chunk_begin, chunk.chunk_end);
  trace_unlock(hold, platform::win_unlock, kLockRank, items.window);
}

bool items_sorted(const SharedItems& items, const PassPlan& plan) {
  return items_in_order(plan, items.base, items.count);
}

namespace {

// A sweep's check: after every pass of the sweep, before every pass of the
// next.
bool check_sweep(const SharedItems& items, const PassPlan& plan) {
  return platform::win_sync_around_nocheck(items.window, [&] { return items_sorted(items, plan); });
}

}  // namespace

std::int64_t run_sweeps(SharedItems* items, const ProcessGroup& group) {
  // The plan, once, before the first sweep: the method, the CPU's search and
  // check, and the pass's workspace (without it the pass runs the blocked
  // method instead).
  ChunkBounds chunk = chunk_bounds(items->count, group.node_rank, group.node_size);
  const PassPlan plan = plan_pass(items->count, chunk.chunk_begin, chunk.chunk_end);
  return run_sweeps_with(items, group, plan);
}

std::int64_t run_sweeps_with(SharedItems* items, const ProcessGroup& group, const PassPlan& plan) {
  const std::int64_t bound = sweep_bound(items->count, group.node_size);
  // The trace's room for every sweep, so that recording allocates nothing in
  // them.
  trace_reserve_sweeps(bound);
  for (std::int64_t sweeps = 1; sweeps <= bound; ++sweeps) {
    trace_sweep(sweeps);
    if (sweeps == 1) fault_hook(FaultPoint::sweeps);
    query_items_base(items);
    selection_pass(*items, group, plan);

    // Pass barrier: every pass of this sweep is over once it returns.
    trace_timed(TraceKind::pass_barrier, platform::barrier, group.node_comm);

    // Check: every process reads the whole array after the sweep's passes.
    if (sweeps == 1) fault_hook(FaultPoint::check, items->base, 8 * items->count);
    bool sorted = trace_check(check_sweep, *items, plan);
    if (sorted) return sweeps;
    // Exact passes have sorted the items by now; the caller stops the run,
    // and every process of the group is here in the same sweep.
    if (sweeps == bound) break;

    // Agreement barrier: no process starts the next pass before every check
    // is over.
    trace_timed(TraceKind::agreement_barrier, platform::barrier, group.node_comm);
  }
  return 0;
}

}  // namespace kestrel
