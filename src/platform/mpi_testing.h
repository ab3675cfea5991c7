// SPDX-License-Identifier: BSD-3-Clause
// The MPI calls that only test programs make: reports over all ranks, the
// window's shape as the library gives it, and freeing what the program keeps
// to its end. Linked into test programs alone (kestrel_mpi_testing), so that
// mpi_platform.h holds the program's own calls and nothing else.
#pragma once

#include <cstdint>

#include "platform/mpi_platform.h"

namespace kestrel::platform {

/// MPI_COMM_WORLD, for reports over all ranks.
Comm world_comm();

/// The reductions that allreduce_int64 offers.
enum class Reduction { sum, min, max };

/// MPI_Allreduce of one int64 (MPI_INT64_T) over `comm` with MPI_SUM, MPI_MIN
/// or MPI_MAX: every process of `comm` gets the result. Collective.
std::int64_t allreduce_int64(std::int64_t value, Reduction op, Comm comm);

/// One process's segment of a shared window, as MPI_Win_shared_query gives it.
struct SharedSegment {
  /// The segment's start in this process's address space.
  std::int64_t* base = nullptr;
  std::int64_t size = 0;
  int disp_unit = 0;
};

/// MPI_Win_shared_query for `rank`, with the size and displacement unit that
/// win_shared_query drops.
SharedSegment win_shared_segment(Win window, int rank);

/// MPI_Win_free: collective over the window's group; sets `*window` to
/// MPI_WIN_NULL. The program keeps its window to the end.
void win_free(Win* window);

/// MPI_Comm_free: collective over `*comm`; sets it to MPI_COMM_NULL. The
/// program keeps node_comm to the end.
void comm_free(Comm* comm);

}  // namespace kestrel::platform
