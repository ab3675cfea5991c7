// SPDX-License-Identifier: BSD-3-Clause
// The test build's fault hook, at the point KESTREL_FAULT_AT names (the first
// time the run meets it). At "config-open", between the look at the
// configuration's name and its open, every process puts a FIFO in the file's
// place, as someone else could at that moment. At "start-up", "fill", "sweeps"
// or "check", every process takes every free byte of /dev/shm into a file of
// its own, as
// another user's fallocate would: the next page of shared memory first
// touched after that, the items' or the MPI library's, finds none to take.
// Where the point hands over the items (the check), their pages are given
// back to the tmpfs first (MADV_REMOVE), as pages the fill never backed
// would be (a kernel before 5.14): the check's reads then take the fault in
// every run, where the library may have no new page left to touch. Only for
// tests run in a private /dev/shm: it fills whatever /dev/shm the process
// sees.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run/run_config.h"
#include "trace/fault_hook.h"

namespace kestrel {

namespace {

const char* point_name(FaultPoint point) {
  switch (point) {
    case FaultPoint::start_up:
      return "start-up";
    case FaultPoint::config_open:
      return "config-open";
    case FaultPoint::fill:
      return "fill";
    case FaultPoint::sweeps:
      return "sweeps";
    case FaultPoint::pass:
      // Not a point of this build's: the inexact pass's
      // (fault_hook_inexact.cc).
      return nullptr;
    case FaultPoint::check:
      return "check";
  }
  return "";
}

// Takes every free byte of /dev/shm into one file, in steps that halve once
// a step no longer fits.
void fill_shared_memory() {
  char path[64];
  std::snprintf(path, sizeof path, "/dev/shm/kestrel-fault-fill.%ld", static_cast<long>(getpid()));
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct statvfs info {};
  std::int64_t step = 1 << 20;
  if (statvfs("/dev/shm", &info) == 0) {
    step = static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
  }
  std::int64_t filled = lseek(fd, 0, SEEK_END);
  while (step >= 4096) {
    if (fallocate(fd, 0, filled, step) == 0) {
      filled += step;
    } else {
      step /= 2;
    }
  }
  close(fd);
}

// Renames a FIFO of this process's own, made beside the configuration, over
// it: the name changes in one step, from a regular file to a FIFO.
void swap_in_fifo() {
  char fifo[64];
  std::snprintf(fifo, sizeof fifo, "kestrel-fault-fifo.%ld", static_cast<long>(getpid()));
  if (mkfifo(fifo, 0600) == 0) std::rename(fifo, kConfigPath);
}

}  // namespace

void fault_hook(FaultPoint point, void* items, std::int64_t bytes) {
  static bool fired = false;
  const char* wanted = std::getenv("KESTREL_FAULT_AT");
  const char* name = point_name(point);
  if (fired || wanted == nullptr || name == nullptr || std::strcmp(wanted, name) != 0) return;
  fired = true;
  if (point == FaultPoint::config_open) {
    swap_in_fifo();
    return;
  }
  if (items != nullptr && bytes > 0) {
    // The whole pages inside the items only: the pages around them are not
    // the items'.
    std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(items) + page - 1) / page * page;
    std::uintptr_t end =
        (reinterpret_cast<std::uintptr_t>(items) + static_cast<std::uintptr_t>(bytes)) / page *
        page;
    if (begin < end) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_REMOVE);
  }
  fill_shared_memory();
}

}  // namespace kestrel
