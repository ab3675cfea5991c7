// SPDX-License-Identifier: BSD-3-Clause
// The one way the program ends a run on a fatal condition.
#pragma once

#include "platform/mpi_platform.h"

namespace kestrel {

/// Writes `message` (complete, ending in a line feed) to standard error,
/// flushes it, waits (at most a second) until a pipe on standard error has
/// been read to its end, and calls MPI_Abort(MPI_COMM_WORLD, 1). Returns only if
/// MPI_Abort returns; the caller must then unwind to main at once.
void fatal_stop(const char* message);

/// The same stop, made together by every process of the world when only some
/// of them have something to say: each writes its `message` (empty: nothing),
/// flushes standard error and waits for its pipe as above, then all meet at
/// MPI_Barrier(MPI_COMM_WORLD) before MPI_Abort(MPI_COMM_WORLD, 1), so that
/// the abort of a silent process cannot end another before its line is out.
/// Collective over the world. Returns only if MPI_Abort returns; the caller
/// must then unwind to main.
void fatal_stop_together(const char* message);

/// fatal_stop_together over the processes of `group_comm` alone, a node
/// group, which all reach it in the same step: their barrier is
/// MPI_Barrier(group_comm), before MPI_Abort(MPI_COMM_WORLD, 1). Processes of
/// other node groups need not come (they may have finished, and wait in
/// MPI_Finalize); the abort ends them. Collective over `group_comm`. Returns
/// only if MPI_Abort returns; the caller must then unwind to main.
void fatal_stop_together(const char* message, platform::Comm group_comm);

}  // namespace kestrel
