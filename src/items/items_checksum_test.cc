// SPDX-License-Identifier: BSD-3-Clause
// The filled items' checksum against values worked out from its definition
// by hand (a few lines of Python's big integers), so that bench/trace_refill.py,
// which computes it the same way, and the program agree.
#include "items/items_checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace kestrel {
namespace {

TEST(ItemsChecksum, MatchesItsDefinition) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::vector<std::int64_t> items;
    std::uint64_t expected;
  } cases[] = {
      {{}, 0},
      {{0}, 0xe220a8397b1dcdafu},
      {{3, 1, 2}, 0x74725f461e0ecf83u},
      // The same items in another order: each is mixed with its position.
      {{1, 3, 2}, 0xdccc5a36e2025979u},
      // Negative items enter by their two's-complement bits.
      {{-1, 0, kMax, kMin}, 0x9895c9b6f0442a9du},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(items_checksum(c.items.data(), static_cast<std::int64_t>(c.items.size())), c.expected)
        << "over " << c.items.size() << " items";
  }
}

}  // namespace
}  // namespace kestrel
