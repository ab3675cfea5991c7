// SPDX-License-Identifier: BSD-3-Clause
#include "items/random_source.h"

namespace kestrel {

void reseed_random(RandomSource* source, std::uint32_t seed) { source->state = seed; }

std::int32_t next_random(RandomSource* source) {
  source->state = source->state * kRandomMultiplier + kRandomIncrement;
  return random_value_of(source->state);
}

RandomStep random_step_of(std::uint64_t steps) {
  // The composition of `steps` single steps, by squaring: x -> a x + c twice
  // is x -> a^2 x + (a + 1) c. All arithmetic wraps at 32 bits.
  RandomStep total{1, 0};
  RandomStep power{kRandomMultiplier, kRandomIncrement};
  for (; steps != 0; steps >>= 1) {
    if ((steps & 1) != 0) {
      total = {total.multiplier * power.multiplier,
               total.increment * power.multiplier + power.increment};
    }
    power = {power.multiplier * power.multiplier, (power.multiplier + 1) * power.increment};
  }
  return total;
}

void skip_random(RandomSource* source, std::uint64_t steps) {
  RandomStep step = random_step_of(steps);
  source->state = source->state * step.multiplier + step.increment;
}

}  // namespace kestrel
