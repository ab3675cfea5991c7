// The fill step: node rank 0 of each node group writes the test data into its
// group's shared window and a barrier publishes it to the node group. On one
// machine the node group is the world and its node rank 0 is world rank 0.
#pragma once

#include "driver/process_group.h"
#include "driver/run_config.h"
#include "items/shared_items.h"

namespace kestrel {

/// The filler's fill, run by node rank 0 of each node group: reads the
/// calendar clock once, forms the generator seed from the filler's own world
/// rank (0 on one machine, so the seed is processor_name_length + clock) and
/// writes all items through the `base` that allocate_items returned, which in
/// node rank 0 is the start of its group's items.
void fill_items(const SharedItems& items, const RunConfig& config, const ProcessGroup& group);

/// The fill step, once in every process of the node group: node rank 0 fills
/// its group's window, then all meet at a barrier on node_comm, after which
/// the items are complete for everyone in the group. Every node group of a
/// job spread over several machines so sorts data of its own.
void publish_items(const SharedItems& items, const RunConfig& config, const ProcessGroup& group);

}  // namespace kestrel
