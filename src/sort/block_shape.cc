// SPDX-License-Identifier: BSD-3-Clause
#include "sort/block_shape.h"

#include <cassert>
#include <cmath>

namespace kestrel {
namespace {

// floor(sqrt(n)) for 0 <= n <= kMaxBlocks, corrected for the rounding of the
// double root.
std::int64_t floor_sqrt(std::int64_t n) {
  auto r = static_cast<std::int64_t>(std::sqrt(static_cast<double>(n)));
  while (r > 0 && r * r > n) --r;
  while ((r + 1) * (r + 1) <= n) ++r;
  return r;
}

}  // namespace

// Twice the cube root for the blocks and twice the square root of their
// number for the groups measured best here (fewer, longer searches: each
// search has a fixed cost besides its length); at most kMaxBlocks blocks.
BlockShape block_shape(std::int64_t suffix) {
  assert(suffix >= 1 && suffix <= kMaxSuffix);
  BlockShape shape{};
  shape.length = 2 * static_cast<std::int64_t>(std::cbrt(static_cast<double>(suffix)));
  if (shape.length < kMinBlockLength) shape.length = kMinBlockLength;
  std::int64_t fit = (suffix + kMaxBlocks - 1) / kMaxBlocks;
  if (shape.length < fit) shape.length = fit;
  shape.blocks = (suffix + shape.length - 1) / shape.length;
  shape.group_size = 2 * floor_sqrt(shape.blocks);
  shape.groups = (shape.blocks + shape.group_size - 1) / shape.group_size;
  return shape;
}

}  // namespace kestrel
