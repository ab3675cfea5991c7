// SPDX-License-Identifier: BSD-3-Clause
// The fill against its floor, under mpiexec: every process allocates its
// window as the program does (world_size x 8 x COUNT bytes), takes its range
// of the items as the fill cuts them (fill_range over the node group), and
// after a barrier backs that range's pages with MADV_POPULATE_WRITE
// (reserve_pages_for_writing), then stores into it. MODE floor stores one
// plain value per item (the least any fill can store); MODE random and
// descending write the program's items (write_test_items_range, as the fill
// step does). One mode per run, as each run backs a fresh window; run the
// modes in turn. Usage:
//   kestrel_fill_floor_bench COUNT floor|random|descending
// World rank 0 prints one CSV line after a header:
//   procs,count,mode,backing,stores,fill
// in seconds, each the slowest writer's: backing the advice, stores the
// stores after it, fill the two together.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "items/page_reserve.h"
#include "items/test_data.h"
#include "mpi_bench_timing.h"
#include "platform/mpi_platform.h"
#include "platform/mpi_testing.h"
#include "run/run_config.h"

using namespace kestrel;

int main(int argc, char** argv) {
  platform::init(&argc, &argv);
  const platform::Comm world = platform::world_comm();
  const int size = platform::world_size();
  const int rank = platform::world_rank();
  const std::int64_t count = argc > 2 ? std::strtoll(argv[1], nullptr, 10) : 0;
  const char* mode = argc > 2 ? argv[2] : "";
  const bool floor = std::strcmp(mode, "floor") == 0;
  const bool random = std::strcmp(mode, "random") == 0;
  if (count < 1 || (!floor && !random && std::strcmp(mode, "descending") != 0)) {
    if (rank == 0) {
      std::fprintf(stderr, "usage: kestrel_fill_floor_bench COUNT floor|random|descending\n");
    }
    platform::abort_world(2);
  }

  platform::Comm node = platform::split_shared_node();
  const int node_rank = platform::comm_rank(node);
  const int node_size = platform::comm_size(node);
  std::int64_t* own = nullptr;
  platform::Win window{};
  platform::win_allocate_shared(static_cast<std::int64_t>(size) * 8 * count, 8, node, &own,
                                &window);
  std::int64_t* items = platform::win_shared_query(window, 0);
  const FillRange range = fill_range(count, node_rank, node_size);
  const RunConfig config{count, 32768, random ? FillMode::random : FillMode::descending};

  platform::barrier(node);
  const std::int64_t start = now_ns();
  PageReservationResult reserved =
      reserve_pages_for_writing(items + range.begin, 8 * (range.end - range.begin));
  const std::int64_t backed = now_ns();
  if (floor) {
    for (std::int64_t i = range.begin; i < range.end; ++i) items[i] = i;
  } else {
    write_test_items_range(items, count, range.begin, range.end, config, 12345);
  }
  const std::int64_t stored = now_ns();
  if (reserved.outcome == PageReservation::kFailed) {
    std::fprintf(stderr, "kestrel_fill_floor_bench: rank %d: no backing (errno %d)\n", rank,
                 reserved.error);
    platform::abort_world(1);
  }

  const double backing = slowest(backed - start, world);
  const double stores = slowest(stored - backed, world);
  const double fill = slowest(stored - start, world);
  platform::win_free(&window);
  platform::comm_free(&node);
  if (rank == 0) {
    std::printf("procs,count,mode,backing,stores,fill\n");
    std::printf("%d,%lld,%s,%.6f,%.6f,%.6f\n", size, static_cast<long long>(count), mode, backing,
                stores, fill);
  }
  platform::finalize();
  return 0;
}
