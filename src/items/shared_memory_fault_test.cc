// SPDX-License-Identifier: BSD-3-Clause
#include "items/shared_memory_fault.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kestrel {
namespace {

// Two mappings of /proc/self/maps's form around the addresses below.
std::string maps_with(const char* second_line) {
  // The fixed lines lie below and above the addresses tested, so the scan has to step over a line
  // that does not cover the address before it reaches the one under test.
  return std::string("55d0c0000000-55d0c0021000 r-xp 00000000 08:01 131 /usr/bin/kestrel\n") +
         second_line + "\n" + "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0 [stack]\n";
}

TEST(SharedMemoryFault, ClassifiesByCodeAddressAndMapping) {
  const std::uintptr_t inside = 0x7f0000000800;
  struct Case {
    const char* name;
    const char* line;
    int code;
    std::uintptr_t address;
    BusFault expected;
  };
  const Case cases[] = {
      {"the transport's segment",
       "7f0000000000-7f0000100000 rw-s 00000000 00:1a 77 /dev/shm/k/vader_segment.h.0.1.0",
       BUS_ADRERR, inside, BusFault::library_shared_memory},
      {"an unlinked memory file",
       "7f0000000000-7f0000100000 rw-s 00000000 00:01 9 /dev/shm/mpich_shar_tmpAbC123 (deleted)",
       BUS_ADRERR, inside, BusFault::library_shared_memory},
      {"System V shared memory",
       "7f0000000000-7f0000100000 rw-s 00000000 00:01 360495 /SYSV00000000 (deleted)", BUS_ADRERR,
       inside, BusFault::library_shared_memory},
      {"an object error, not an address",
       "7f0000000000-7f0000100000 rw-s 00000000 00:1a 77 /dev/shm/x", BUS_OBJERR, inside,
       BusFault::other},
      {"a private mapping", "7f0000000000-7f0000100000 rw-p 00000000 00:1a 77 /dev/shm/x",
       BUS_ADRERR, inside, BusFault::other},
      {"a disk file", "7f0000000000-7f0000100000 rw-s 00000000 08:01 77 /home/u/data", BUS_ADRERR,
       inside, BusFault::other},
      {"a disk of a major above 255", "7f0000000000-7f0000100000 rw-s 00000000 103:02 77 /data",
       BUS_ADRERR, inside, BusFault::other},
      {"shared anonymous memory, no file", "7f0000000000-7f0000100000 rw-s 00000000 00:00 0",
       BUS_ADRERR, inside, BusFault::other},
      {"one past the mapping's end", "7f0000000000-7f0000100000 rw-s 00000000 00:1a 77 /dev/shm/x",
       BUS_ADRERR, 0x7f0000100000, BusFault::other},
      {"its first byte", "7f0000000000-7f0000100000 rw-s 00000000 00:1a 77 /dev/shm/x", BUS_ADRERR,
       0x7f0000000000, BusFault::library_shared_memory},
      {"a start of 17 digits, whose last 16 would cover the address",
       "100007f0000000000-7f0000100000 rw-s 00000000 00:1a 77 /dev/shm/x", BUS_ADRERR, inside,
       BusFault::other},
      {"a line cut before its path", "7f0000000000-7f0000100000 rw-s 00000000 00:1a", BUS_ADRERR,
       inside, BusFault::other},
  };
  for (const Case& c : cases) {
    std::string maps = maps_with(c.line);
    EXPECT_EQ(classify_bus_fault(c.code, c.address, 0, 0, maps.data(), maps.size()), c.expected)
        << c.name << ": " << c.line;
  }
  // The items come first, whatever mapping holds them, for an address error
  // only.
  std::string maps = maps_with("7f0000000000-7f0000100000 rw-s 00000000 00:1a 77 /dev/shm/x");
  EXPECT_EQ(classify_bus_fault(BUS_ADRERR, inside, inside, inside + 8, maps.data(), maps.size()),
            BusFault::items);
  EXPECT_EQ(
      classify_bus_fault(BUS_ADRERR, inside + 8, inside, inside + 8, maps.data(), maps.size()),
      BusFault::library_shared_memory);
  EXPECT_EQ(classify_bus_fault(BUS_OBJERR, inside, inside, inside + 8, maps.data(), maps.size()),
            BusFault::other);
  EXPECT_EQ(classify_bus_fault(BUS_ADRERR, inside, 0, 0, maps.data(), 0), BusFault::other);
  // A text that ends inside its only line, each in a buffer of its exact
  // length: no byte past the end is read (the sanitizer build sees one).
  for (const char* cut : {"7f0000000000", "7f0000000000-", "7f0000000000-7f0000100000",
                          "7f0000000000-7f0000100000 rw-s", "7f0000000000-7f0000100000 rw-s 0 00",
                          "7f0000000000-7f0000100000 rw-s 00000000 00:1a 77"}) {
    std::vector<char> text(cut, cut + std::strlen(cut));
    EXPECT_EQ(classify_bus_fault(BUS_ADRERR, inside, 0, 0, text.data(), text.size()),
              BusFault::other)
        << cut;
  }
}

// A shared mapping of two pages over a memory file of one: a touch of the
// second page raises SIGBUS with BUS_ADRERR, as a page of a full tmpfs does.
char* map_past_end(int flags) {
  long page = sysconf(_SC_PAGESIZE);
  int fd = memfd_create("kestrel_shared_memory_fault_test", 0);
  if (fd < 0 || ftruncate(fd, page) != 0) return nullptr;
  // Mapping beyond the file's end succeeds; only the access faults. The result points at the first
  // byte of the second page, so byte - 8 is still backed.
  void* p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, flags, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p) + page;
}

