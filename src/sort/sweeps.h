// The cooperative sort: one locked pass per process and sweep, then a check.
#pragma once

#include <cstdint>

#include "driver/process_group.h"
#include "items/shared_items.h"
#include "sort/chunk.h"

namespace kestrel {

/// The node rank whose window lock every pass takes exclusively. The items
/// live at node rank 0, which the memory-order epochs lock shared, so the two
/// never meet.
inline constexpr int kLockRank = 1;

/// One process's pass: takes the exclusive lock on node rank 1, runs the
/// selection over its chunk (nothing for an empty chunk) and releases the
/// lock. Requires `base` from this sweep's query_items_base.
void selection_pass(const SharedItems& items, const ProcessGroup& group);

/// True when the items are non-decreasing. Reads only, takes no lock.
bool items_sorted(const SharedItems& items);

/// Repeats sweeps (query, pass, barrier, check, and the agreement barrier
/// after an unsorted verdict) until the check finds the items sorted. Every
/// process of the node group calls it once, after publish_items. Before the
/// first sweep it reserves the pass's workspace and the trace's room for
/// sweep_bound() sweeps. Returns the number of sweeps made, at most
/// sweep_bound(); prints nothing.
std::int64_t run_sweeps(SharedItems* items, const ProcessGroup& group);

}  // namespace kestrel
