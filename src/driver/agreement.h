// SPDX-License-Identifier: BSD-3-Clause
// Whether every process of a job holds the same few words, decided by one
// bitwise AND over all processes, and what the configuration's agreement
// concludes from it. Pure, so that the rules can be tested without mpiexec;
// the reduction itself is platform::allreduce_band_world.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "run/run_config.h"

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

/// How many words config_agreement_words() gives.
inline constexpr int kConfigAgreementWords = 1 + kRunConfigWords;

/// One process's words for the configuration's agreement: 1 when its open of
/// the file succeeded and 0 when not, then run_config_words(parsed).
std::array<std::uint64_t, kConfigAgreementWords> config_agreement_words(
    bool opened, const ParsedRunConfig& parsed);

/// What the processes concluded together about the configuration.
enum class ConfigVerdict : std::uint8_t {
  /// Every process opened the file and parsed the same values.
  same_values,
  /// Some process could not open the file; what the others read is moot.
  some_could_not_open,
  /// Every process opened the file, but they parsed different values.
  values_differ,
};

/// The verdict from `reduced`, the bitwise AND of every process's
/// agreement_operand(config_agreement_words(...)).
[[nodiscard]] ConfigVerdict config_verdict(std::span<const std::uint64_t> reduced);

}  // namespace kestrel
