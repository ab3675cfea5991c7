// SPDX-License-Identifier: BSD-3-Clause
#include "run/run_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {
namespace {

constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

struct TextCase {
  const char* name;
  std::string text;
  // What the matching stores (presets where it stops early) and whether the
  // run is accepted with four processes when its randomize number names a
  // fill mode of the table (the numbers the table holds are tested below).
  std::int64_t number_of_items;
  std::int64_t seed;
  std::int32_t randomize;
  bool too_long;
  bool accepted;
};

// The row of the table whose randomize number is `randomize`, read from the
// table itself; null for a number it does not hold.
const FillModeRow* row_numbered(std::int32_t randomize) {
  for (const FillModeRow& row : kFillModes) {
    if (row.randomize == randomize) return &row;
  }
  return nullptr;
}

bool accepted(const ParsedRunConfig& parsed, std::int32_t world_size) {
  return accepted_run_config(parsed, world_size).has_value();
}

std::string with_nul(const std::string& before, const std::string& after) {
  return before + std::string(1, '\0') + after;
}

const std::vector<TextCase>& text_cases() {
  static const std::vector<TextCase> cases = {
      {"plain", "number_of_items=500;seed=100;randomize=1", 500, 100, 1, false, true},
      {"line_feed", "number_of_items=500;seed=100;randomize=1\n", 500, 100, 1, false, true},
      {"crlf", "number_of_items=500;seed=100;randomize=1\r\n", 500, 100, 1, false, true},
      {"trailing_text", "number_of_items=500;seed=100;randomize=1;extra=7 whatever", 500, 100, 1,
       false, true},
      {"descending", "number_of_items=500;seed=100;randomize=0", 500, 100, 0, false, true},
      {"randomize_2", "number_of_items=500;seed=100;randomize=2", 500, 100, 2, false, true},
      {"randomize_minus_1", "number_of_items=500;seed=100;randomize=-1", 500, 100, -1, false, true},
      {"randomize_true", "number_of_items=500;seed=100;randomize=true", 500, 100, -1, false, false},
      {"keys_reordered", "seed=100;number_of_items=500;randomize=1", 0, -1, -1, false, false},
      {"key_in_capitals", "number_of_items=500;SEED=100;randomize=1", 500, -1, -1, false, false},
      {"ends_after_seed", "number_of_items=500;seed=100", 500, 100, -1, false, false},
      {"blank_before_first_key", " number_of_items=500;seed=100;randomize=1", 0, -1, -1, false,
       false},
      {"blank_before_equals", "number_of_items =500;seed=100;randomize=1", 0, -1, -1, false, false},
      {"blank_before_semicolon", "number_of_items=500 ;seed=100;randomize=1", 500, -1, -1, false,
       false},
      {"separate_lines", "number_of_items=500\n;seed=100\n;randomize=1", 500, -1, -1, false, false},
      {"white_space_after_equals", "number_of_items= \t500;seed=\n\r\v\f100;randomize=\n 1", 500,
       100, 1, false, true},
      {"plus_sign", "number_of_items=+5;seed=100;randomize=1", 5, 100, 1, false, true},
      {"minus_items", "number_of_items=-5;seed=100;randomize=1", -5, 100, 1, false, false},
      // A minus sign negates modulo 2^64, as %llu reads it: -(2^64 - 20000) is 20000.
      {"minus_wraps_to_positive", "number_of_items=-18446744073709531616;seed=100;randomize=1",
       20000, 100, 1, false, true},
      {"minus_zero_randomize", "number_of_items=5;seed=100;randomize=-0", 5, 100, 0, false, true},
      {"blank_after_sign", "number_of_items=+ 5;seed=100;randomize=1", 0, -1, -1, false, false},
      {"sign_alone", "number_of_items=5;seed=100;randomize=-", 5, 100, -1, false, false},
      {"leading_zeros", "number_of_items=0007;seed=00100;randomize=01", 7, 100, 1, false, true},
      {"stop_at_dot_in_randomize", "number_of_items=5;seed=100;randomize=1.9", 5, 100, 1, false,
       true},
      {"stop_at_dot_in_items", "number_of_items=10.5;seed=100;randomize=1", 10, -1, -1, false,
       false},
      {"hex_randomize", "number_of_items=5;seed=100;randomize=0x1", 5, 100, 0, false, true},
      {"hex_items", "number_of_items=0x10;seed=100;randomize=1", 0, -1, -1, false, false},
      {"hex_seed", "number_of_items=5;seed=0x10;randomize=1", 5, 0, -1, false, false},
      {"zero_items", "number_of_items=0;seed=100;randomize=1", 0, 100, 1, false, false},
      {"zero_seed", "number_of_items=5;seed=0;randomize=0", 5, 0, 0, false, false},
      {"items_2_63_minus_1_fits_one_process_only",
       "number_of_items=9223372036854775807;seed=9223372036854775807;randomize=1", kMax64, kMax64,
       1, false, false},
      {"seed_2_63_minus_1", "number_of_items=5;seed=9223372036854775807;randomize=1", 5, kMax64, 1,
       false, true},
      {"seed_2_63", "number_of_items=5;seed=9223372036854775808;randomize=1", 5, kMin64, 1, false,
       false},
      {"seed_2_64_minus_1", "number_of_items=5;seed=18446744073709551615;randomize=1", 5, -1, 1,
       false, false},
      // A '-' negates modulo 2^64, so the negation of 2^64 - 1 stores 1.
      {"seed_minus_2_64_minus_1", "number_of_items=5;seed=-18446744073709551615;randomize=1", 5, 1,
       1, false, true},
      {"seed_2_64", "number_of_items=5;seed=18446744073709551616;randomize=1", 5, -1, 1, true,
       false},
      {"items_many_digits", "number_of_items=123456789012345678901234567890;seed=100;randomize=1",
       -1, 100, 1, true, false},
      {"randomize_int32_max_plus_1", "number_of_items=5;seed=1;randomize=2147483648", 5, 1, -1,
       true, false},
      {"randomize_int32_min", "number_of_items=5;seed=1;randomize=-2147483648", 5, 1,
       std::numeric_limits<std::int32_t>::min(), false, true},
      {"randomize_2_32_plus_1", "number_of_items=5;seed=1;randomize=4294967297", 5, 1, -1, true,
       false},
      {"randomize_many_leading_zeros",
       "number_of_items=5;seed=1;randomize=" + std::string(2000, '0') + "1", 5, 1, 1, false, true},
      {"empty", "", 0, -1, -1, false, false},
      {"byte_order_mark", "\xEF\xBB\xBFnumber_of_items=5;seed=1;randomize=1", 0, -1, -1, false,
       false},
      {"utf16", std::string("n\0u\0m\0", 6), 0, -1, -1, false, false},
      {"nul_before_randomize_digit", with_nul("number_of_items=5;seed=1;randomize=", "1"), 5, 1, -1,
       false, false},
      {"nul_inside_randomize", with_nul("number_of_items=5;seed=1;randomize=1", "0"), 5, 1, 1,
       false, true},
      {"nul_inside_items", with_nul("number_of_items=1", "0;seed=1;randomize=1"), 1, -1, -1, false,
       false},
      {"nul_after_randomize", with_nul("number_of_items=5;seed=1;randomize=0", "junk"), 5, 1, 0,
       false, true},
  };
  return cases;
}

TEST(RunConfigText, MatchesAndValidatesEveryCase) {
  for (const TextCase& c : text_cases()) {
    SCOPED_TRACE(c.name);
    ParsedRunConfig parsed = parse_run_config(c.text.data(), c.text.size());
    if (!c.too_long) {
      EXPECT_EQ(parsed.values.number_of_items, c.number_of_items);
      EXPECT_EQ(parsed.values.seed, c.seed);
      EXPECT_EQ(parsed.values.randomize, c.randomize);
    }
    EXPECT_EQ(parsed.number_too_long, c.too_long);
    std::optional<RunConfig> config = accepted_run_config(parsed, 4);
    const FillModeRow* mode = row_numbered(c.randomize);
    EXPECT_EQ(config.has_value(), c.accepted && mode != nullptr);
    if (config && mode) {
      EXPECT_EQ(config->number_of_items, c.number_of_items);
      EXPECT_EQ(config->seed, c.seed);
      EXPECT_EQ(config->fill, mode->fill);
    }
  }
}

// A mode's name, or "none", as a failing check prints it.
std::string name_of(std::optional<FillMode> fill) {
  return fill ? fill_mode_row(*fill).name : "none";
}

// What files rely on: 1 names the random fill, 0 the descending one.
TEST(RunConfigText, RandomizeOneIsRandomAndZeroDescending) {
  EXPECT_EQ(name_of(fill_mode_of(1)), "random");
  EXPECT_EQ(name_of(fill_mode_of(0)), "descending");
  EXPECT_EQ(randomize_of(FillMode::random), 1);
  EXPECT_EQ(randomize_of(FillMode::descending), 0);
}

// Every row of the table names its mode both ways, by number and by name;
// the numbers around each row's, and the ends of 32 bits, name a mode only
// where the table holds them.
TEST(RunConfigText, TheTableNamesEachModeOnce) {
  constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
  std::vector<std::int64_t> others = {kMin32, kMax32};
  for (std::size_t i = 0; i < std::size(kFillModes); ++i) {
    const FillModeRow& row = kFillModes[i];
    SCOPED_TRACE(testing::Message() << "fill mode " << row.name << " (randomize " << row.randomize
                                    << ") of KESTREL_FILL_MODES in src/run/run_config.h");
    EXPECT_EQ(static_cast<std::size_t>(row.fill), i) << "the rows in the enumerators' order";
    EXPECT_EQ(&fill_mode_row(row.fill), &row);
    const std::string name = row.name;
    EXPECT_EQ(name_of(fill_mode_of(row.randomize)), name)
        << "the mode its randomize number names: another row has the same number";
    EXPECT_EQ(randomize_of(row.fill), row.randomize);
    EXPECT_EQ(name_of(fill_mode_named(row.name)), name)
        << "the mode its name names: another row has the same name";
    EXPECT_TRUE(!name.empty() &&
                name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos)
        << "a name of lower-case letters and underscores, got '" << name << "'";
    EXPECT_NE(std::string(row.definition), "") << "a definition of item i";
    for (std::int64_t near : {-256, -1, 1, 256}) others.push_back(row.randomize + near);
  }
  for (std::int64_t other : others) {
    if (other < kMin32 || other > kMax32) continue;
    const std::int32_t number = static_cast<std::int32_t>(other);
    EXPECT_EQ(name_of(fill_mode_of(number)),
              row_numbered(number) ? row_numbered(number)->name : "none")
        << "randomize " << number;
  }
  for (const char* other : {"Random", "", "random "}) {
    EXPECT_EQ(name_of(fill_mode_named(other)), "none") << "the name '" << other << "'";
  }
}

// A text in a zero-filled buffer of the file's size, as the reader sees it.
ParsedRunConfig parse_in_buffer(const std::string& file) {
  std::vector<char> buffer(kConfigBytes, '\0');
  std::copy_n(file.begin(), std::min<std::size_t>(file.size(), buffer.size()), buffer.begin());
  return parse_run_config(buffer.data(), buffer.size());
}

TEST(RunConfigText, ReadsOnlyTheFirst1024Bytes) {
  const std::string line = "number_of_items=5;seed=1;randomize=";
  const std::size_t room = kConfigBytes - line.size();

  // A valid line at the start of a long file counts; the rest does not.
  ParsedRunConfig long_file = parse_in_buffer(line + "1\n" + std::string(5000, 'x'));
  EXPECT_TRUE(accepted(long_file, 2));

  // Padding with white space so that the randomize number straddles the cut:
  // only the digit inside the 1024 bytes counts.
  std::string straddling = line + std::string(room - 1, ' ') + "19";
  ParsedRunConfig cut = parse_in_buffer(straddling);
  EXPECT_EQ(cut.values.randomize, 1);
  EXPECT_TRUE(accepted(cut, 2));

  // No digit inside the 1024 bytes: refused.
  std::string beyond = line + std::string(room, ' ') + "1";
  EXPECT_FALSE(accepted(parse_in_buffer(beyond), 2));

  // A buffer of 1024 bytes with no zero byte ends at its last byte: the
  // matching must not read past it.
  std::string full = line + std::string(room - 1, '0') + "1";
  ASSERT_EQ(full.size(), static_cast<std::size_t>(kConfigBytes));
  std::vector<char> exact(full.begin(), full.end());
  ParsedRunConfig exact_fit = parse_run_config(exact.data(), exact.size());
  EXPECT_EQ(exact_fit.values.randomize, 1);
}

// The last count accepted for each job size: the largest n with
// world_size^2 * 8 * n <= 2^63 - 1, so that the node group's window of
// node_size segments of world_size * 8 * n bytes never wraps.
struct WindowLimitCase {
  std::int32_t world_size;
  std::int64_t last_accepted;
};

const std::vector<WindowLimitCase>& window_limit_cases() {
  static const std::vector<WindowLimitCase> cases = {
      {1, 1152921504606846975},  // (2^63 - 1) / 8
      {2, 288230376151711743},   // 2^58 - 1
      {3, 128102389400760775},
      {4, 72057594037927935},  // 2^56 - 1
      {5, 46116860184273879},
      {8, 18014398509481983},  // 2^54 - 1
      {16, 4503599627370495},  // 2^52 - 1
      {100, 115292150460684},
      {256, 17592186044415},
      {46341, 536869753},  // world_size^2 just above 2^31
      {1 << 20, 1048575},
      {(1 << 30) - 1, 1},
      {1 << 30, 0},  // 8 * world_size^2 is 2^63 itself: no count fits
      {std::numeric_limits<std::int32_t>::max(), 0},
  };
  return cases;
}

ParsedRunConfig with_items(std::int64_t n) {
  ParsedRunConfig parsed;
  parsed.values = ConfigValues{n, 100, 1};
  return parsed;
}

TEST(RunConfigValidation, WindowOfTheNodeGroupMustFitSigned64Bits) {
  for (const WindowLimitCase& c : window_limit_cases()) {
    SCOPED_TRACE("world_size " + std::to_string(c.world_size));
    // The table's own arithmetic, in 128 bits: the last accepted count fits,
    // the next one does not.
    __extension__ using Wide = __int128;
    const Wide max64 = kMax64;
    const Wide square = static_cast<Wide>(c.world_size) * c.world_size;
    ASSERT_LE(square * 8 * c.last_accepted, max64);
    ASSERT_GT(square * 8 * (c.last_accepted + 1), max64);

    if (c.last_accepted > 0) {
      EXPECT_TRUE(accepted(with_items(c.last_accepted), c.world_size));
    }
    EXPECT_FALSE(accepted(with_items(c.last_accepted + 1), c.world_size));
    EXPECT_FALSE(accepted(with_items(kMax64), c.world_size));
  }
}

// Counts that passed the segment-only check and then wrapped the window's
// total: 2^57 with 4 processes, 2^59 - 1 with 2, 2^55 with 8.
TEST(RunConfigValidation, RefusesCountsWhoseWindowWraps) {
  EXPECT_FALSE(accepted(with_items(std::int64_t{1} << 57), 4));
  EXPECT_FALSE(accepted(with_items((std::int64_t{1} << 59) - 1), 2));
  EXPECT_FALSE(accepted(with_items(std::int64_t{1} << 55), 8));
}

TEST(RunConfigValidation, RefusesWorldSizesBelowOne) {
  EXPECT_FALSE(accepted(with_items(1), 0));
  EXPECT_FALSE(accepted(with_items(1), -1));
}

// Processes compare these words to learn whether they read the same values:
// equal results give equal words, and a change in any one field changes them.
TEST(RunConfigWords, DifferWhenAnyFieldDiffers) {
  auto parsed = [](std::int64_t n, std::int64_t seed, std::int32_t randomize, bool too_long) {
    ParsedRunConfig p;
    p.values = ConfigValues{n, seed, randomize};
    p.number_too_long = too_long;
    return p;
  };
  const std::vector<ParsedRunConfig> distinct = {
      parsed(10, 100, 1, false),
      parsed(2000000, 100, 1, false),
      parsed(10, 101, 1, false),
      parsed(10, 100, 0, false),
      parsed(10, 100, 1, true),
      parsed(0, -1, -1, false),
      parsed(kMax64, kMin64, std::numeric_limits<std::int32_t>::min(), false),
      parsed(100, 10, 1, false),  // the same numbers in other fields
  };
  for (std::size_t a = 0; a < distinct.size(); ++a) {
    EXPECT_EQ(run_config_words(distinct[a]), run_config_words(distinct[a]));
    for (std::size_t b = a + 1; b < distinct.size(); ++b) {
      SCOPED_TRACE("results " + std::to_string(a) + " and " + std::to_string(b));
      EXPECT_NE(run_config_words(distinct[a]), run_config_words(distinct[b]));
    }
  }
  // Texts that differ only after the randomize number read the same values.
  const std::string one = "number_of_items=10;seed=100;randomize=1\n";
  const std::string other = "number_of_items=10;seed=100;randomize=1 # another comment\n";
  EXPECT_EQ(run_config_words(parse_run_config(one.data(), one.size())),
            run_config_words(parse_run_config(other.data(), other.size())));
}

}  // namespace
}  // namespace kestrel
