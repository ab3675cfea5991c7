// SPDX-License-Identifier: BSD-3-Clause
#include "run/fatal_stop.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>

#include "platform/mpi_platform.h"

namespace kestrel {
namespace {

// Under MPICH's launcher each process's standard error is a pipe to the
// node's proxy, and the abort kills the proxy at once: lines it has not read
// yet are lost (half the runs of four processes showed none). So before the
// abort the process waits, at most a second, until the pipe holds no unread
// byte. Only a pipe is waited for: on a terminal FIONREAD counts the input.
void wait_until_stderr_is_read() {
  struct stat info;
  if (fstat(2, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
  for (int tick = 0; tick < 1000; ++tick) {
    int unread = 0;
    if (ioctl(2, FIONREAD, &unread) != 0 || unread == 0) return;
    timespec millisecond{0, 1000000};
    nanosleep(&millisecond, nullptr);
  }
}

// Every stop's line: written whole, flushed, and read by the launcher before
// the abort can take it.
void write_stop_line(const char* message) {
  std::fputs(message, stderr);
  std::fflush(stderr);
  wait_until_stderr_is_read();
}

}  // namespace

void fatal_stop(const char* message) {
  write_stop_line(message);
  platform::abort_world(1);
}

void fatal_stop_together(const char* message) {
  write_stop_line(message);
  // Every line is out once all processes are here.
  platform::barrier_world();
  platform::abort_world(1);
}

void fatal_stop_together(const char* message, platform::Comm group_comm) {
  write_stop_line(message);
  // Every line of the group is out once all its processes are here.
  platform::barrier(group_comm);
  platform::abort_world(1);
}

}  // namespace kestrel
