// SPDX-License-Identifier: BSD-3-Clause
#include "items/shared_memory_fault.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace kestrel {
namespace {

// Two mappings of /proc/self/maps's form around the addresses below.
std::string maps_with(const char* second_line) {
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
}

// A shared mapping of two pages over a memory file of one: a touch of the
// second page raises SIGBUS with BUS_ADRERR, as a page of a full tmpfs does.
char* map_past_end(int flags) {
  long page = sysconf(_SC_PAGESIZE);
  int fd = memfd_create("kestrel_shared_memory_fault_test", 0);
  if (fd < 0 || ftruncate(fd, page) != 0) return nullptr;
  void* p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, flags, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p) + page;
}

void touch(volatile char* byte) { *byte = 1; }

TEST(SharedMemoryFaultDeathTest, HandlerStopsWithTheLineOrLeavesTheSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_shared_memory_fault_stop();
        touch(map_past_end(MAP_SHARED));
      },
      ::testing::ExitedWithCode(kSharedMemoryFaultStatus),
      "^Not enough shared memory for the MPI library\\.\\.\\.\n$");
  EXPECT_EXIT(
      {
        install_shared_memory_fault_stop();
        char* byte = map_past_end(MAP_SHARED);
        note_items_memory(byte - 8, 16);
        touch(byte);
      },
      ::testing::ExitedWithCode(kSharedMemoryFaultStatus),
      "^Not enough shared memory for the items\\.\\.\\.\n$");
  // A private mapping past its file's end is a fault of the program's.
  EXPECT_EXIT(
      {
        install_shared_memory_fault_stop();
        touch(map_past_end(MAP_PRIVATE));
      },
      ::testing::KilledBySignal(SIGBUS), "^$");
  // A SIGBUS sent, not taken.
  EXPECT_EXIT(
      {
        install_shared_memory_fault_stop();
        raise(SIGBUS);
      },
      ::testing::KilledBySignal(SIGBUS), "^$");
}

}  // namespace
}  // namespace kestrel
