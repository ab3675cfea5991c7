// SPDX-License-Identifier: BSD-3-Clause
#include "driver/window_need.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>

namespace kestrel {
namespace {

// Null stands for a variable that is not set, which is not the same as an empty one: null passes
// the choice on to the next argument, while an empty string is taken as the one set and gives
// nothing. The values go in as arguments, so the launcher that runs the test has no influence.
TEST(LauncherWorldSize, TheFirstSizeSetAndOnlyAPositiveDecimalOne) {
  struct Case {
    const char* name;
    const char* ompi;
    const char* slurm_step;
    const char* slurm;
    std::optional<std::int32_t> expected;
  };
  // The range is checked after each digit, so the 23-digit text is refused at its tenth, where the
  // value is 9999999999, long before 64 bits could overflow.
  const Case cases[] = {
      {"none set", nullptr, nullptr, nullptr, std::nullopt},
      {"Open MPI's mpiexec", "4", nullptr, nullptr, 4},
      {"Open MPI's before Slurm's", "4", "6", "8", 4},
      {"srun's step", nullptr, "6", "8", 6},
      {"the job's tasks", nullptr, nullptr, "8", 8},
      {"the first set decides, even when wrong", "x", "6", "8", std::nullopt},
      {"empty", "", nullptr, nullptr, std::nullopt},
      {"zero", "0", nullptr, nullptr, std::nullopt},
      {"a sign", "+4", nullptr, nullptr, std::nullopt},
      {"negative", "-4", nullptr, nullptr, std::nullopt},
      {"trailing text", "4 ", nullptr, nullptr, std::nullopt},
      {"the largest", "2147483647", nullptr, nullptr, INT32_MAX},
      {"one more", "2147483648", nullptr, nullptr, std::nullopt},
      {"far beyond 64 bits", "99999999999999999999999", nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launcher_world_size(c.ompi, c.slurm_step, c.slurm), c.expected) << c.name;
  }
}

// The first case works out as 3 * 3 * 8 * 400000 = 28800000 bytes.
TEST(WindowNeedOf, WorldSizeSquaredTimesEightTimesCountOrUnknownOrTooLarge) {
  using platform::WindowNeedKind;
  struct Case {
    const char* name;
    std::optional<std::int32_t> world_size;
    const char* text;
    WindowNeedKind kind;
    std::uint64_t bytes;
  };
  // A refused text must give unknown even where a size could be formed: with seed=0 the product
  // would be 4 * 4 * 8 * 10 = 1280, and with no items it would be 0.
  const Case cases[] = {
      {"three processes, 400000 items", 3, "number_of_items=400000;seed=100;randomize=1",
       WindowNeedKind::bytes, 28800000},
      {"descending", 2, "number_of_items=10;seed=1;randomize=0", WindowNeedKind::bytes, 320},
      {"no world size", std::nullopt, "number_of_items=10;seed=1;randomize=1",
       WindowNeedKind::unknown, 0},
      {"an empty file", 4, "", WindowNeedKind::unknown, 0},
      {"a text the program refuses", 4, "number_of_items=10;seed=0;randomize=1",
       WindowNeedKind::unknown, 0},
      {"no items", 4, "number_of_items=0;seed=1;randomize=1", WindowNeedKind::unknown, 0},
      {"a negated count", 4, "number_of_items=-5;seed=1;randomize=1", WindowNeedKind::unknown, 0},
      {"a number too long", 4, "number_of_items=99999999999999999999;seed=1;randomize=1",
       WindowNeedKind::unknown, 0},
      // 2^59 items: 8 * count fits 64 bits, times 2^2 processes (2^64) does not.
      {"the product past 64 bits", 2, "number_of_items=576460752303423488;seed=1;randomize=1",
       WindowNeedKind::too_large, 0},
      // 2^31 - 1 processes: the square alone fits, times 8 does not.
      {"the largest world", INT32_MAX, "number_of_items=1;seed=1;randomize=1",
       WindowNeedKind::too_large, 0},
      // 2^59 items over one process: 2^62, within 64 bits.
      {"the largest that fits", 1, "number_of_items=576460752303423488;seed=1;randomize=1",
       WindowNeedKind::bytes, std::uint64_t{1} << 62},
  };
  for (const Case& c : cases) {
    // strlen leaves out the terminating zero, so the empty file is a size of 0;
    // window_need_before_start passes its whole zero-filled buffer instead.
    platform::WindowNeed got = window_need_of(c.world_size, c.text, std::strlen(c.text));
    EXPECT_EQ(got.kind, c.kind) << c.name << ": got bytes " << got.bytes;
    // The size counts only for the kind that carries one; the 0 in the other rows is a filler and
    // is not compared.
    if (c.kind == WindowNeedKind::bytes) {
      EXPECT_EQ(got.bytes, c.bytes) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrel
