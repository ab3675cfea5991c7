// The fill step: world rank 0 writes the test data into the shared window
// and a barrier publishes it to the node group.
#pragma once

#include "driver/process_group.h"
#include "driver/run_config.h"
#include "items/shared_items.h"

namespace kestrel {

/// The fatal message when the items' pages cannot all be backed before the
/// fill: the shared memory ran out.
inline constexpr char kNoSharedMemoryMessage[] = "Not enough shared memory for the items...\n";

/// World rank 0's fill: reads the calendar clock once, forms the generator
/// seed and writes all items through the `base` that allocate_items returned.
void fill_items(const SharedItems& items, const RunConfig& config, const ProcessGroup& group);

/// Backs every page of the items before the fill writes them, so that shared
/// memory that ran out since the window was made is found here, not by a
/// SIGBUS in the middle of the fill. On failure calls fatal_stop with
/// kNoSharedMemoryMessage and returns false, should that return. A kernel
/// without the means (before Linux 5.14) leaves the pages to the fill.
bool reserve_item_pages(const SharedItems& items);

/// The fill step, once in every process of the node group: world rank 0
/// reserves the items' pages and fills, then all meet at a barrier on
/// node_comm, after which the items are complete for everyone. Returns false
/// only after a fatal stop that returned; main then returns at once.
bool publish_items(const SharedItems& items, const RunConfig& config, const ProcessGroup& group);

}  // namespace kestrel
