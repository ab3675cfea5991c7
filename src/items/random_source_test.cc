// SPDX-License-Identifier: BSD-3-Clause
#include "items/random_source.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(RandomSource, FirstValues) {
  RandomSource never_seeded;
  EXPECT_EQ(next_random(&never_seeded), 41);

  RandomSource one;
  reseed_random(&one, 1);
  EXPECT_EQ(next_random(&one), 41);

  RandomSource zero;
  reseed_random(&zero, 0);
  EXPECT_EQ(next_random(&zero), 38);
}

TEST(RandomSource, StaysIn15BitsAcrossWrapAround) {
  RandomSource source;
  reseed_random(&source, 0xFFFFFFFFu);
  for (int i = 0; i < 100000; ++i) {
    std::int32_t value = next_random(&source);
    ASSERT_GE(value, 0);
    ASSERT_LE(value, 32767);
  }
}

// Skipping k draws lands where k single draws do, for k across the bits of a
// 64-bit count (the state has period 2^32, so large counts wrap).
TEST(RandomSource, SkipLandsWhereSingleDrawsDo) {
  for (std::uint32_t seed : {0u, 1u, 12345u, 0xFFFFFFFFu}) {
    RandomSource walked;
    reseed_random(&walked, seed);
    std::uint64_t drawn = 0;
    for (std::uint64_t steps : {0ull, 1ull, 2ull, 7ull, 8ull, 9ull, 1000ull, 65537ull}) {
      while (drawn < steps) {
        next_random(&walked);
        ++drawn;
      }
      RandomSource skipped;
      reseed_random(&skipped, seed);
      skip_random(&skipped, steps);
      EXPECT_EQ(skipped.state, walked.state) << "seed " << seed << ", " << steps << " steps";
    }
  }
  // The state's period: 2^32 steps, and 2^64 + 5 steps are 5 steps.
  RandomSource full;
  reseed_random(&full, 99);
  skip_random(&full, std::uint64_t{1} << 32);
  EXPECT_EQ(full.state, 99u);
  RandomSource five;
  reseed_random(&five, 99);
  for (int i = 0; i < 5; ++i) next_random(&five);
  RandomSource wrapped;
  reseed_random(&wrapped, 99);
  skip_random(&wrapped, (std::uint64_t{1} << 33) * 3 + 5);
  EXPECT_EQ(wrapped.state, five.state);
}

}  // namespace
}  // namespace kestrel
