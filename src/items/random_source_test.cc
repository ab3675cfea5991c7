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

}  // namespace
}  // namespace kestrel
