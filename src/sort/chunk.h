// SPDX-License-Identifier: BSD-3-Clause
// How the array positions are divided among the node ranks, and how many
// sweeps that division needs at most.
#pragma once

#include <cstdint>

namespace kestrel {

/// The positions [chunk_begin, chunk_end) that one node rank fills per pass.
struct ChunkBounds {
  std::int64_t chunk_begin = 0;
  std::int64_t chunk_end = 0;
};

/// chunk_begin = count * node_rank / node_size and chunk_end = count *
/// (node_rank + 1) / node_size, in signed 64-bit arithmetic. The chunks of
/// ranks 0 .. node_size - 1 are contiguous, cover [0, count) and differ in
/// length by at most one. Relies on count * node_size fitting int64, which a
/// validated configuration guarantees.
ChunkBounds chunk_bounds(std::int64_t count, std::int32_t node_rank, std::int32_t node_size);

/// True when 0 <= chunk_begin <= chunk_end <= count: the precondition of
/// every pass, which each asserts.
constexpr bool chunk_in_range(std::int64_t count, std::int64_t chunk_begin,
                              std::int64_t chunk_end) {
  return 0 <= chunk_begin && chunk_begin <= chunk_end && chunk_end <= count;
}

/// Upper bound on the sweeps run_sweeps makes for `count` items over
/// `node_size` processes, whatever order the lock is granted in:
/// node_size when count > node_size, else max(count - 1, 1).
std::int64_t sweep_bound(std::int64_t count, std::int32_t node_size);

}  // namespace kestrel
