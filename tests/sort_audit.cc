// Runs the real allocation, fill and sweeps under mpiexec for each count given
// on the command line and each fill mode, then checks in every process that
// the array is non-decreasing, that it is a permutation of what the fill
// wrote, and that the sweeps stayed within their bound.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "driver/process_group.h"
#include "items/fill_step.h"
#include "items/shared_items.h"
#include "platform/mpi_platform.h"
#include "sort/sweeps.h"

using namespace kestrel;

namespace {

struct Mode {
  const char* name;
  std::int64_t seed;
  std::int32_t randomize;
};

// Many ties, the full 15-bit range, and strictly descending.
const Mode kModes[] = {{"random seed=10", 10, 1},
                       {"random seed=2^40", std::int64_t{1} << 40, 1},
                       {"descending", 1, 0}};

std::vector<std::int64_t> snapshot(const SharedItems& items) {
  // Reading outside the sweeps needs the same acquire as the check does.
  platform::win_lock_shared_nocheck(0, items.window);
  platform::win_sync(items.window);
  std::vector<std::int64_t> copy(items.base, items.base + items.count);
  platform::win_unlock(0, items.window);
  return copy;
}

// Returns the number of failed checks in this process.
int audit_one(const ProcessGroup& group, std::int64_t count, const Mode& mode) {
  RunConfig config{count, mode.seed, mode.randomize};
  SharedItems items = allocate_items(group, config);
  publish_items(items, config, group);

  query_items_base(&items);
  std::vector<std::int64_t> filled = snapshot(items);
  // No pass may start before every process holds its copy of the fill.
  platform::barrier(group.node_comm);

  std::int64_t sweeps = run_sweeps(&items, group);
  std::vector<std::int64_t> result = snapshot(items);

  int failures = 0;
  auto report = [&](const char* what, std::int64_t index, std::int64_t got, std::int64_t expected) {
    std::fprintf(stderr,
                 "FAIL rank %d, count %lld, %s: %s at index %lld: got %lld, expected %lld\n",
                 group.world_rank, static_cast<long long>(count), mode.name, what,
                 static_cast<long long>(index), static_cast<long long>(got),
                 static_cast<long long>(expected));
    ++failures;
  };

  for (std::int64_t i = 1; i < count; ++i) {
    if (result[i] < result[i - 1]) {
      report("descent", i, result[i], result[i - 1]);
      break;
    }
  }
  std::vector<std::int64_t> expected = filled;
  std::sort(expected.begin(), expected.end());
  for (std::int64_t i = 0; i < count; ++i) {
    if (result[i] != expected[i]) {
      report("not a permutation of the fill", i, result[i], expected[i]);
      break;
    }
  }
  std::int64_t bound = sweep_bound(count, group.node_size);
  if (sweeps < 1 || sweeps > bound) report("sweep count", -1, sweeps, bound);
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  platform::init(&argc, &argv);
  ProcessGroup group = describe_process_group();
  if (!process_counts_allowed(group.world_size, group.node_size)) {
    std::fprintf(stderr, "sort_audit needs at least two processes on one machine\n");
    platform::abort_world(1);
    return 1;
  }

  int failures = 0;
  int runs = 0;
  for (int arg = 1; arg < argc; ++arg) {
    // Only whole numbers are counts: a launcher's post-flags may stand first.
    char* end = nullptr;
    std::int64_t count = std::strtoll(argv[arg], &end, 10);
    if (end == argv[arg] || *end != '\0' || count < 1) continue;
    for (const Mode& mode : kModes) {
      failures += audit_one(group, count, mode);
      ++runs;
    }
  }
  if (group.world_rank == 0) {
    std::printf("sort_audit over %d processes: %d runs, %d failed checks in rank 0\n",
                group.world_size, runs, failures);
  }
  platform::finalize();
  return failures == 0 ? 0 : 1;
}
