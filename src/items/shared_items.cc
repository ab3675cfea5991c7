#include "items/shared_items.h"

#include "trace/trace.h"

namespace kestrel {

std::int64_t segment_bytes(std::int32_t world_size, std::int64_t count) {
  return static_cast<std::int64_t>(world_size) * 8 * count;
}

SharedItems allocate_items(const ProcessGroup& group, const RunConfig& config) {
  TraceScope timed(TraceKind::allocate);
  SharedItems items;
  platform::win_allocate_shared(segment_bytes(group.world_size, config.number_of_items), 8,
                                group.node_comm, &items.base, &items.window);
  items.count = config.number_of_items;
  return items;
}

void query_items_base(SharedItems* items) {
  items->base = platform::win_shared_query(items->window, 0);
}

}  // namespace kestrel
