// SPDX-License-Identifier: BSD-3-Clause
// The selection over one chunk by the plain loop, the full searches and the
// blocked pass, on plain memory. These functions know nothing of windows,
// locks or plans; select_chunk (pass_plan.h) chooses among them and the
// value-bucket pass (bucket_pass.h).
#pragma once

#include <cstdint>

#include "sort/min_search.h"

namespace kestrel {

/// The definition of a pass: for each p in [chunk_begin, chunk_end), in order,
/// finds m, the lowest position in [p, count) holding the smallest value
/// (strict signed less-than), then writes items[m] to p and the old items[p]
/// to m, also when m == p. Reads nothing below chunk_begin.
/// Requires 0 <= chunk_begin <= chunk_end <= count.
void select_chunk_reference(std::int64_t* items, std::int64_t count, std::int64_t chunk_begin,
                            std::int64_t chunk_end);

/// The pass with one full search per position by lowest_min_portable. Same
/// requirements and result as select_chunk_reference.
void select_chunk_portable(std::int64_t* items, std::int64_t count, std::int64_t chunk_begin,
                           std::int64_t chunk_end);

/// The pass with one search per position over a block decomposition of the
/// suffix (see pass_kernel.cc), every search by lowest_min_portable. Same
/// requirements and result as select_chunk_reference; uses 130 KB of stack.
void select_chunk_blocked_portable(std::int64_t* items, std::int64_t count,
                                   std::int64_t chunk_begin, std::int64_t chunk_end);

#if defined(KESTREL_HAVE_AVX2_PATH)
/// As select_chunk_portable, searching with lowest_min_avx2. Requires AVX2.
void select_chunk_avx2(std::int64_t* items, std::int64_t count, std::int64_t chunk_begin,
                       std::int64_t chunk_end);

/// As select_chunk_blocked_portable, searching with lowest_min_avx2.
/// Requires AVX2.
void select_chunk_blocked_avx2(std::int64_t* items, std::int64_t count, std::int64_t chunk_begin,
                               std::int64_t chunk_end);
#endif

}  // namespace kestrel
