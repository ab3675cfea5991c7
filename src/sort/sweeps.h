// SPDX-License-Identifier: BSD-3-Clause
// The cooperative sort: one locked pass per process and sweep, then a check.
#pragma once

#include <cstdint>

#include "items/shared_items.h"
#include "run/process_group.h"
#include "sort/chunk.h"
#include "sort/pass_plan.h"

namespace kestrel {

/// The node rank whose window lock every pass takes exclusively. The items
/// live at node rank 0, which the memory-order epochs lock shared, so the two
/// never meet.
inline constexpr int kLockRank = 1;

/// One process's pass: takes the exclusive lock on node rank 1, runs the
/// selection over its chunk by the plan (nothing for an empty chunk) and
/// releases the lock. Requires `base` from this sweep's query_items_base and
/// a plan made for this process's chunk of these items.
void selection_pass(const SharedItems& items, const ProcessGroup& group, const PassPlan& plan);

/// True when the items are non-decreasing, by the plan's check. Reads only,
/// takes no lock.
bool items_sorted(const SharedItems& items, const PassPlan& plan);

/// Repeats sweeps (query, pass, barrier, check, and the agreement barrier
/// after an unsorted verdict) until the check finds the items sorted, for at
/// most sweep_bound() sweeps. Every process of the node group calls it once,
/// after publish_items. Its one record is the plan of its passes and checks,
/// made before the first sweep (plan_pass for this process's chunk). Returns
/// the number of sweeps made, 1 to sweep_bound(), or 0 when the last sweep
/// the bound allows ends unsorted: a pass that is not exact. All verdicts of
/// a sweep agree, so every process of the group returns the same number, 0
/// included, and none waits at a barrier of the group then. Prints
/// nothing.
std::int64_t run_sweeps(SharedItems* items, const ProcessGroup& group);

/// run_sweeps with a plan the caller made for this process's chunk, so that
/// a benchmark times the whole sort by each path (plan_pass_path). Before the
/// first sweep it reserves the trace's room for sweep_bound() sweeps.
std::int64_t run_sweeps_with(SharedItems* items, const ProcessGroup& group, const PassPlan& plan);

}  // namespace kestrel
