#include "run/fatal_stop.h"

#include <cstdio>

#include "platform/mpi_platform.h"

namespace kestrel {

void fatal_stop(const char* message) {
  std::fputs(message, stderr);
  std::fflush(stderr);
  platform::abort_world(1);
}

void fatal_stop_together(const char* message) {
  std::fputs(message, stderr);
  std::fflush(stderr);
  // Every line is out once all processes are here.
  platform::barrier_world();
  platform::abort_world(1);
}

}  // namespace kestrel
