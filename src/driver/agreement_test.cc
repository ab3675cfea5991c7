// SPDX-License-Identifier: BSD-3-Clause
#include "driver/agreement.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel {
namespace {

using Words = std::vector<std::uint64_t>;

// The AND over all processes' operands, as the reduction forms it.
bool processes_agree(const std::vector<Words>& processes) {
  const std::size_t n = processes.front().size();
  Words reduced(2 * n, ~std::uint64_t{0});
  Words operand(2 * n);
  for (const Words& words : processes) {
    agreement_operand(words, operand);
    for (std::size_t i = 0; i < reduced.size(); ++i) reduced[i] &= operand[i];
  }
  return agreement_reached(reduced);
}

struct AgreementCase {
  const char* name;
  std::vector<Words> processes;
  bool agree;
};

TEST(Agreement, SameWordsEverywhereAndNoOtherCase) {
  const std::uint64_t all = ~std::uint64_t{0};
  const std::vector<AgreementCase> cases = {
      {"one_process", {{7, 0, all}}, true},
      {"two_equal", {{10, 100, 1}, {10, 100, 1}}, true},
      {"all_zero", {{0, 0}, {0, 0}, {0, 0}}, true},
      {"all_ones", {{all}, {all}}, true},
      {"counts_differ", {{10, 100, 1}, {2000000, 100, 1}}, false},
      {"lowest_bit_of_last_word", {{10, 100, 1}, {10, 100, 0}}, false},
      {"highest_bit", {{std::uint64_t{1} << 63}, {0}}, false},
      // A bit that is 1 in one process only, among many that agree.
      {"one_of_four_differs", {{5, 5}, {5, 5}, {5, 4}, {5, 5}}, false},
      // Complementary words: every bit of the AND is 0.
      {"complements", {{0x5555555555555555}, {0xAAAAAAAAAAAAAAAA}}, false},
      // Two values per bit position across three processes, none equal to all.
      {"three_pairwise_different", {{1}, {2}, {3}}, false},
  };
  for (const AgreementCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(processes_agree(c.processes), c.agree);
  }
}

TEST(Agreement, OperandHoldsWordsThenComplements) {
  Words operand(4);
  agreement_operand(Words{1, 0}, operand);
  EXPECT_EQ(operand, (Words{1, 0, ~std::uint64_t{1}, ~std::uint64_t{0}}));
}

// One process's part in the configuration's agreement.
struct ProcessReading {
  bool opened;
  ParsedRunConfig parsed;
};

ConfigVerdict verdict_of(const std::vector<ProcessReading>& processes) {
  Words reduced(2 * kConfigAgreementWords, ~std::uint64_t{0});
  Words operand(2 * kConfigAgreementWords);
  for (const ProcessReading& p : processes) {
    std::array<std::uint64_t, kConfigAgreementWords> words =
        config_agreement_words(p.opened, p.parsed);
    agreement_operand(words, operand);
    for (std::size_t i = 0; i < reduced.size(); ++i) reduced[i] &= operand[i];
  }
  return config_verdict(reduced);
}

TEST(ConfigAgreement, AnyFailedOpenComesBeforeTheValues) {
  const ParsedRunConfig small{{10, 100, 1}, false};
  const ParsedRunConfig large{{2000000, 100, 1}, false};
  // What a process that could not open parses: the presets of an empty text.
  const ParsedRunConfig unread{};
  const ProcessReading ok{true, small};
  const ProcessReading other{true, large};
  const ProcessReading closed{false, unread};
  const struct {
    const char* name;
    std::vector<ProcessReading> processes;
    ConfigVerdict verdict;
  } cases[] = {
      {"all_opened_same", {ok, ok, ok}, ConfigVerdict::same_values},
      {"all_opened_different", {ok, other, ok}, ConfigVerdict::values_differ},
      {"last_could_not_open", {ok, ok, closed}, ConfigVerdict::some_could_not_open},
      {"first_could_not_open", {closed, ok, ok, ok}, ConfigVerdict::some_could_not_open},
      {"none_could_open", {closed, closed}, ConfigVerdict::some_could_not_open},
      // The open's failure wins over values that differ as well.
      {"failed_and_different", {ok, other, closed}, ConfigVerdict::some_could_not_open},
      // A failed open whose empty text happens to equal the others' values.
      {"failed_with_same_words", {{true, unread}, closed}, ConfigVerdict::some_could_not_open},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict_of(c.processes), c.verdict);
  }
}

}  // namespace
}  // namespace kestrel
