#include "items/random_source.h"

namespace kestrel {

void reseed_random(RandomSource* source, std::uint32_t seed) { source->state = seed; }

std::int32_t next_random(RandomSource* source) {
  source->state = source->state * 214013u + 2531011u;
  return static_cast<std::int32_t>((source->state >> 16) & 0x7FFFu);
}

}  // namespace kestrel
