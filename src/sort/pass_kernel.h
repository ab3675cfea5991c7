// The selection over one chunk, on plain memory. These functions know nothing
// of windows or locks; selection_pass wraps them.
#pragma once

#include <cstdint>

namespace kestrel {

/// The definition of a pass: for each p in [chunk_begin, chunk_end), in order,
/// finds m, the lowest position in [p, count) holding the smallest value
/// (strict signed less-than), then writes items[m] to p and the old items[p]
/// to m, also when m == p. Reads nothing below chunk_begin.
/// Requires 0 <= chunk_begin <= chunk_end <= count.
void select_chunk_reference(std::int64_t* items, std::int64_t count, std::int64_t chunk_begin,
                            std::int64_t chunk_end);

/// The same pass by the fastest exact method this machine supports; leaves
/// the array bit-identical to select_chunk_reference. Allocates nothing.
void select_chunk(std::int64_t* items, std::int64_t count, std::int64_t chunk_begin,
                  std::int64_t chunk_end);

}  // namespace kestrel
