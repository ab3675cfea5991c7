// SPDX-License-Identifier: BSD-3-Clause
#include "items/items_checksum.h"

namespace kestrel {

namespace {

constexpr std::uint64_t kPositionStep = 0x9E3779B97F4A7C15u;

inline std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

}  // namespace

std::uint64_t items_checksum(const std::int64_t* items, std::int64_t count) {
  // Unsigned arithmetic throughout: every sum and product wraps modulo 2^64.
  std::uint64_t sum = 0;
  // Starts one step up: mix(0) is 0, so a zero first item would otherwise add nothing.
  std::uint64_t offset = kPositionStep;
  for (std::int64_t i = 0; i < count; ++i, offset += kPositionStep) {
    sum += mix(static_cast<std::uint64_t>(items[i]) + offset);
  }
  return sum;
}

}  // namespace kestrel
