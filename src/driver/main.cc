// kestrel: sorts, in place and in parallel, an array of int64 held in one MPI
// shared-memory window, by repeated locked selection passes over each
// process's chunk until a check finds the array non-decreasing.

#include <cstdint>
#include <optional>

#include "driver/config_file.h"
#include "driver/fatal_stop.h"
#include "driver/process_group.h"
#include "items/fill_step.h"
#include "items/shared_items.h"
#include "platform/mpi_platform.h"
#include "sort/chunk.h"
#include "sort/sweeps.h"
#include "trace/trace.h"

using namespace kestrel;

int main(int argc, char** argv) {
  // The trace, when KESTREL_TRACE asks for one; each phase below is timed.
  std::int64_t phase = trace_begin_run();

  // Start MPI and learn this process's place in the job. The configuration's
  // open must not depend on names other users' jobs share in /dev/shm.
  platform::keep_shared_file_pointer_local();
  platform::init(&argc, &argv);
  ProcessGroup group = describe_process_group();

  // Admission: at least two processes, and node rank 1 present to be locked.
  if (!process_counts_allowed(group.world_size, group.node_size)) {
    fatal_stop(kProcessCountMessage);
    return -1;
  }
  print_banner(group);
  trace_phase(TraceKind::startup, phase);

  // Configuration, read collectively over the world.
  phase = trace_now();
  std::optional<RunConfig> config = load_run_config(group.world_size);
  if (!config) return -1;
  trace_phase(TraceKind::config, phase);

  // The shared window, collective over the node group, then the test data.
  phase = trace_now();
  SharedItems items = allocate_items(group, *config);
  trace_phase(TraceKind::allocate, phase);
  phase = trace_now();
  if (!publish_items(items, *config, group)) return -1;
  trace_phase(TraceKind::fill, phase);

  // Sweeps until the array is sorted; the run's outcome is its exit status.
  // The trace's room for every sweep is made before the first.
  trace_reserve_sweeps(sweep_bound(items.count, group.node_size));
  std::int64_t sweeps = run_sweeps(&items, group);
  phase = trace_now();
  platform::finalize();
  trace_phase(TraceKind::finalize, phase);

  // The trace, if any, is written once MPI is finalized; it changes nothing
  // of the outcome.
  trace_end_run(
      {group.world_rank, group.world_size, group.node_rank, group.node_size, items.count, sweeps});
  return 0;
}
