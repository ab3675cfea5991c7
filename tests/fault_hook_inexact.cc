// SPDX-License-Identifier: BSD-3-Clause
// The test build's fault hook that makes every pass inexact: at the end of
// each pass (under the lock) it swaps the array's first and last items when
// the first is the smaller, so that every sweep ends unsorted and the run
// meets its sweep bound (tests/sweep_bound_test.sh). The items stay a
// permutation of the fill, which any pass accepts.
//
// KESTREL_TEST_INEXACT_GROUP=G:g: only the passes of world ranks r with
// r mod G = g are inexact, node group g of the G that the interposer's
// KESTREL_TEST_NODE_GROUPS=G splits the machine into; the other groups sort.
// The rank is the launcher's (OMPI_COMM_WORLD_RANK, or PMI_RANK under
// MPICH's hydra): the hook calls no MPI.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "trace/fault_hook.h"

namespace kestrel {

namespace {

// True when this process's passes are to be inexact, decided once.
bool inexact_here() {
  static const bool inexact = [] {
    const char* chosen = std::getenv("KESTREL_TEST_INEXACT_GROUP");
    if (chosen == nullptr) return true;
    const char* rank = std::getenv("OMPI_COMM_WORLD_RANK");
    if (rank == nullptr) rank = std::getenv("PMI_RANK");
    long groups = 0;
    long group = 0;
    if (rank == nullptr || std::sscanf(chosen, "%ld:%ld", &groups, &group) != 2 || groups < 1) {
      std::fprintf(stderr,
                   "fault_hook_inexact: KESTREL_TEST_INEXACT_GROUP=%s, expected G:g "
                   "with a launcher's rank variable set\n",
                   chosen);
      std::abort();
    }
    return std::atol(rank) % groups == group;
  }();
  return inexact;
}

}  // namespace

void fault_hook(FaultPoint point, void* items, std::int64_t bytes) {
  if (point != FaultPoint::pass || items == nullptr || bytes < 16 || !inexact_here()) return;
  auto* values = static_cast<std::int64_t*>(items);
  const std::int64_t last = bytes / 8 - 1;
  if (values[0] < values[last]) std::swap(values[0], values[last]);
}

}  // namespace kestrel
