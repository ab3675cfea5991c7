// SPDX-License-Identifier: BSD-3-Clause
#include "run/run_config.h"

#include <cstring>
#include <limits>
#include <string_view>

namespace kestrel {
namespace {

struct Cursor {
  const char* at;
  const char* end;
};

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool match_literal(Cursor* cursor, std::string_view literal) {
  if (static_cast<std::size_t>(cursor->end - cursor->at) < literal.size()) return false;
  if (std::memcmp(cursor->at, literal.data(), literal.size()) != 0) return false;
  cursor->at += literal.size();
  return true;
}

struct Number {
  std::uint64_t magnitude = 0;
  bool negative = false;
  // The digits exceed 2^64 - 1; `magnitude` is then meaningless.
  bool above_64_bits = false;
};

// Skips white space, then reads a sign and the digits that follow it, however
// many. False when there is no digit: the matching ends there.
bool read_number(Cursor* cursor, Number* number) {
  while (cursor->at < cursor->end && is_space(*cursor->at)) ++cursor->at;
  if (cursor->at < cursor->end && (*cursor->at == '+' || *cursor->at == '-')) {
    number->negative = *cursor->at == '-';
    ++cursor->at;
  }
  if (cursor->at == cursor->end || !is_digit(*cursor->at)) return false;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (; cursor->at < cursor->end && is_digit(*cursor->at); ++cursor->at) {
    std::uint64_t digit = static_cast<std::uint64_t>(*cursor->at - '0');
    if (number->magnitude > (kMax - digit) / 10) number->above_64_bits = true;
    if (!number->above_64_bits) number->magnitude = number->magnitude * 10 + digit;
  }
  return true;
}

// The 64-bit fields: a '-' negates modulo 2^64, as an unsigned conversion does.
std::int64_t to_int64_field(const Number& number) {
  std::uint64_t bits = number.negative ? 0 - number.magnitude : number.magnitude;
  return static_cast<std::int64_t>(bits);
}

bool fits_int32(const Number& number) {
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int32_t>::max();
  return !number.above_64_bits && number.magnitude <= kMaxPositive + (number.negative ? 1 : 0);
}

}  // namespace

ParsedRunConfig parse_run_config(const char* buffer, std::size_t size) {
  ParsedRunConfig parsed;
  const void* zero = std::memchr(buffer, 0, size);
  Cursor cursor{buffer, zero ? static_cast<const char*>(zero) : buffer + size};

  Number number;
  if (!match_literal(&cursor, "number_of_items=") || !read_number(&cursor, &number)) return parsed;
  parsed.values.number_of_items = to_int64_field(number);
  parsed.number_too_long |= number.above_64_bits;

  number = Number{};
  if (!match_literal(&cursor, ";seed=") || !read_number(&cursor, &number)) return parsed;
  parsed.values.seed = to_int64_field(number);
  parsed.number_too_long |= number.above_64_bits;

  number = Number{};
  if (!match_literal(&cursor, ";randomize=") || !read_number(&cursor, &number)) return parsed;
  if (fits_int32(number)) {
    std::int64_t value = static_cast<std::int64_t>(number.magnitude);
    parsed.values.randomize = static_cast<std::int32_t>(number.negative ? -value : value);
  } else {
    parsed.number_too_long = true;
  }
  return parsed;
}

std::int32_t randomize_of(FillMode fill) { return fill_mode_row(fill).randomize; }

std::optional<FillMode> fill_mode_of(std::int32_t randomize) {
  for (const FillModeRow& row : kFillModes) {
    if (row.randomize == randomize) return row.fill;
  }
  return std::nullopt;
}

std::optional<FillMode> fill_mode_named(std::string_view name) {
  for (const FillModeRow& row : kFillModes) {
    if (name == row.name) return row.fill;
  }
  return std::nullopt;
}

std::optional<RunConfig> accepted_run_config(const ParsedRunConfig& parsed,
                                             std::int32_t world_size) {
  const ConfigValues& values = parsed.values;
  if (parsed.number_too_long) return std::nullopt;
  std::optional<FillMode> fill = fill_mode_of(values.randomize);
  if (!fill) return std::nullopt;
  if (values.number_of_items <= 0) return std::nullopt;
  if (values.seed <= 0) return std::nullopt;
  // Every process asks for a segment of world_size * 8 * number_of_items
  // bytes, and a node group of up to world_size processes makes one window of
  // them all: world_size^2 * 8 * number_of_items bytes must fit. Successive
  // divisions give floor(max / (8 * world_size^2)) without forming the
  // divisor, which itself overflows for world sizes above 2^30.
  if (world_size <= 0) return std::nullopt;
  std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 8 / world_size / world_size;
  if (values.number_of_items > limit) return std::nullopt;
  return RunConfig{values.number_of_items, values.seed, *fill};
}

std::array<std::uint64_t, kRunConfigWords> run_config_words(const ParsedRunConfig& parsed) {
  const ConfigValues& values = parsed.values;
  // One word per field, in the text's order; randomize by its own 32 bits.
  return {static_cast<std::uint64_t>(values.number_of_items),
          static_cast<std::uint64_t>(values.seed), static_cast<std::uint32_t>(values.randomize),
          parsed.number_too_long ? 1u : 0u};
}

}  // namespace kestrel
