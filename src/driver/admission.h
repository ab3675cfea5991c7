// SPDX-License-Identifier: BSD-3-Clause
// Whether a job has the processes the sort needs. Pure, so that the rule can
// be tested without mpiexec.
#pragma once

#include <cstdint>

namespace kestrel {

/// True when the job can run: at least two processes in MPI_COMM_WORLD, and
/// at least two in this node group, since every pass locks node rank 1.
bool process_counts_allowed(std::int32_t world_size, std::int32_t node_size);

}  // namespace kestrel
