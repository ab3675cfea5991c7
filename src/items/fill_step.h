// SPDX-License-Identifier: BSD-3-Clause
// The fill step: the processes of each node group write the test data into
// their group's shared window together, each its own range, and a barrier
// publishes it to the node group. The array is the one node rank 0 alone
// would write in ascending order: the same generator seed, values and
// positions.
#pragma once

#include <cstdint>

#include "items/shared_items.h"
#include "items/shared_memory_fault.h"
#include "items/test_data.h"
#include "run/process_group.h"
#include "run/run_config.h"

namespace kestrel {

/// The generator seed of the node group's fill. Node rank 0 reads the
/// calendar clock once and forms the seed from its own world rank, the world
/// size and its processor name's length (on one machine world rank 0, so
/// the seed is processor_name_length + clock); one broadcast over node_comm
/// hands it to every process of the group. Collective over node_comm.
std::uint32_t fill_generator_seed(const ProcessGroup& group);

/// One writer's share of the fill: backs every page of the items in `range`
/// and writes them, as the whole fill writes them for `seed`, through
/// `base`, node rank 0's segment. A failed backing (the shared memory ran out
/// since the window was made) is found there, not by a SIGBUS in the middle
/// of the fill: fatal_stop with kNoSharedMemoryMessage, and false should that
/// return. A kernel without the means (before Linux 5.14) leaves the pages
/// to the stores.
bool fill_items(const SharedItems& items, const RunConfig& config, FillRange range,
                std::uint32_t seed);

/// The fill step, once in every process of the node group: points `base` at
/// node rank 0's segment, advises this process's mapping of the items to
/// keep no recency (advise_pages_without_recency), takes the group's generator seed, fills its own
/// range (fill_range of its node rank among node_size writers), then meets the others at a barrier
/// on node_comm, after which the items are complete for everyone in the group. Every node group of
/// a job spread over several machines so sorts data of its own. Returns false only after a fatal
/// stop that returned; main then returns at once. Timed as the trace's "fill" event with the
/// writer's range, the barrier inside it as its own; the trace notes the seed.
bool publish_items(SharedItems* items, const RunConfig& config, const ProcessGroup& group);

/// With the trace on, once in every process of the node group after
/// publish_items, before the sweeps: node rank 0 reads the items as filled,
/// in an epoch of its own (memory_order.h), and notes their items_checksum;
/// then a barrier on node_comm keeps every pass from the items until it has.
/// Timed as the trace's "checksum" event. Off, it does nothing and makes no
/// MPI call.
void checksum_items_for_trace(const SharedItems& items, const ProcessGroup& group);

}  // namespace kestrel
