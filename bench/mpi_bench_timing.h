// SPDX-License-Identifier: BSD-3-Clause
// The clock and the slowest-process reduction that the MPI benchmarks time
// their phases with.
#pragma once

#include <time.h>

#include <cstdint>

#include "platform/mpi_platform.h"
#include "platform/mpi_testing.h"

namespace kestrel {

/// CLOCK_MONOTONIC in nanoseconds.
inline std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

/// The slowest process's time in seconds: the maximum of `ns` over `comm`.
/// Collective over `comm`.
inline double slowest(std::int64_t ns, platform::Comm comm) {
  return static_cast<double>(platform::allreduce_int64(ns, platform::Reduction::max, comm)) / 1e9;
}

}  // namespace kestrel
