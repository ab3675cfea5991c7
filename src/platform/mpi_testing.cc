// SPDX-License-Identifier: BSD-3-Clause
#include "platform/mpi_testing.h"

namespace kestrel::platform {

// Thin wrappers that make at most one MPI call apiece and ignore its return code, so an error
// surfaces only through MPI's error handlers.
Comm world_comm() { return MPI_COMM_WORLD; }

std::int64_t allreduce_int64(std::int64_t value, Reduction op, Comm comm) {
  MPI_Op mpi_op = op == Reduction::sum ? MPI_SUM : op == Reduction::min ? MPI_MIN : MPI_MAX;
  std::int64_t result = 0;
  MPI_Allreduce(&value, &result, 1, MPI_INT64_T, mpi_op, comm);
  return result;
}

SharedSegment win_shared_segment(Win window, int rank) {
  // MPI reports the size as an MPI_Aint, so it passes through a local before becoming the
  // segment's int64.
  MPI_Aint size = 0;
  SharedSegment segment;
  MPI_Win_shared_query(window, rank, &size, &segment.disp_unit, &segment.base);
  segment.size = static_cast<std::int64_t>(size);
  return segment;
}

void win_free(Win* window) { MPI_Win_free(window); }

void comm_free(Comm* comm) { MPI_Comm_free(comm); }

}  // namespace kestrel::platform
