// SPDX-License-Identifier: BSD-3-Clause
#include "items/page_reserve.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

// Older C library headers lack the advice; the kernel's value is fixed.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace kestrel {

PageReservationResult reserve_pages_for_writing(void* begin, std::int64_t bytes) {
  if (bytes <= 0) return {PageReservation::kReserved, 0};
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(begin) & ~(page - 1);
  const std::uintptr_t end =
      reinterpret_cast<std::uintptr_t>(begin) + static_cast<std::uintptr_t>(bytes);
  const std::uintptr_t length = (end - first + page - 1) & ~(page - 1);
  // The advice fails at the first page it cannot back (EFAULT for a full
  // file system, which a store would meet as SIGBUS; ENOMEM when memory runs
  // out); EINTR only when a fatal signal is already on its way.
  if (madvise(reinterpret_cast<void*>(first), length, MADV_POPULATE_WRITE) == 0) {
    return {PageReservation::kReserved, 0};
  }
  if (errno == EINVAL) return {PageReservation::kUnsupported, 0};
  return {PageReservation::kFailed, errno};
}

bool advise_pages_without_recency(void* begin, std::int64_t bytes) {
  if (bytes <= 0) return true;
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(begin);
  const std::uintptr_t first = (at + page - 1) & ~(page - 1);
  const std::uintptr_t end = (at + static_cast<std::uintptr_t>(bytes)) & ~(page - 1);
  if (first >= end) return true;
  // VM_SEQ_READ is the flag every kernel's unmap tests before it marks a
  // mapped page accessed (from 6.3 VM_RAND_READ is tested too).
  return madvise(reinterpret_cast<void*>(first), end - first, MADV_SEQUENTIAL) == 0;
}

}  // namespace kestrel
