// SPDX-License-Identifier: BSD-3-Clause
// kestrel: sorts, in place and in parallel, an array of int64 held in one MPI
// shared-memory window, by repeated locked selection passes over each
// process's chunk until a check finds the array non-decreasing.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "driver/admission.h"
#include "driver/config_file.h"
#include "items/fill_step.h"
#include "items/shared_items.h"
#include "items/shared_memory_fault.h"
#include "items/test_data.h"
#include "platform/mpi_platform.h"
#include "run/fatal_stop.h"
#include "run/messages.h"
#include "run/process_group.h"
#include "sort/chunk.h"
#include "sort/sweeps.h"
#include "trace/fault_hook.h"
#include "trace/trace.h"

using namespace kestrel;

namespace {

// Start MPI, learn this process's place in the job and admit it; prints the
// banner. Returns nothing after a fatal stop that returned.
std::optional<ProcessGroup> start_up(int* argc, char*** argv) {
  TraceScope timed(TraceKind::startup);
  // The configuration's open must not depend on names other users' jobs share
  // in /dev/shm, and no other user may make the names of the window's and the
  // transport's files first.
  platform::keep_shared_file_pointer_local();
  // Where its files would go to the user's runtime directory, the window's
  // need is read there and then, to see that the directory holds it.
  platform::keep_shared_memory_private(&window_need_before_start);
  // Nor should the window's allocation probe every page of it for an address
  // common to all processes.
  platform::skip_symmetric_window_address();
  // From here on, shared memory that runs out under a touch of the items or
  // of the library's pages ends the process with a line of ours, not a bare
  // SIGBUS. Installed before MPI_Init, which then installs no SIGBUS handler
  // of its own (Open MPI's backtrace, UCX's under MPICH).
  install_shared_memory_fault_stop();
  platform::init(argc, argv);
  ProcessGroup group = describe_process_group();

  // Admission: at least two processes, and node rank 1 present to be locked.
  if (!process_counts_allowed(group.world_size, group.node_size)) {
    fatal_stop(kProcessCountMessage);
    return std::nullopt;
  }
  print_banner(group);
  // Once per node group: the run goes on, but the user should know.
  const char* notice = platform::shared_memory_notice();
  if (notice != nullptr && group.node_rank == 0) {
    std::fputs(notice, stderr);
    std::fflush(stderr);
  }
  // Which library ran, for the trace alone: off, the library is not asked.
  if (trace_on()) {
    char library[platform::kMaxLibraryVersion] = {};
    platform::library_version(library);
    trace_note_mpi_library(library);
  }
  return group;
}

}  // namespace

int main(int argc, char** argv) {
  // The trace, when KESTREL_TRACE asks for one; each phase below times itself.
  trace_begin_run();

  std::optional<ProcessGroup> started = start_up(&argc, &argv);
  if (!started) return -1;
  const ProcessGroup& group = *started;
  fault_hook(FaultPoint::start_up);

  // Configuration, read by each process alone, agreed on over the world.
  std::optional<RunConfig> config = load_run_config(group.world_size);
  if (!config) return -1;

  // The shared window, collective over the node group, then the test data.
  SharedItems items = allocate_items(group, *config);
  if (!publish_items(&items, *config, group)) return -1;
  checksum_items_for_trace(items, group);

  // Sweeps until the array is sorted; the run's outcome is its exit status.
  std::int64_t sweeps = run_sweeps(&items, group);
  if (sweeps == 0) {
    // Every process of the node group made the same sweeps; other node groups
    // may have sorted theirs, so the group stops by itself.
    const long long bound = sweep_bound(items.count, group.node_size);
    char message[sizeof kSweepBoundFormat + 40] = {};
    std::snprintf(message, sizeof message, kSweepBoundFormat, bound, bound);
    fatal_stop_together(message, group.node_comm);
    return -1;
  }
  trace_timed(TraceKind::finalize, platform::finalize);
  platform::release_shared_memory_directory();

  // The trace, if any, is written once MPI is finalized; it changes nothing
  // of the outcome.
  trace_end_run({.world_rank = group.world_rank,
                 .world_size = group.world_size,
                 .node_rank = group.node_rank,
                 .node_size = group.node_size,
                 .count = items.count,
                 .sweeps = sweeps,
                 .processor_name = std::string(
                     group.processor_name, static_cast<std::size_t>(group.processor_name_length)),
                 .number_of_items = config->number_of_items,
                 .seed = config->seed,
                 .randomize = randomize_of(config->fill),
                 .fill_modes = trace_fill_modes()});
  return 0;
}
