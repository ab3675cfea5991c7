// SPDX-License-Identifier: BSD-3-Clause
// The run configuration text: its matching rules and its validation. Works on
// plain bytes, so that every rule can be exercised without MPI.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrel {

/// The built-in configuration file name: drive letter, colon, backslash.
inline constexpr char kConfigPath[] = "e:\\kestrel.cfg";

/// Only this many bytes of the file are ever read.
inline constexpr int kConfigBytes = 1024;

// Every fill mode, in one table: its enumerator, its name (as the trace, the
// scripts, the benchmarks and the documentation name it), the randomize
// number that names it in the configuration file, and its definition: item i
// of the count items as an expression over 64-bit signed integers, with
// + - * % (as C++ computes them) and parentheses, of i, count, seed (the
// configuration's seed) and draw (the generator's draw i, 0 to 32767, from
// the node group's generator seed). Everything else about the modes is made
// from it: FillMode, kFillModes (and through it the configuration's rule,
// randomize_of and fill_mode_of), the table each trace file holds, from which
// bench/trace_refill.py makes the items again and tests/trace_check.py reads
// the names, and the list kestrel_fill_modes prints for the scripts, the
// benchmarks and the tests, which iterate the modes and hold the manual page
// and the configuration chapter (docs/running.md) to it. A new mode is a row here and its case in
// each writer of the items (src/items/test_data.cc), which the build asks for
// (-Werror=switch). A macro, so that the enumerators and their rows are one
// list and cannot drift apart.
// clang-format off
#define KESTREL_FILL_MODES(row)                                 \
  row(random,     "random",     1, "draw % seed + 1")          \
  row(descending, "descending", 0, "count - 1 - i")
// clang-format on

/// How the items are made before the sort: one enumerator per row of
/// KESTREL_FILL_MODES. Every writer of the items switches on it with no
/// default case, so that a mode one of them does not handle fails to build
/// (-Werror=switch).
enum class FillMode : std::uint8_t {
#define KESTREL_FILL_MODE_ENUMERATOR(fill, ...) fill,
  KESTREL_FILL_MODES(KESTREL_FILL_MODE_ENUMERATOR)
#undef KESTREL_FILL_MODE_ENUMERATOR
};

/// One row of the table of fill modes.
struct FillModeRow {
  FillMode fill;
  /// The mode's name: lower-case letters and underscores.
  const char* name;
  /// The number that names the mode in the configuration's randomize field.
  std::int32_t randomize;
  /// Item i of count, as an expression of i, count, seed and draw.
  const char* definition;
};

/// The table of fill modes, indexed by FillMode.
inline constexpr FillModeRow kFillModes[] = {
#define KESTREL_FILL_MODE_ROW(fill, name, randomize, definition) \
  {FillMode::fill, name, randomize, definition},
    KESTREL_FILL_MODES(KESTREL_FILL_MODE_ROW)
#undef KESTREL_FILL_MODE_ROW
};

/// The row of `fill`.
constexpr const FillModeRow& fill_mode_row(FillMode fill) {
  return kFillModes[static_cast<std::size_t>(fill)];
}

/// The randomize number that names `fill` in the configuration (1: random,
/// 0: descending): its row's. Also the record a trace keeps of the run.
std::int32_t randomize_of(FillMode fill);

/// The fill mode of kFillModes whose randomize number is `randomize`;
/// nothing for any other number, which the validation refuses.
std::optional<FillMode> fill_mode_of(std::int32_t randomize);

/// The fill mode of kFillModes named `name`; nothing for any other name.
std::optional<FillMode> fill_mode_named(std::string_view name);

/// The three values as the text gives them, in its order.
struct ConfigValues {
  std::int64_t number_of_items = 0;
  /// Upper bound of the random item values (not the generator's seed).
  std::int64_t seed = -1;
  /// The fill mode's number (fill_mode_of).
  std::int32_t randomize = -1;
};

/// What matching a text yields: the values (each field keeps its preset when
/// the matching stops before it) and whether some number had more digits than
/// its field holds.
struct ParsedRunConfig {
  ConfigValues values;
  bool number_too_long = false;
};

/// What a run is made with: the values of a configuration that passed
/// validation, its randomize number read as the fill mode.
struct RunConfig {
  std::int64_t number_of_items = 0;
  /// Upper bound of the random item values (not the generator's seed).
  std::int64_t seed = 1;
  FillMode fill = FillMode::random;
};

/// Matches the text in `buffer` against
/// "number_of_items=%llu;seed=%llu;randomize=%d". The text ends at the first
/// zero byte or after `size` bytes; nothing past either is read. White space
/// (0x09-0x0D, 0x20) is skipped only before a number; a number is an optional
/// sign and one or more digits; a '-' negates in two's complement of the
/// field's width; anything after the randomize number is ignored.
ParsedRunConfig parse_run_config(const char* buffer, std::size_t size);

/// The run's values when the parsed ones may be run: no number too long,
/// randomize naming a fill mode, number_of_items and seed positive, and
/// world_size^2 * 8 * number_of_items within a signed 64-bit value: that
/// bounds the window of a node group (node_size segments of world_size * 8 *
/// number_of_items bytes). Nothing otherwise.
std::optional<RunConfig> accepted_run_config(const ParsedRunConfig& parsed,
                                             std::int32_t world_size);

/// How many words run_config_words() gives.
inline constexpr int kRunConfigWords = 4;

/// The parse's result as words, so that processes can compare what each read:
/// the bits of number_of_items, seed and randomize, and number_too_long. Two
/// results give the same words exactly when all four agree.
std::array<std::uint64_t, kRunConfigWords> run_config_words(const ParsedRunConfig& parsed);

}  // namespace kestrel
