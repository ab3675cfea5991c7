// The fill step: node rank 0 of each node group writes the test data into its
// group's shared window and a barrier publishes it to the node group. On one
// machine the node group is the world and its node rank 0 is world rank 0.
#pragma once

#include "driver/process_group.h"
#include "driver/run_config.h"
#include "items/shared_items.h"

namespace kestrel {

/// The fatal message when the items' pages cannot all be backed before the
/// fill: the shared memory ran out.
inline constexpr char kNoSharedMemoryMessage[] = "Not enough shared memory for the items...\n";

/// The filler's fill, run by node rank 0 of each node group: reads the
/// calendar clock once, forms the generator seed from the filler's own world
/// rank (0 on one machine, so the seed is processor_name_length + clock) and
/// writes all items through `base`, which allocate_items set to its own
/// segment, the start of its group's items (asserted).
void fill_items(const SharedItems& items, const RunConfig& config, const ProcessGroup& group);

/// Backs every page of the items before the fill writes them, so that shared
/// memory that ran out since the window was made is found here, not by a
/// SIGBUS in the middle of the fill. On failure calls fatal_stop with
/// kNoSharedMemoryMessage and returns false, should that return. A kernel
/// without the means (before Linux 5.14) leaves the pages to the fill.
bool reserve_item_pages(const SharedItems& items);

/// The fill step, once in every process of the node group: node rank 0
/// reserves its group's items' pages and fills them, then all meet at a
/// barrier on node_comm, after which the items are complete for everyone in
/// the group. Every node group of a job spread over several machines so
/// sorts data of its own. Returns false only after a fatal stop that
/// returned; main then returns at once. Timed as the trace's "fill" event,
/// the barrier inside it as its own.
bool publish_items(const SharedItems& items, const RunConfig& config, const ProcessGroup& group);

}  // namespace kestrel