// Volatile keeps the compiler from dropping a store that nothing reads.
void touch(volatile char* byte) { *byte = 1; }

// Standard error exactly `text`, byte for byte (a regular expression would
// stop at a NUL).
::testing::Matcher<const std::string&> exactly(const char* text) { return std::string(text); }

TEST(SharedMemoryFaultDeathTest, HandlerStopsWithTheLineOrLeavesTheSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_shared_memory_fault_stop();
        touch(map_past_end(MAP_SHARED));
      },
      ::testing::ExitedWithCode(kSharedMemoryFaultStatus), exactly(kNoLibrarySharedMemoryMessage));
  // With no standard input, the handler's open of the mappings is descriptor
  // 0, and still read.
  EXPECT_EXIT(
      {
        install_shared_memory_fault_stop();
        char* byte = map_past_end(MAP_SHARED);
        close(STDIN_FILENO);
        touch(byte);
      },
      ::testing::ExitedWithCode(kSharedMemoryFaultStatus), exactly(kNoLibrarySharedMemoryMessage));
  // With no standard error the line cannot be written, and the stop is the
  // same.
  EXPECT_EXIT(
      {
        install_shared_memory_fault_stop();
        char* byte = map_past_end(MAP_SHARED);
        close(STDERR_FILENO);
        touch(byte);
      },
      ::testing::ExitedWithCode(kSharedMemoryFaultStatus), exactly(""));
  EXPECT_EXIT(
      {
        install_shared_memory_fault_stop();
        char* byte = map_past_end(MAP_SHARED);
        note_items_memory(byte - 8, 16);
        touch(byte);
      },
      ::testing::ExitedWithCode(kSharedMemoryFaultStatus), exactly(kNoSharedMemoryMessage));
  // A private mapping past its file's end is a fault of the program's.
  EXPECT_EXIT(
      {
        install_shared_memory_fault_stop();
        touch(map_past_end(MAP_PRIVATE));
      },
      ::testing::KilledBySignal(SIGBUS), exactly(""));
  // A SIGBUS sent, not taken.
  EXPECT_EXIT(
      {
        install_shared_memory_fault_stop();
        raise(SIGBUS);
      },
      ::testing::KilledBySignal(SIGBUS), exactly(""));
}

// Queues SIGBUS with `code` at `address` to this process, as the kernel
// delivers a fault: the kernel takes a positive si_code from user space only
// for a signal a process sends to itself (rt_sigqueueinfo to its own pid), and
// delivers it before the call returns, to the installed handler.
void queue_bus_fault(int code, void* address) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  info.si_signo = SIGBUS;
  info.si_code = code;
  info.si_addr = address;
  syscall(SYS_rt_sigqueueinfo, getpid(), SIGBUS, &info);
}

// A machine check in the items is a fault of the memory, not shared memory
// that ran out: only an address error there is the items' line. The items are
// a shared mapping of a memory file, so that the mappings say shared memory
// too and only the code tells the two apart. An address error queued the same
// way gives the items' line: the handler got the queued code and address. A
// child that outlives its signal exits 3.
TEST(SharedMemoryFaultDeathTest, QueuedFaultInTheItemsByItsCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    int code;
  };
  const Case others[] = {{"a machine check, action required", BUS_MCEERR_AR},
                         {"a machine check, action optional", BUS_MCEERR_AO},
                         {"an object error", BUS_OBJERR}};
  for (const Case& c : others) {
    EXPECT_EXIT(
        {
          install_shared_memory_fault_stop();
          char* byte = map_past_end(MAP_SHARED) - 8;
          note_items_memory(byte, 8);
          queue_bus_fault(c.code, byte);
          std::_Exit(3);
        },
        ::testing::KilledBySignal(SIGBUS), exactly(""))
        << c.name;
  }
  EXPECT_EXIT(
      {
        install_shared_memory_fault_stop();
        char* byte = map_past_end(MAP_SHARED) - 8;
        note_items_memory(byte, 8);
        queue_bus_fault(BUS_ADRERR, byte);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(kSharedMemoryFaultStatus), exactly(kNoSharedMemoryMessage));
}

}  // namespace
}  // namespace kestrel
