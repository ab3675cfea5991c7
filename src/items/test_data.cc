// SPDX-License-Identifier: BSD-3-Clause
#include "items/test_data.h"

#include <algorithm>
#include <cassert>

#include "items/random_source.h"

namespace kestrel {
namespace {

// The remainder of a draw r < 2^15 by a bound 1 <= d <= 2^15 with one
// multiply and no division: with m = floor(2^32 / d) + 1, floor(r * m / 2^32)
// equals floor(r / d) whenever r * d < 2^32, which r < 2^15 and d <= 2^15
// give; r * m stays below 2^48. A bound above 2^15 leaves every draw as it is,
// as 2^15 does.
struct DrawBound {
  std::uint64_t divisor;
  std::uint64_t reciprocal;
};

DrawBound draw_bound_of(std::int64_t seed) {
  assert(seed >= 1);
  const std::uint64_t divisor = static_cast<std::uint64_t>(std::min<std::int64_t>(seed, 32768));
  return {divisor, (std::uint64_t{1} << 32) / divisor + 1};
}

inline std::int64_t random_item(std::uint32_t state, DrawBound bound) {
  const std::uint64_t draw = static_cast<std::uint64_t>(random_value_of(state));
  const std::uint64_t quotient = (draw * bound.reciprocal) >> 32;
  return static_cast<std::int64_t>(draw - quotient * bound.divisor) + 1;
}

// Draws are a chain (each state comes from the one before), so the items are
// made in kLanes interleaved chains instead: lane j holds the state of item
// i + j and steps kLanes draws at a time, which the compiler can vectorise.
constexpr int kLanes = 8;

void write_random_range(std::int64_t* items, std::int64_t begin, std::int64_t end,
                        std::uint32_t seed, DrawBound bound) {
  RandomSource source;
  reseed_random(&source, seed);
  skip_random(&source, static_cast<std::uint64_t>(begin));
  std::uint32_t lane[kLanes];
  for (std::uint32_t& state : lane) {
    next_random(&source);
    state = source.state;
  }
  const RandomStep stride = random_step_of(kLanes);
  std::int64_t i = begin;
  for (; end - i >= kLanes; i += kLanes) {
    for (int j = 0; j < kLanes; ++j) {
      items[i + j] = random_item(lane[j], bound);
      lane[j] = lane[j] * stride.multiplier + stride.increment;
    }
  }
  for (int j = 0; i < end; ++i, ++j) items[i] = random_item(lane[j], bound);
}

}  // namespace

std::uint32_t generator_seed(std::int32_t world_rank, std::int32_t world_size,
                             std::int32_t processor_name_length, std::int64_t clock_seconds) {
  // Unsigned arithmetic wraps at 32 bits, as the seed is defined.
  return static_cast<std::uint32_t>(world_rank) * static_cast<std::uint32_t>(world_size) +
         static_cast<std::uint32_t>(processor_name_length) +
         static_cast<std::uint32_t>(static_cast<std::uint64_t>(clock_seconds));
}

FillRange fill_range(std::int64_t count, std::int32_t writer, std::int32_t writers) {
  assert(0 <= writer && writer < writers && count >= 0);
  auto cut = [&](std::int64_t k) {
    if (k == writers) return count;
    return count * k / writers / kFillRangeAlignment * kFillRangeAlignment;
  };
  return {cut(writer), cut(writer + std::int64_t{1})};
}

void write_test_items_range(std::int64_t* items, std::int64_t count, std::int64_t begin,
                            std::int64_t end, const RunConfig& config, std::uint32_t seed) {
  assert(0 <= begin && begin <= end && end <= count);
  switch (config.fill) {
    case FillMode::random:
      write_random_range(items, begin, end, seed, draw_bound_of(config.seed));
      return;
    case FillMode::descending:
      for (std::int64_t i = begin; i < end; ++i) items[i] = count - 1 - i;
      return;
  }
}

void write_test_items(std::int64_t* items, std::int64_t count, const RunConfig& config,
                      std::uint32_t seed) {
  write_test_items_range(items, count, 0, count, config, seed);
}

void write_test_items_plain(std::int64_t* items, std::int64_t count, const RunConfig& config,
                            std::uint32_t seed) {
  switch (config.fill) {
    case FillMode::random: {
      RandomSource source;
      reseed_random(&source, seed);
      for (std::int64_t i = 0; i < count; ++i) {
        std::int64_t draw = next_random(&source);
        items[i] = draw % config.seed + 1;
      }
      return;
    }
    case FillMode::descending:
      for (std::int64_t i = 0; i < count; ++i) items[i] = count - 1 - i;
      return;
  }
}

std::vector<TraceFillMode> trace_fill_modes() {
  std::vector<TraceFillMode> modes;
  for (const FillModeRow& row : kFillModes)
    modes.push_back({row.name, row.randomize, row.definition});
  return modes;
}

}  // namespace kestrel
