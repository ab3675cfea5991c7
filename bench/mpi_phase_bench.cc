// SPDX-License-Identifier: BSD-3-Clause
// The MPI library's share of a run, without the program: the calls the
// program makes around its own work, each timed alone, through the same
// platform layer, so that one build against Open MPI and one against MPICH
// show what each library costs. Usage:
//   kestrel_mpi_phase_bench COUNT [ROUNDS]
// Each process starts MPI, forms the node group, allocates a window of
// world_size x 8 x COUNT bytes per process as the program does, writes its
// share of the first COUNT items (the pages the fill touches), then times
// ROUNDS (default 200) barriers over the node group and ROUNDS exclusive
// locks on node rank 1 by every process at once, each hold empty but for the
// program's two MPI_Win_sync, and finalizes with the window still allocated. World rank 0 prints
// one CSV line after a header:
//   procs,count,init,split,allocate,touch,barrier,handover,finalize
// in seconds: init, split, allocate and touch the slowest process's time;
// barrier one barrier's time (the rounds' mean); handover the time per lock
// hold, its hand-over included (all holds' time over their number, from world
// rank 0's view); finalize world rank 0's own.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "mpi_bench_timing.h"
#include "platform/mpi_platform.h"
#include "platform/mpi_testing.h"

using namespace kestrel;

int main(int argc, char** argv) {
  std::int64_t t = now_ns();
  platform::init(&argc, &argv);
  const std::int64_t init_ns = now_ns() - t;
  const platform::Comm world = platform::world_comm();
  const int size = platform::world_size();
  const int rank = platform::world_rank();
  const std::int64_t count = argc > 1 ? std::strtoll(argv[1], nullptr, 10) : 0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  if (count < 1 || rounds < 1 || size < 2) {
    if (rank == 0)
      std::fprintf(stderr, "usage: kestrel_mpi_phase_bench COUNT [ROUNDS] (2 or more processes)\n");
    platform::abort_world(2);
  }

  t = now_ns();
  platform::Comm node = platform::split_shared_node();
  const std::int64_t split_ns = now_ns() - t;
  const int node_rank = platform::comm_rank(node);
  const int node_size = platform::comm_size(node);

  platform::barrier(node);
  t = now_ns();
  std::int64_t* own = nullptr;
  platform::Win window{};
  platform::win_allocate_shared(static_cast<std::int64_t>(size) * 8 * count, 8, node, &own,
                                &window);
  const std::int64_t allocate_ns = now_ns() - t;

  // This process's share of the items, in node rank 0's segment.
  std::int64_t* items = platform::win_shared_query(window, 0);
  const std::int64_t begin = count * node_rank / node_size;
  const std::int64_t end = count * (node_rank + 1) / node_size;
  platform::barrier(node);
  t = now_ns();
  for (std::int64_t i = begin; i < end; ++i) items[i] = count - i;
  const std::int64_t touch_ns = now_ns() - t;

  platform::barrier(node);
  t = now_ns();
  for (int i = 0; i < rounds; ++i) platform::barrier(node);
  const std::int64_t barrier_ns = (now_ns() - t) / rounds;

  // Every process takes the lock ROUNDS times, all at once, as in a sweep:
  // the node group's holds one after another, so the time per hold is the
  // whole over every process's holds.
  platform::barrier(node);
  t = now_ns();
  for (int i = 0; i < rounds; ++i) {
    platform::win_lock_exclusive(1, window);
    platform::win_sync(window);
    platform::win_sync(window);
    platform::win_unlock(1, window);
  }
  platform::barrier(node);
  const std::int64_t locks_ns = now_ns() - t;
  const double handover =
      static_cast<double>(locks_ns) / (static_cast<double>(rounds) * node_size) / 1e9;

  const double init = slowest(init_ns, world);
  const double split = slowest(split_ns, world);
  const double allocate = slowest(allocate_ns, world);
  const double touch = slowest(touch_ns, world);
  const double barrier = slowest(barrier_ns, world);
  t = now_ns();
  platform::finalize();
  const double finalize = static_cast<double>(now_ns() - t) / 1e9;
  if (rank == 0) {
    std::printf("procs,count,init,split,allocate,touch,barrier,handover,finalize\n");
    std::printf("%d,%lld,%.6f,%.6f,%.6f,%.6f,%.9f,%.9f,%.6f\n", size, static_cast<long long>(count),
                init, split, allocate, touch, barrier, handover, finalize);
  }
  return 0;
}
