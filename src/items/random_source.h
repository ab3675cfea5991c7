// The test data's pseudo-random generator: a linear congruential generator
// with 15-bit results, fixed here so that runs are reproducible anywhere.
#pragma once

#include <cstdint>

namespace kestrel {

struct RandomSource {
  std::uint32_t state = 1;
};

/// Sets the generator's whole state to `seed`.
void reseed_random(RandomSource* source, std::uint32_t seed);

/// state = state * 214013 + 2531011 (mod 2^32); returns bits 16 to 30 of the
/// new state, a value in 0 to 32767.
std::int32_t next_random(RandomSource* source);

}  // namespace kestrel
