// SPDX-License-Identifier: BSD-3-Clause
#include "driver/agreement.h"

#include <cassert>
#include <cstddef>

namespace kestrel {

void agreement_operand(std::span<const std::uint64_t> words, std::span<std::uint64_t> operand) {
  assert(operand.size() == 2 * words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    operand[i] = words[i];
    operand[words.size() + i] = ~words[i];
  }
}

bool agreement_reached(std::span<const std::uint64_t> reduced) {
  assert(reduced.size() % 2 == 0);
  std::size_t half = reduced.size() / 2;
  for (std::size_t i = 0; i < half; ++i) {
    // A bit that some process had as 1 and another as 0 is 0 in both halves.
    if ((reduced[i] | reduced[half + i]) != ~std::uint64_t{0}) return false;
  }
  return true;
}

std::array<std::uint64_t, kConfigAgreementWords> config_agreement_words(
    bool opened, const ParsedRunConfig& parsed) {
  std::array<std::uint64_t, kConfigAgreementWords> words{};
  words[0] = opened ? 1 : 0;
  std::array<std::uint64_t, kRunConfigWords> values = run_config_words(parsed);
  for (int i = 0; i < kRunConfigWords; ++i) words[1 + i] = values[i];
  return words;
}

ConfigVerdict config_verdict(std::span<const std::uint64_t> reduced) {
  assert(reduced.size() == 2 * kConfigAgreementWords);
  // The AND of the open flags keeps its 1 only where every process opened.
  if ((reduced[0] & 1) == 0) return ConfigVerdict::some_could_not_open;
  return agreement_reached(reduced) ? ConfigVerdict::same_values : ConfigVerdict::values_differ;
}

}  // namespace kestrel
