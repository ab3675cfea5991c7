// SPDX-License-Identifier: BSD-3-Clause
// The exclusive lock on node rank 1 under contention, as the sort takes it:
// every process of the node group enters many locked sections, and in each
// increments a shared counter in node rank 0's segment with a plain load and
// a plain store, between the same MPI_Win_sync calls as a pass. If the lock
// ever let two holders in at once, an increment would be lost and the total
// would fall short; a holder slot beside the counter catches the overlap
// itself. Failures name rank, section, got and expected, are summed over all
// ranks, and rank 0 prints one verdict. Usage: lock_contention [SECTIONS]
// (locked sections per process, default 5000).
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "audit_report.h"
#include "driver/admission.h"
#include "platform/memory_order.h"
#include "platform/mpi_platform.h"
#include "platform/mpi_testing.h"
#include "run/process_group.h"
#include "sort/sweeps.h"

using namespace kestrel;

namespace {

// Where the shared words live; the lock is the sort's own, kLockRank.
constexpr int kCounter = 0;
constexpr int kHolder = 1;  // node rank inside the section, or -1
// Loads of the counter between its load and its store, to widen the window in
// which a second holder would be seen.
constexpr int kWatchLoads = 16;

AuditReport audit;

void report(const char* what, std::int64_t section, std::int64_t got, std::int64_t expected) {
  audit_fail(&audit, ": %s in section %" PRId64 ": got %" PRId64 ", expected %" PRId64 "\n", what,
             section, got, expected);
}

std::int64_t sections_of(int argc, char** argv) {
  for (int arg = 1; arg < argc; ++arg) {
    char* end = nullptr;
    long long value = std::strtoll(argv[arg], &end, 10);
    if (end != argv[arg] && *end == '\0' && value > 0) return value;
  }
  return 5000;
}

}  // namespace

int main(int argc, char** argv) {
  platform::init(&argc, &argv);
  ProcessGroup group = describe_process_group();
  audit.group = &group;
  if (!process_counts_allowed(group.world_size, group.node_size)) {
    std::fprintf(stderr, "lock_contention needs at least two processes in every node group\n");
    platform::abort_world(1);
    return 1;
  }
  const std::int64_t sections = sections_of(argc, argv);

  // The window: two words in every segment; only node rank 0's are used.
  std::int64_t* own = nullptr;
  platform::Win window{};
  platform::win_allocate_shared(2 * 8, 8, group.node_comm, &own, &window);
  std::int64_t* words = platform::win_shared_query(window, 0);

  // Start: node rank 0 clears the words, handed to the holders by the
  // barrier.
  if (group.node_rank == 0) {
    words[kCounter] = 0;
    words[kHolder] = -1;
    platform::win_sync_nocheck(window);
  }
  platform::barrier(group.node_comm);

  // The locked sections, each after the previous holder's and before the next
  // holder's, as a pass.
  for (std::int64_t section = 0; section < sections; ++section) {
    platform::win_lock_exclusive(kLockRank, window);
    platform::win_sync_around(window, [&] {
      if (words[kHolder] != -1) report("another holder on entry", section, words[kHolder], -1);
      words[kHolder] = group.node_rank;
      std::int64_t value = words[kCounter];
      // Volatile loads: the compiler must make each, so a store of another
      // holder in between would be seen.
      const volatile std::int64_t* watched = &words[kCounter];
      for (int load = 0; load < kWatchLoads; ++load) {
        if (*watched != value) {
          report("counter changed under the lock", section, *watched, value);
          break;
        }
      }
      words[kCounter] = value + 1;
      if (words[kHolder] != group.node_rank) {
        report("holder changed under the lock", section, words[kHolder], group.node_rank);
      }
      words[kHolder] = -1;
    });
    platform::win_unlock(kLockRank, window);
  }

  // Total: after the barrier every increment is in, read after the holders'
  // stores.
  platform::barrier(group.node_comm);
  std::int64_t total = platform::win_sync_around_nocheck(window, [&] { return words[kCounter]; });
  if (total != sections * group.node_size) {
    report("counter after all sections", -1, total, sections * group.node_size);
  }

  // One verdict over all ranks.
  std::int64_t all_failures =
      audit_verdict(audit, "lock_contention over %d processes: %" PRId64 " locked sections each",
                    group.world_size, sections);
  platform::win_free(&window);
  platform::comm_free(&group.node_comm);
  platform::finalize();
  return all_failures == 0 ? 0 : 1;
}
