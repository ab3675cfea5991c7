// The one way the program ends a run on a fatal condition.
#pragma once

namespace kestrel {

/// Writes `message` (complete, ending in a line feed) to standard error,
/// flushes it and calls MPI_Abort(MPI_COMM_WORLD, 1). Returns only if
/// MPI_Abort returns; the caller must then unwind to main at once.
void fatal_stop(const char* message);

}  // namespace kestrel
