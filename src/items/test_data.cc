#include "items/test_data.h"

#include <ctime>

#include "items/random_source.h"
#include "platform/mpi_platform.h"

namespace kestrel {

std::uint32_t generator_seed(std::int32_t world_rank, std::int32_t world_size,
                             std::int32_t processor_name_length, std::int64_t clock_seconds) {
  // Unsigned arithmetic wraps at 32 bits, as the seed is defined.
  return static_cast<std::uint32_t>(world_rank) * static_cast<std::uint32_t>(world_size) +
         static_cast<std::uint32_t>(processor_name_length) +
         static_cast<std::uint32_t>(static_cast<std::uint64_t>(clock_seconds));
}

void write_test_items(std::int64_t* items, std::int64_t count, const RunConfig& config,
                      std::uint32_t seed) {
  RandomSource source;
  reseed_random(&source, seed);
  if (config.randomize == 1) {
    for (std::int64_t i = 0; i < count; ++i) {
      std::int64_t draw = next_random(&source);
      items[i] = draw % config.seed + 1;
    }
  } else {
    for (std::int64_t i = 0; i < count; ++i) items[i] = count - 1 - i;
  }
}

void fill_items(const SharedItems& items, const RunConfig& config, const ProcessGroup& group) {
  std::int64_t clock_seconds = static_cast<std::int64_t>(std::time(nullptr));
  write_test_items(items.base, items.count, config,
                   generator_seed(group.world_rank, group.world_size, group.processor_name_length,
                                  clock_seconds));
}

void publish_items(const SharedItems& items, const RunConfig& config, const ProcessGroup& group) {
  if (group.world_rank == 0) {
    fill_items(items, config, group);
    // Fill to first pass: a barrier orders processes, not memory, so the fill's
    // stores are released by MPI_Win_sync (inside a no-cost epoch) before it;
    // every reader acquires with its own MPI_Win_sync after its next lock.
    platform::win_lock_shared_nocheck(0, items.window);
    platform::win_sync(items.window);
    platform::win_unlock(0, items.window);
  }
  platform::barrier(group.node_comm);
}

}  // namespace kestrel
