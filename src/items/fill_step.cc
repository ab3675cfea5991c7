// SPDX-License-Identifier: BSD-3-Clause
#include "items/fill_step.h"

#include <ctime>

#include "items/items_checksum.h"
#include "items/page_reserve.h"
#include "platform/memory_order.h"
#include "platform/mpi_platform.h"
#include "run/fatal_stop.h"
#include "trace/fault_hook.h"
#include "trace/trace.h"

namespace kestrel {

std::uint32_t fill_generator_seed(const ProcessGroup& group) {
  std::int64_t seed = 0;
  if (group.node_rank == 0) {
    std::int64_t clock_seconds = static_cast<std::int64_t>(std::time(nullptr));
    seed = generator_seed(group.world_rank, group.world_size, group.processor_name_length,
                          clock_seconds);
  }
  // Node rank 0's seed, for every writer of the group.
  return static_cast<std::uint32_t>(platform::broadcast_int64(seed, 0, group.node_comm));
}

bool fill_items(const SharedItems& items, const RunConfig& config, FillRange range,
                std::uint32_t seed) {
  PageReservationResult reserved =
      reserve_pages_for_writing(items.base + range.begin, 8 * (range.end - range.begin));
  if (reserved.outcome == PageReservation::kFailed) {
    fatal_stop(kNoSharedMemoryMessage);
    return false;
  }
  write_test_items_range(items.base, items.count, range.begin, range.end, config, seed);
  return true;
}

bool publish_items(SharedItems* items, const RunConfig& config, const ProcessGroup& group) {
  TraceScope timed(TraceKind::fill);
  fault_hook(FaultPoint::fill);
  const FillRange range = fill_range(items->count, group.node_rank, group.node_size);
  timed.event.chunk_begin = range.begin;
  timed.event.chunk_end = range.end;
  // Every writer reaches the items through node rank 0's segment.
  query_items_base(items);
  // Every process touches every page of the items (its checks read them
  // all), so tearing its mapping down at MPI_Finalize or exit visits each
  // page; without recency kept that costs a fifth as much. Only advice: a
  // refusal changes nothing.
  advise_pages_without_recency(items->base, 8 * items->count);
  const std::uint32_t seed = fill_generator_seed(group);
  trace_note_generator_seed(seed);
  if (!fill_items(*items, config, range, seed)) return false;
  // This writer's stores before the barrier that hands them to the passes.
  platform::win_sync_nocheck(items->window);
  // Fill barrier: the items are complete for the node group once it returns.
  trace_timed(TraceKind::fill_barrier, platform::barrier, group.node_comm);
  return true;
}

void checksum_items_for_trace(const SharedItems& items, const ProcessGroup& group) {
  if (!trace_on()) return;
  TraceScope timed(TraceKind::checksum);
  if (group.node_rank == 0) {
    const std::uint64_t checksum = platform::win_sync_around_nocheck(
        items.window, [&] { return items_checksum(items.base, items.count); });
    trace_note_items_checksum(checksum);
  }
  // The first pass may change the items only once node rank 0 has read them.
  platform::barrier(group.node_comm);
}

}  // namespace kestrel
