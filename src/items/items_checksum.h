// SPDX-License-Identifier: BSD-3-Clause
// The checksum a trace records of the items as the fill left them, on plain
// memory. bench/trace_refill.py computes the same sum over the items it
// refills from a trace's seed, count and mode.
#pragma once

#include <cstdint>

namespace kestrel {

/// The sum, modulo 2^64, over every position i of items[0, count) of
/// mix(bits of items[i] + (i + 1) * 0x9E3779B97F4A7C15), where mix(z) is
/// splitmix64's finaliser: z ^= z >> 30; z *= 0xBF58476D1CE4E5B9;
/// z ^= z >> 27; z *= 0x94D049BB133111EB; z ^= z >> 31. Each item is mixed
/// with its position, so a moved item changes the sum; the terms are
/// independent, so the sum is one pass of independent multiplies. 0 for no
/// items.
std::uint64_t items_checksum(const std::int64_t* items, std::int64_t count);

}  // namespace kestrel
