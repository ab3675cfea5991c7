// SPDX-License-Identifier: BSD-3-Clause
// How the blocked pass cuts a suffix of the array into blocks and the blocks
// into groups. Internal to the pass: pass_kernel.cc sizes its summary arrays
// by these bounds, and the tests hold block_shape to them.
#pragma once

#include <cstdint>

namespace kestrel {

/// Most blocks a suffix is cut into: the length of the pass's block arrays.
inline constexpr std::int64_t kMaxBlocks = 8192;

/// Fewest positions in a block, the last block of a suffix excepted.
inline constexpr std::int64_t kMinBlockLength = 32;

/// Most groups of blocks: the length of the pass's group arrays.
/// group_size = 2 * floor(sqrt(blocks)) leaves at most 47 groups.
inline constexpr std::int64_t kMaxGroups = 64;

/// Above this many positions a suffix is longer than any job allows (a
/// validated count times 16 bytes fits int64), and block_shape's sums could
/// overflow.
inline constexpr std::int64_t kMaxSuffix = std::int64_t{1} << 62;

/// The decomposition of one suffix: blocks of `length` positions, the last
/// possibly shorter, in groups of `group_size` blocks, the last possibly
/// smaller.
struct BlockShape {
  std::int64_t length;
  std::int64_t blocks;
  std::int64_t group_size;
  std::int64_t groups;
};

/// The shape for a suffix of `suffix` positions: length twice the cube root,
/// at least kMinBlockLength, and long enough that at most kMaxBlocks blocks
/// cover the suffix; group_size twice the square root of the block count.
/// Every block and every group is non-empty, blocks <= kMaxBlocks and
/// groups <= kMaxGroups. Requires 1 <= suffix <= kMaxSuffix.
BlockShape block_shape(std::int64_t suffix);

}  // namespace kestrel
