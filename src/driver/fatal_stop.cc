/*
 * Writes and flushes the message first, since the abort may not return.
 */
#include "driver/fatal_stop.h"

#include <cstdio>

#include "platform/mpi_platform.h"

namespace kestrel {

void fatal_stop(const char* message) {
  std::fputs(message, stderr);
  std::fflush(stderr);
  platform::abort_world(1);
}

}  // namespace kestrel
