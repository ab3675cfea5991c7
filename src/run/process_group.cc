// SPDX-License-Identifier: BSD-3-Clause
#include "run/process_group.h"

#include <cstdio>

namespace kestrel {

ProcessGroup describe_process_group() {
  ProcessGroup group;
  group.world_size = platform::world_size();
  group.world_rank = platform::world_rank();
  group.node_comm = platform::split_shared_node();
  group.node_rank = platform::comm_rank(group.node_comm);
  group.node_size = platform::comm_size(group.node_comm);
  group.processor_name_length = platform::processor_name(group.processor_name);
  return group;
}

void print_banner(const ProcessGroup& group) {
  std::printf("[%s@mpiexec] Process %d of %d\n", group.processor_name, group.world_rank,
              group.world_size);
  // Under srun standard output is a pipe, fully buffered: without the flush a
  // job that hangs, is cancelled or aborts after this line never shows it.
  std::fflush(stdout);
}

}  // namespace kestrel
