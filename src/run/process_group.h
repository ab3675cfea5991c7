// SPDX-License-Identifier: BSD-3-Clause
// Where this process stands in the job.
#pragma once

#include <cstdint>

#include "platform/mpi_platform.h"

namespace kestrel {

/// This process's place in the job. Filled once at start-up, read-only after.
struct ProcessGroup {
  std::int32_t world_rank = 0;
  std::int32_t world_size = 0;
  /// The processes that share memory with this one, in world order.
  platform::Comm node_comm{};
  std::int32_t node_rank = 0;
  std::int32_t node_size = 0;
  char processor_name[platform::kMaxProcessorName] = {};
  std::int32_t processor_name_length = 0;
};

/// Fills a ProcessGroup after MPI_Init: world size and rank, the shared-memory
/// split with key 0, node rank and size, the processor name. Calls MPI in
/// exactly that order.
ProcessGroup describe_process_group();

/// Writes "[name@mpiexec] Process r of n" to standard output and flushes it,
/// so that the line is out even where standard output is a pipe (srun) and
/// the job ends in an abort or is cancelled.
void print_banner(const ProcessGroup& group);

}  // namespace kestrel
