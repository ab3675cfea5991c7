#include "items/fill_step.h"

#include <cassert>
#include <ctime>

#include "driver/fatal_stop.h"
#include "items/page_reserve.h"
#include "items/test_data.h"
#include "platform/memory_order.h"
#include "platform/mpi_platform.h"
#include "trace/trace.h"

namespace kestrel {

void fill_items(const SharedItems& items, const RunConfig& config, const ProcessGroup& group) {
  // The filler writes its own segment, where the items are.
  assert(group.node_rank == 0 && items.base != nullptr && items.base == items.own_segment);
  std::int64_t clock_seconds = static_cast<std::int64_t>(std::time(nullptr));
  write_test_items(items.base, items.count, config,
                   generator_seed(group.world_rank, group.world_size, group.processor_name_length,
                                  clock_seconds));
}

bool reserve_item_pages(const SharedItems& items) {
  PageReservationResult reserved = reserve_pages_for_writing(items.base, 8 * items.count);
  if (reserved.outcome != PageReservation::kFailed) return true;
  fatal_stop(kNoSharedMemoryMessage);
  return false;
}

bool publish_items(const SharedItems& items, const RunConfig& config, const ProcessGroup& group) {
  TraceScope timed(TraceKind::fill);
  // Node rank 0 owns the segment that holds the items, and every node group
  // has one, so no group sorts a window that nobody wrote.
  if (group.node_rank == 0) {
    if (!reserve_item_pages(items)) return false;
    fill_items(items, config, group);
    // The fill's stores before the barrier that hands them to the passes.
    platform::win_sync_nocheck(items.window);
  }
  // Fill barrier: the items are complete for the node group once it returns.
  trace_timed(TraceBarrier::fill, platform::barrier, group.node_comm);
  return true;
}

}  // namespace kestrel
