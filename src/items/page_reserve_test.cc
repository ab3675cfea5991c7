// SPDX-License-Identifier: BSD-3-Clause
#include "items/page_reserve.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrel {
namespace {

const std::int64_t kPage = sysconf(_SC_PAGESIZE);

// A shared mapping of `mapped_pages` over a memory file of `file_pages`:
// pages past the file's end have no backing, as pages of a full tmpfs have
// none, and a store to them raises SIGBUS.
struct FileMapping {
  int fd = -1;
  char* base = nullptr;
  std::int64_t bytes = 0;
};

FileMapping map_file(std::int64_t file_pages, std::int64_t mapped_pages) {
  FileMapping m;
  m.fd = memfd_create("kestrel_page_reserve_test", 0);
  if (m.fd < 0 || ftruncate(m.fd, file_pages * kPage) != 0) return m;
  m.bytes = mapped_pages * kPage;
  void* p = mmap(nullptr, m.bytes, PROT_READ | PROT_WRITE, MAP_SHARED, m.fd, 0);
  m.base = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  return m;
}

void unmap(const FileMapping& m) {
  if (m.base) munmap(m.base, m.bytes);
  if (m.fd >= 0) close(m.fd);
}

bool supported() {
  FileMapping m = map_file(1, 1);
  PageReservationResult r = reserve_pages_for_writing(m.base, kPage);
  unmap(m);
  return r.outcome != PageReservation::kUnsupported;
}

TEST(PageReserve, BacksEveryPageOfTheRangeAndKeepsTheBytes) {
  if (!supported()) GTEST_SKIP() << "kernel without MADV_POPULATE_WRITE";
  FileMapping m = map_file(4, 4);
  ASSERT_NE(m.base, nullptr);
  std::memset(m.base, 0x5A, m.bytes);
  // Unaligned at both ends: the pages around them are reserved whole.
  PageReservationResult r = reserve_pages_for_writing(m.base + 100, 3 * kPage - 200);
  EXPECT_EQ(r.outcome, PageReservation::kReserved);
  EXPECT_EQ(r.error, 0);
  for (std::int64_t i = 0; i < m.bytes; ++i) {
    ASSERT_EQ(m.base[i], 0x5A) << "at byte " << i;
  }
  unmap(m);
}

TEST(PageReserve, FailsWhereAPageHasNoBacking) {
  if (!supported()) GTEST_SKIP() << "kernel without MADV_POPULATE_WRITE";
  FileMapping m = map_file(2, 3);
  ASSERT_NE(m.base, nullptr);
  // The last byte of the range lies on the third page, past the file's end.
  PageReservationResult r = reserve_pages_for_writing(m.base + 8, 2 * kPage);
  EXPECT_EQ(r.outcome, PageReservation::kFailed);
  EXPECT_EQ(r.error, EFAULT);
  // The range that stays within the file is fine.
  EXPECT_EQ(reserve_pages_for_writing(m.base + 8, 2 * kPage - 8).outcome,
            PageReservation::kReserved);
  unmap(m);
}

// Whether the kernel's mapping that holds `at` carries the sequential-read
// flag ("sr" among the VmFlags of /proc/self/smaps).
bool sequential_at(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(at);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream fields(line);
    if (line.find("VmFlags:") == 0) {
      if (inside) return (" " + line.substr(8) + " ").find(" sr ") != std::string::npos;
    } else if (fields >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = begin <= address && address < end;
    }
  }
  return false;
}

TEST(PageReserve, AdvisesOnlyThePagesWhollyInsideTheRange) {
  FileMapping m = map_file(6, 6);
  ASSERT_NE(m.base, nullptr);
  std::memset(m.base, 0x5A, m.bytes);
  // From inside page 1 to inside page 4: pages 2 and 3 alone lie wholly in it.
  ASSERT_TRUE(advise_pages_without_recency(m.base + kPage + 8, 3 * kPage));
  const bool expected[] = {false, false, true, true, false, false};
  for (std::int64_t page = 0; page < 6; ++page) {
    EXPECT_EQ(sequential_at(m.base + page * kPage), expected[page]) << "page " << page;
  }
  for (std::int64_t i = 0; i < m.bytes; ++i) {
    ASSERT_EQ(m.base[i], 0x5A) << "at byte " << i;
  }
  unmap(m);
}

TEST(PageReserve, AdvisesNothingWithoutAWholePage) {
  FileMapping m = map_file(2, 2);
  ASSERT_NE(m.base, nullptr);
  // Empty, within one page, and across one page boundary without a whole page.
  EXPECT_TRUE(advise_pages_without_recency(m.base, 0));
  EXPECT_TRUE(advise_pages_without_recency(m.base + 8, kPage - 16));
  EXPECT_TRUE(advise_pages_without_recency(m.base + 8, kPage));
  EXPECT_FALSE(sequential_at(m.base));
  EXPECT_FALSE(sequential_at(m.base + kPage));
  unmap(m);
}

TEST(PageReserve, EmptyRangeReservesNothing) {
  EXPECT_EQ(reserve_pages_for_writing(nullptr, 0).outcome, PageReservation::kReserved);
}

}  // namespace
}  // namespace kestrel
