// The fill step: world rank 0 writes the test data into the shared window
// and a barrier publishes it to the node group.
#pragma once

#include "driver/process_group.h"
#include "driver/run_config.h"
#include "items/shared_items.h"

namespace kestrel {

/// World rank 0's fill: reads the calendar clock once, forms the generator
/// seed and writes all items through the `base` that allocate_items returned.
void fill_items(const SharedItems& items, const RunConfig& config, const ProcessGroup& group);

/// The fill step, once in every process of the node group: world rank 0
/// fills, then all meet at a barrier on node_comm, after which the items are
/// complete for everyone.
void publish_items(const SharedItems& items, const RunConfig& config, const ProcessGroup& group);

}  // namespace kestrel
