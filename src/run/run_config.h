// The run configuration text: its matching rules and its validation. Works on
// plain bytes, so that every rule can be exercised without MPI.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kestrel {

/// The built-in configuration file name: drive letter, colon, backslash.
inline constexpr char kConfigPath[] = "e:\\kestrel.cfg";

/// Only this many bytes of the file are ever read.
inline constexpr int kConfigBytes = 1024;

/// How the items are made before the sort. Every writer of the items switches
/// on it with no default case, so that a mode one of them does not handle
/// fails to build (-Werror=switch).
enum class FillMode : std::uint8_t {
  /// Item i is draw i of the generator modulo the value bound, plus one.
  random,
  /// Item i of n is n - 1 - i.
  descending,
};

/// Every fill mode, for fill_mode_of to look the configuration's number up.
inline constexpr FillMode kFillModes[] = {FillMode::random, FillMode::descending};

/// The randomize number that names `fill` in the configuration (1: random,
/// 0: descending): the one place where those numbers meet the modes. Also
/// the record a trace keeps of the run.
std::int32_t randomize_of(FillMode fill);

/// The fill mode of kFillModes whose randomize_of is `randomize`; nothing for
/// any other number, which the validation refuses.
std::optional<FillMode> fill_mode_of(std::int32_t randomize);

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
