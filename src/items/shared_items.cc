// SPDX-License-Identifier: BSD-3-Clause
#include "items/shared_items.h"

#include "items/shared_memory_fault.h"
#include "trace/trace.h"

namespace kestrel {

std::int64_t segment_bytes(std::int32_t world_size, std::int64_t count) {
  return static_cast<std::int64_t>(world_size) * 8 * count;
}

SharedItems allocate_items(const ProcessGroup& group, const RunConfig& config) {
  TraceScope timed(TraceKind::allocate);
  SharedItems items;
  platform::win_allocate_shared(segment_bytes(group.world_size, config.number_of_items), 8,
                                group.node_comm, &items.own_segment, &items.window);
  // Node rank 0's own segment is the items' segment: node rank 0 needs no
  // query to find them.
  items.count = config.number_of_items;
  if (group.node_rank == 0) {
    items.base = items.own_segment;
    note_items_memory(items.base, 8 * items.count);
  }
  return items;
}

void query_items_base(SharedItems* items) {
  items->base = platform::win_shared_query(items->window, 0);
  note_items_memory(items->base, 8 * items->count);
}

}  // namespace kestrel
