// SPDX-License-Identifier: BSD-3-Clause
#include "sort/pass_plan.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "sort/pass_kernel.h"
#include "sort/pass_test_fills.h"

namespace kestrel {
namespace {

using pass_test::Items;
using pass_test::make_items;
using pass_test::same_items;

TEST(PassPlan, WorkspaceOfAtMostFourBytesPerItemAndNoneWhereItDoesNotPay) {
  struct Case {
    std::int64_t count, chunk_length;
    bool wanted;
  };
  const Case cases[] = {
      {100, 25, false},
      {8191, 2048, false},
      {100000, 63, false},
      {10000, 2500, false},  // 40000 bytes, below the smallest workspace
      {10499, 165, true},    // 41996 bytes, the smallest
      {30000, 7500, true},
      {100000, 50000, true},
      {1000000, 250000, true},
      {10000000, 2500000, true},
      {10000000, 5000000, true},
      {100000000, 25000000, true},
      {3000000000, 1500000000, true},
      {kBucketMaxSuffix, kBucketMaxSuffix / 4, true},
      {kBucketMaxSuffix + 1, kBucketMaxSuffix / 4, false},
      {5000000000, 1250000000, false},
  };
  for (const Case& c : cases) {
    const std::int64_t bytes = bucket_workspace_bytes(c.count, c.chunk_length);
    EXPECT_EQ(bytes > 0, c.wanted) << c.count << ", " << c.chunk_length;
    EXPECT_LE(bytes, 4 * c.count) << c.count << ", " << c.chunk_length;
    if (bytes > 0) {
      EXPECT_GE(bytes, kBucketMinWorkspace) << c.count << ", " << c.chunk_length;
    }
  }
}

// The program's plan for a chunk: a full search for the shortest, the slot
// pass (the value-bucket pass for what it leaves) where the workspace is
// wanted and the suffix is at most 64 times the chunk, else the blocked pass.
TEST(PassPlan, TheProgramsMethodForEachChunk) {
  struct Case {
    std::int64_t count, begin, end;
    PassMethod method;
  };
  const Case cases[] = {
      {10, 0, 0, PassMethod::full_search},
      {100, 0, 7, PassMethod::full_search},
      {100, 0, 8, PassMethod::blocked},
      {100, 0, 25, PassMethod::blocked},
      {100000, 50000, 50007, PassMethod::full_search},
      {10000, 0, 2500, PassMethod::blocked},
      {10499, 0, 165, PassMethod::slots},
      {10499, 0, 164, PassMethod::blocked},  // the suffix is more than 64 chunks
      {12800, 0, 200, PassMethod::slots},    // the suffix is 64 chunks
      {12801, 0, 200, PassMethod::blocked},
      {13800, 1000, 1200, PassMethod::slots},
      {13801, 1000, 1200, PassMethod::blocked},
      {30000, 0, 7500, PassMethod::slots},
      {30000, 22500, 30000, PassMethod::slots},
      {100000, 0, 1024, PassMethod::blocked},
      {100000, 99000, 100000, PassMethod::slots},
      {100000, 0, 63, PassMethod::blocked},
      // Past the pass's 32-bit counts, however short the suffix.
      {kBucketMaxSuffix + 1, kBucketMaxSuffix - 999, kBucketMaxSuffix + 1, PassMethod::blocked},
  };
  for (const Case& c : cases) {
    const PassPlan plan = plan_pass(c.count, c.begin, c.end);
    const std::string what = std::to_string(c.count) + " items, chunk [" + std::to_string(c.begin) +
                             ", " + std::to_string(c.end) + ")";
    EXPECT_EQ(plan.method, c.method) << what;
    const std::size_t reserved =
        c.method == PassMethod::slots
            ? static_cast<std::size_t>(bucket_workspace_bytes(c.count, c.end - c.begin))
            : 0;
    EXPECT_EQ(plan.bucket.bytes.size(), reserved) << what;
    EXPECT_EQ(plan.workspace.get(), reserved > 0 ? plan.bucket.bytes.data() : nullptr) << what;
    EXPECT_EQ(plan.search_avx2, cpu_has_avx2()) << what;
    EXPECT_EQ(plan.check_avx2, cpu_has_avx2()) << what;
  }
}

// The plan uses AVX2 wherever the CPU has it: a probe that says "no AVX2"
// on an AVX2 CPU would only slow the program (and skip the AVX2 tests), so
// this fails rather than skips. A build of the portable search alone never
// uses it.
TEST(PassPlan, UsesAvx2WhereTheCpuListsIt) {
  bool listed = false;
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; !listed && std::getline(cpuinfo, line);) {
    if (line.rfind("flags", 0) == 0) listed = (line + " ").find(" avx2 ") != std::string::npos;
  }
  const PassPlan plan = plan_pass(100000, 0, 25000);
#if defined(KESTREL_PORTABLE_ONLY)
  const bool expected = false;
#else
  const bool expected = listed;
#endif
  EXPECT_EQ(plan.search_avx2, expected) << "/proc/cpuinfo lists avx2: " << listed;
  EXPECT_EQ(plan.check_avx2, expected) << "/proc/cpuinfo lists avx2: " << listed;
  const PassPath* avx2 = find_pass_path("avx2");
  EXPECT_EQ(avx2 != nullptr && pass_path_runs_here(*avx2), expected)
      << "/proc/cpuinfo lists avx2: " << listed;
}

// Every path by its name, with its method; the bucket and the slot path's
// workspace is at least the smallest, also where the program's plan would
// reserve none.
TEST(PassPlan, EveryPathByItsName) {
  for (const PassPath& path : pass_paths()) {
    EXPECT_EQ(find_pass_path(path.name), &path) << path.name;
    if (!pass_path_runs_here(path)) continue;
    const PassPlan plan = plan_pass_path(path, 100, 0, 25);
    EXPECT_EQ(plan.method, path.method) << path.name;
    EXPECT_EQ(plan.search_avx2, path.search != PassSearch::portable && cpu_has_avx2()) << path.name;
    EXPECT_EQ(plan.bucket.bytes.size(),
              path.method == PassMethod::buckets || path.method == PassMethod::slots
                  ? std::size_t{kBucketMinWorkspace}
                  : 0)
        << path.name;
  }
  EXPECT_EQ(find_pass_path("fastest"), nullptr);
  EXPECT_EQ(pass_paths().front().method, PassMethod::reference);
}

#if !defined(__SANITIZE_ADDRESS__)
// An address-space limit makes the reservation fail: the plan runs the
// blocked pass instead, and stays exact.
TEST(PassPlan, AFailedReservationLeavesAnExactPass) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
  long pages = 0;
  {
    std::ifstream statm("/proc/self/statm");
    statm >> pages;
  }
  ASSERT_GT(pages, 0);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                   (std::size_t{64} << 20);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  const PassPlan plan = plan_pass(200000000, 0, 50000000);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &before), 0);
  EXPECT_EQ(plan.method, PassMethod::blocked);
  EXPECT_EQ(plan.workspace, nullptr);
  EXPECT_TRUE(plan.bucket.bytes.empty());

  const std::int64_t count = 20000;
  Items got = make_items(pass_test::kRandom, count, 2);
  Items expected = got;
  select_chunk_reference(expected.data(), count, 0, count / 4);
  select_chunk(plan, got.data(), count, 0, count / 4);
  same_items(got, expected, "after a failed reservation");
}
#endif

}  // namespace
}  // namespace kestrel
