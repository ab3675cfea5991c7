#include "items/test_data.h"

#include "items/random_source.h"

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

}  // namespace kestrel
