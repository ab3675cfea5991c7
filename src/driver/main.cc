// kestrel: sorts, in place and in parallel, an array of int64 held in one MPI
// shared-memory window, by repeated locked selection passes over each
// process's chunk until a check finds the array non-decreasing.

#include <optional>

#include "driver/config_file.h"
#include "driver/fatal_stop.h"
#include "driver/process_group.h"
#include "items/fill_step.h"
#include "items/shared_items.h"
#include "platform/mpi_platform.h"
#include "sort/sweeps.h"

using namespace kestrel;

int main(int argc, char** argv) {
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

  // Configuration, read collectively over the world.
  std::optional<RunConfig> config = load_run_config(group.world_size);
  if (!config) return -1;

  // The shared window, collective over the node group, then the test data.
  SharedItems items = allocate_items(group, *config);
  if (!publish_items(items, *config, group)) return -1;

  // Sweeps until the array is sorted; the run's outcome is its exit status.
  run_sweeps(&items, group);
  platform::finalize();
  return 0;
}
