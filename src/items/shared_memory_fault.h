// SPDX-License-Identifier: BSD-3-Clause
// The stop when shared memory runs out under a store or a load. A page of a
// file in a tmpfs (the window, the MPI library's own segments) takes its
// memory only when first touched; when the tmpfs is full by then, the touch
// raises SIGBUS. The handler installed here turns that one case into the
// program's line and status, and leaves every other SIGBUS a crash.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel {

/// The fatal message when a page of the items cannot be backed: the shared
/// memory ran out.
inline constexpr char kNoSharedMemoryMessage[] = "Not enough shared memory for the items...\n";

/// The fatal message when a page of the MPI library's own shared memory (its
/// transport's segments, the window's control pages) cannot be backed.
inline constexpr char kNoLibrarySharedMemoryMessage[] =
    "Not enough shared memory for the MPI library...\n";

/// The exit status of a process that took such a fault: that of the
/// program's fatal stops.
inline constexpr int kSharedMemoryFaultStatus = 1;

/// What a SIGBUS was.
enum class BusFault {
  /// BUS_ADRERR inside the items.
  items,
  /// BUS_ADRERR inside another shared mapping of a file on a memory file
  /// system (device major 0, as tmpfs): the library's shared memory.
  library_shared_memory,
  /// Anything else: a real fault, or a signal sent by someone.
  other,
};

/// One line of /proc/self/maps, without its line feed.
struct MapsLine {
  const char* text;
  std::size_t length;
};

/// Whether one line of /proc/self/maps ("start-end perms offset major:minor
/// inode path") covers `address` and is a shared mapping ('s') of a file
/// (a path from '/') whose device's major number is 0. Sets `*covers` to
/// whether the line's range holds `address`, whatever the rest.
bool maps_line_is_shared_memory(MapsLine line, std::uintptr_t address, bool* covers);

/// Classifies a SIGBUS of si_code `code` at `address`, given the items'
/// [items_begin, items_end) and `maps`, the text of /proc/self/maps.
/// Async-signal-safe: no allocation, no locks.
BusFault classify_bus_fault(int code, std::uintptr_t address, std::uintptr_t items_begin,
                            std::uintptr_t items_end, const char* maps, std::size_t length);

/// Records where the items are in this process, for the handler: set once
/// the address is known, before the items are first touched.
void note_items_memory(const void* begin, std::int64_t bytes);

/// Installs the SIGBUS handler for the rest of the process (sigaction with
/// SA_SIGINFO). A fault classified `items` or `library_shared_memory` writes its
/// message to standard error with write(2) and ends the process with
/// _exit(kSharedMemoryFaultStatus); any other SIGBUS resets the default
/// action and raises the signal again, so that it ends the process as it
/// would have. Only async-signal-safe calls: open, read, close of
/// /proc/self/maps, write, _exit, sigaction, raise. Call it before MPI_Init:
/// Open MPI (its backtrace handler, MCA parameter opal_signal) and MPICH's
/// UCX install a SIGBUS handler in MPI_Init only where none is installed, and
/// leave this one in place; faults inside MPI_Init are then covered too.
void install_shared_memory_fault_stop();

}  // namespace kestrel
