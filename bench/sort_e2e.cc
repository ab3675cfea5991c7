// SPDX-License-Identifier: BSD-3-Clause
// The whole sort under mpiexec, timed: the real allocation, fill and sweeps
// with one chosen path of the pass, through its plan. Usage:
//   kestrel_sort_e2e COUNT FILL [PATH [VALUE_BOUND]]
// FILL is the name of a fill mode of the table (kestrel_fill_modes lists
// them: random, descending); PATH is fastest (the default), reference, portable, avx2,
// blocked_portable, blocked_avx2, bucket or slot; VALUE_BOUND is the random values' upper bound
// (default 32768). World rank 0 prints one CSV line:
//   path,fill,count,procs,sweeps,seconds,seconds_per_sweep
// timed from a barrier after the fill to a barrier after the last sweep.
// With KESTREL_TRACE set it records and writes the trace as kestrel does, so
// that the same runs show what recording costs.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "driver/admission.h"
#include "items/fill_step.h"
#include "items/shared_items.h"
#include "items/test_data.h"
#include "platform/mpi_platform.h"
#include "run/process_group.h"
#include "sort/chunk.h"
#include "sort/pass_plan.h"
#include "sort/sweeps.h"
#include "trace/trace.h"

using namespace kestrel;

namespace {

// Stops every process with a usage line from rank 0, which names the fill
// modes of the table.
void refuse(const ProcessGroup& group, const char* why) {
  if (group.world_rank == 0) {
    std::string fills;
    for (const FillModeRow& row : kFillModes) {
      if (!fills.empty()) fills += '|';
      fills += row.name;
    }
    std::fprintf(stderr,
                 "kestrel_sort_e2e: %s\nusage: kestrel_sort_e2e COUNT %s "
                 "[fastest|reference|portable|avx2|blocked_portable|blocked_avx2|bucket|slot "
                 "[VALUE_BOUND]] (at least two processes)\n",
                 why, fills.c_str());
  }
  platform::abort_world(1);
}

}  // namespace

int main(int argc, char** argv) {
  trace_begin_run();
  platform::init(&argc, &argv);
  ProcessGroup group = describe_process_group();
  if (!process_counts_allowed(group.world_size, group.node_size)) {
    refuse(group, "needs at least two processes on one machine");
  }
  if (argc < 3) refuse(group, "missing arguments");
  const std::int64_t count = std::strtoll(argv[1], nullptr, 10);
  if (count < 1) refuse(group, "bad COUNT");
  const std::optional<FillMode> fill = fill_mode_named(argv[2]);
  if (!fill) {
    refuse(group, "no fill mode of that name");
    return 1;
  }
  const char* path_name = argc > 3 ? argv[3] : "fastest";
  const bool fastest = std::strcmp(path_name, "fastest") == 0;
  const PassPath* path = find_pass_path(path_name);
  if (!fastest && (path == nullptr || !pass_path_runs_here(*path))) {
    refuse(group, "unknown path, or AVX2 path without AVX2");
  }
  const std::int64_t bound = argc > 4 ? std::strtoll(argv[4], nullptr, 10) : 32768;
  if (bound < 1) refuse(group, "bad VALUE_BOUND");

  RunConfig config{count, bound, *fill};
  SharedItems items = allocate_items(group, config);
  publish_items(&items, config, group);
  checksum_items_for_trace(items, group);

  // Timed with the plan, as in the program: run_sweeps makes the program's
  // own (fastest), and a named path's is made here.
  auto start = std::chrono::steady_clock::now();
  std::int64_t sweeps = 0;
  if (fastest) {
    sweeps = run_sweeps(&items, group);
  } else {
    const ChunkBounds chunk = chunk_bounds(count, group.node_rank, group.node_size);
    sweeps = run_sweeps_with(&items, group,
                             plan_pass_path(*path, count, chunk.chunk_begin, chunk.chunk_end));
  }
  platform::barrier(group.node_comm);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (group.world_rank == 0) {
    std::printf("%s,%s,%lld,%d,%lld,%.6f,%.6f\n", path_name, fill_mode_row(*fill).name,
                static_cast<long long>(count), group.world_size, static_cast<long long>(sweeps),
                seconds, seconds / static_cast<double>(sweeps));
  }
  platform::finalize();
  trace_end_run({.world_rank = group.world_rank,
                 .world_size = group.world_size,
                 .node_rank = group.node_rank,
                 .node_size = group.node_size,
                 .count = count,
                 .sweeps = sweeps,
                 .processor_name = group.processor_name,
                 .number_of_items = config.number_of_items,
                 .seed = config.seed,
                 .randomize = randomize_of(config.fill),
                 .fill_modes = trace_fill_modes()});
  return 0;
}
