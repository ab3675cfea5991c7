// The selection over one chunk, on plain memory. These functions know nothing
// of windows or locks; selection_pass wraps them.
#pragma once

#include <cstdint>
#include <span>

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

/// The same pass by the fastest exact method this machine supports, unless
/// choose_select_chunk_pass said otherwise: the value-bucket pass
/// (bucket_pass.h) when reserve_bucket_workspace reserved its workspace for
/// such a count and chunk, else the blocked pass, with AVX2 when
/// cpu_has_avx2(); leaves the array bit-identical to select_chunk_reference.
/// Allocates nothing on the heap.
void select_chunk(std::int64_t* items, std::int64_t count, std::int64_t chunk_begin,
                  std::int64_t chunk_end);

/// A pass over plain memory, with the arguments of select_chunk_reference.
using SelectChunkFn = void (*)(std::int64_t* items, std::int64_t count, std::int64_t chunk_begin,
                               std::int64_t chunk_end);

/// One method of running the pass, by the name tests and benchmarks give it.
struct SelectChunkPath {
  const char* name;
  SelectChunkFn pass;
  /// Runs only where cpu_has_avx2().
  bool needs_avx2;
};

/// Every method this build has: "reference" first, then "portable",
/// "blocked_portable", where built "avx2" and "blocked_avx2", and "bucket"
/// (select_chunk_bucket).
std::span<const SelectChunkPath> select_chunk_paths();

/// Makes select_chunk run `pass` from now on in this process (null: the
/// fastest for this CPU again), so that a benchmark can time the whole sort
/// by each method. The program itself never calls it. The caller checks
/// needs_avx2 against cpu_has_avx2().
void choose_select_chunk_pass(SelectChunkFn pass);

}  // namespace kestrel
