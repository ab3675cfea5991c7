// SPDX-License-Identifier: BSD-3-Clause
// The test data's pseudo-random generator: a linear congruential generator
// with 15-bit results, fixed here so that runs are reproducible anywhere.
#pragma once

#include <cstdint>

namespace kestrel {

struct RandomSource {
  std::uint32_t state = 1;
};

inline constexpr std::uint32_t kRandomMultiplier = 214013u;
inline constexpr std::uint32_t kRandomIncrement = 2531011u;

/// Sets the generator's whole state to `seed`.
void reseed_random(RandomSource* source, std::uint32_t seed);

/// The value a draw returns for the generator's new `state`: bits 16 to 30,
/// a value in 0 to 32767.
inline std::int32_t random_value_of(std::uint32_t state) {
  return static_cast<std::int32_t>((state >> 16) & 0x7FFFu);
}

/// state = state * 214013 + 2531011 (mod 2^32); returns random_value_of the
/// new state, a value in 0 to 32767.
std::int32_t next_random(RandomSource* source);

/// Several draws' worth of the generator's step at once: the state after
/// them is state * multiplier + increment (mod 2^32).
struct RandomStep {
  std::uint32_t multiplier;
  std::uint32_t increment;
};

/// The step of `steps` draws, in O(log steps) multiplications; steps 0 is
/// the identity {1, 0}.
RandomStep random_step_of(std::uint64_t steps);

/// Advances the generator by `steps` draws at once: afterwards its state is
/// the one `steps` calls of next_random would have left.
void skip_random(RandomSource* source, std::uint64_t steps);

}  // namespace kestrel
