// SPDX-License-Identifier: BSD-3-Clause
// Backing store for shared pages before they are written. A shared window's
// backing file takes no space until written, so a file system that fills up
// in the meantime (other jobs in the same /dev/shm) turns a plain store into a
// SIGBUS. Faulting the pages in first turns that into an answer.
#pragma once

#include <cstdint>

namespace kestrel {

/// What reserve_pages_for_writing found.
enum class PageReservation {
  /// Every page of the range is backed and writable.
  kReserved,
  /// The kernel does not know MADV_POPULATE_WRITE (before Linux 5.14): nothing
  /// was done, and a store may still find no backing.
  kUnsupported,
  /// Some page could not be backed: the file system behind the mapping is
  /// full, or memory ran out. `error` says which.
  kFailed,
};

struct PageReservationResult {
  PageReservation outcome;
  /// The errno of the failure; 0 unless `outcome` is kFailed.
  int error;
};

/// Faults in, writable, every page that holds a byte of [begin, begin +
/// bytes) with madvise(MADV_POPULATE_WRITE), as the first store to each page
/// would, without changing any byte. `begin` need not be page-aligned; the
/// range must lie in one writable mapping. Zero bytes reserve nothing.
PageReservationResult reserve_pages_for_writing(void* begin, std::int64_t bytes);

/// Marks this process's mapping of the pages that lie wholly inside [begin,
/// begin + bytes) with madvise(MADV_SEQUENTIAL), so that the kernel keeps no
/// recency for them: when the mapping is torn down (munmap, or the process's
/// exit) it drops each page's entry without marking the page accessed and
/// moving it between the LRU lists, which is most of the teardown's time for
/// a shared file mapping whose every page this process touched. Changes no
/// byte, backing or protection, and no page outside the range (the partial
/// pages at its ends are left as they are). Shared memory has no read-ahead
/// for the advice to start; the kernel's reclaim disregards the pages'
/// accessed bits too, which matters only where shared memory is swapped out
/// under memory pressure. The range must lie in one mapping. Returns false
/// where the kernel refused the advice; the mapping is then as it was.
bool advise_pages_without_recency(void* begin, std::int64_t bytes);

}  // namespace kestrel
