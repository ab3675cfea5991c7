// Whether every process of a job holds the same few words, decided by one
// bitwise AND over all processes. Pure, so that the rule can be tested
// without mpiexec; the reduction itself is platform::allreduce_band_world.
#pragma once

#include <cstdint>
#include <span>

namespace kestrel {

/// Writes `words` to the first half of `operand` and their complements to the
/// second half; `operand` holds twice as many words. After a bitwise AND of
/// every process's operand, a bit of the first half is 1 where all processes
/// had 1 and a bit of the second half is 1 where all had 0.
void agreement_operand(std::span<const std::uint64_t> words, std::span<std::uint64_t> operand);

/// True when `reduced`, the bitwise AND of every process's agreement_operand,
/// shows that each bit was 1 everywhere or 0 everywhere: all processes held
/// the same words.
[[nodiscard]] bool agreement_reached(std::span<const std::uint64_t> reduced);

}  // namespace kestrel
