// SPDX-License-Identifier: BSD-3-Clause
#include "sort/chunk.h"

namespace kestrel {

ChunkBounds chunk_bounds(std::int64_t count, std::int32_t node_rank, std::int32_t node_size) {
  std::int64_t rank = node_rank;
  std::int64_t size = node_size;
  // Both edges use the same rounded-down formula, so one rank's end is the next rank's begin: 10
  // over 4 gives rank 1 [2, 5).
  return ChunkBounds{count * rank / size, count * (rank + 1) / size};
}

std::int64_t sweep_bound(std::int64_t count, std::int32_t node_size) {
  if (count > node_size) return node_size;
  return count > 2 ? count - 1 : 1;
}

}  // namespace kestrel
