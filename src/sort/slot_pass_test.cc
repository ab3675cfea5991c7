// SPDX-License-Identifier: BSD-3-Clause
#include "sort/slot_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sort/chunk.h"
#include "sort/pass_kernel.h"
#include "sort/pass_plan.h"
#include "sort/pass_test_fills.h"

namespace kestrel {
namespace {

using pass_test::Fill;
using pass_test::Items;
using pass_test::kMax;
using pass_test::kMin;
using pass_test::make_items;
using pass_test::same_items;

// Guard bytes on each side of a workspace, in a pattern the pass would not
// leave there: a write past either end of its workspace (which it may not
// make) changes them, in every build, the sanitizers' included (the guards
// are inside the allocation, where AddressSanitizer does not look).
constexpr std::size_t kGuardBytes = 8192;
constexpr std::byte kGuard{0xa5};

// Workspace bytes, starting at an odd address, between two guards.
struct Workspace {
  std::vector<std::byte> storage;
  std::span<std::byte> bytes() {
    return {storage.data() + kGuardBytes + 1, storage.size() - 2 * kGuardBytes - 1};
  }
  std::size_t size() const { return storage.size() - 2 * kGuardBytes - 1; }
};

Workspace workspace_of(std::size_t bytes) {
  Workspace workspace = {std::vector<std::byte>(bytes + 1 + 2 * kGuardBytes)};
  std::fill_n(workspace.storage.begin(), kGuardBytes + 1, kGuard);
  std::fill_n(workspace.storage.end() - kGuardBytes, kGuardBytes, kGuard);
  return workspace;
}

// True when both guards around `workspace` hold their pattern; otherwise a
// test failure names `what`, the side and the first changed byte.
bool guards_hold(std::span<std::byte> workspace, const std::string& what) {
  const std::byte* before = workspace.data() - kGuardBytes;
  const std::byte* after = workspace.data() + workspace.size();
  for (std::size_t i = 0; i < kGuardBytes; ++i) {
    if (before[i] != kGuard) {
      ADD_FAILURE() << what << ": the pass wrote " << kGuardBytes - i
                    << " bytes before its workspace: got byte " << static_cast<int>(before[i])
                    << ", expected " << static_cast<int>(kGuard);
      return false;
    }
    if (after[i] != kGuard) {
      ADD_FAILURE() << what << ": the pass wrote at byte " << i << " past its workspace of "
                    << workspace.size() << ": got " << static_cast<int>(after[i]) << ", expected "
                    << static_cast<int>(kGuard);
      return false;
    }
  }
  return true;
}

// Runs the slot pass over [b, e) of `before` in `workspace` (made by
// workspace_of) and holds what it leaves to the plain loop over [b, done);
// then finishes the chunk with the plain loop and holds the whole pass to
// it. The pass writes nothing outside its workspace. Returns done.
std::int64_t slot_pass_matches(const Items& before, std::int64_t b, std::int64_t e,
                               std::span<std::byte> workspace, const std::string& what) {
  const auto count = static_cast<std::int64_t>(before.size());
  Items got = before;
  const std::int64_t done =
      select_chunk_by_slots(got.data(), count, b, e, workspace, cpu_has_avx2());
  guards_hold(workspace, what);
  EXPECT_GE(done, b) << what;
  EXPECT_LE(done, e) << what;
  Items expected = before;
  select_chunk_reference(expected.data(), count, b, done);
  if (!same_items(got, expected, what + ", done " + std::to_string(done))) return done;
  select_chunk_reference(got.data(), count, done, e);
  select_chunk_reference(expected.data(), count, done, e);
  same_items(got, expected, what + ", the rest after " + std::to_string(done));
  return done;
}

// Random values in [low, low + span), from the generator.
std::int64_t draw(std::mt19937_64& rng, std::int64_t low, std::uint64_t span) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + rng() % span);
}

// Values of the narrow ranges the pass runs on: ties at the threshold in and
// after the chunk, dense values found by a scan, the signed extremes, ranges
// at the exact mode's edge (65536 values, and one more), and a lone far
// value that the range sample misses.
const Fill kFills[] = {
    pass_test::kRandom,
    {"random 1..1000",
     [](std::int64_t, std::int64_t, std::mt19937_64& rng) { return draw(rng, 1, 1000); }},
    {"random 1..40 (many ties, none dense)",
     [](std::int64_t, std::int64_t, std::mt19937_64& rng) { return draw(rng, 1, 40); }},
    {"random 0..2 (dense)",
     [](std::int64_t, std::int64_t, std::mt19937_64& rng) { return draw(rng, 0, 3); }},
    pass_test::kAllEqual,
    pass_test::kTwoValues,
    {"one dense value among sparse ones",
     [](std::int64_t, std::int64_t, std::mt19937_64& rng) {
       return rng() % 8 == 0 ? std::int64_t{700} : draw(rng, 1, 3000);
     }},
    {"within 5000 of INT64_MAX",
     [](std::int64_t, std::int64_t, std::mt19937_64& rng) { return kMax - draw(rng, 0, 5000); }},
    {"within 5000 of INT64_MIN",
     [](std::int64_t, std::int64_t, std::mt19937_64& rng) { return kMin + draw(rng, 0, 5000); }},
    {"INT64_MIN and its neighbours",
     [](std::int64_t, std::int64_t, std::mt19937_64& rng) { return kMin + draw(rng, 0, 3); }},
    {"range of 65536 values",
     [](std::int64_t i, std::int64_t count, std::mt19937_64& rng) {
       if (i == count / 3) return std::int64_t{-32768};
       if (i == count / 2) return std::int64_t{32767};
       return draw(rng, -32768, 65536);
     }},
    {"range of 65537 values",
     [](std::int64_t i, std::int64_t count, std::mt19937_64& rng) {
       if (i == count / 3) return std::int64_t{0};
       if (i == count / 2) return std::int64_t{65536};
       return draw(rng, 0, 65537);
     }},
    {"1..1000 and one value 40000 the sample misses",
     [](std::int64_t i, std::int64_t count, std::mt19937_64& rng) {
       return i == count - 2 ? std::int64_t{40000} : draw(rng, 1, 1000);
     }},
    {"1..1000 and one value 10^12 the sample misses",
     [](std::int64_t i, std::int64_t count, std::mt19937_64& rng) {
       return i == count - 2 ? std::int64_t{1000000000000} : draw(rng, 1, 1000);
     }},
    pass_test::kDescending,
    pass_test::kAscending,
    pass_test::kSawtooth,
    pass_test::kSkewedHeavyBuckets,
};

// Every fill, at counts on both sides of the 16-bit slots (suffixes up to
// 32767 items), over chunks anywhere but at the end, each in the workspace
// the program's plan reserves for it (at least the smallest).
TEST(SlotPass, MatchesThePlainLoopChunkByChunk) {
  for (const Fill& fill : kFills) {
    for (std::int64_t count : {2, 3, 70, 257, 2500, 32767, 32769}) {
      struct Chunk {
        const char* name;
        std::int64_t begin, end;
      };
      // Chunks of at most 400 positions at the two largest counts, which the
      // plain loop affords.
      const std::int64_t most = count > 2500 ? 400 : count;
      const Chunk chunks[] = {
          {"start", 0, std::min(most, (count + 3) / 4)},
          {"middle", count / 3, std::min(count / 3 + most, 2 * count / 3)},
          {"up to the last", std::max(count / 2, count - 1 - most), count - 1},
          {"one position", count / 2, count / 2 + 1},
          {"two at the start", 0, std::min<std::int64_t>(count - 1, 2)},
          {"the one before the last", count - 2, count - 1},
      };
      const Items before = make_items(fill, count, 400 + static_cast<std::uint64_t>(count));
      for (const Chunk& chunk : chunks) {
        if (chunk.begin >= chunk.end) continue;
        const std::int64_t bytes =
            std::max(bucket_workspace_bytes(count, chunk.end - chunk.begin), kBucketMinWorkspace);
        Workspace workspace = workspace_of(static_cast<std::size_t>(bytes));
        slot_pass_matches(
            before, chunk.begin, chunk.end, workspace.bytes(),
            std::string(fill.name) + ", count " + std::to_string(count) + ", " + chunk.name);
      }
    }
  }
}

// What the pass leaves to its caller, untouched: a chunk that ends at the
// last item, a workspace too small for the counters, values that span more
// than 65536 (or 65536 exactly: it runs), and an empty chunk (done).
TEST(SlotPass, LeavesWhatItDoesNotRunUntouched) {
  const std::int64_t count = 5000;
  const Items random = make_items(pass_test::kRandom, count, 3);
  Workspace plenty = workspace_of(1 << 20);
  Items items = random;
  EXPECT_EQ(select_chunk_by_slots(items.data(), count, 3750, count, plenty.bytes(), cpu_has_avx2()),
            3750);
  EXPECT_EQ(select_chunk_by_slots(items.data(), count, 100, 100, plenty.bytes(), cpu_has_avx2()),
            100);
  Workspace tiny = workspace_of(1000);
  EXPECT_EQ(select_chunk_by_slots(items.data(), count, 0, 1250, tiny.bytes(), cpu_has_avx2()), 0);
  EXPECT_EQ(select_chunk_by_slots(items.data(), count, 0, 1250, {}, false), 0);
  EXPECT_EQ(items, random);

  for (std::int64_t span : {65536, 65537}) {
    Items wide(static_cast<std::size_t>(count));
    std::mt19937_64 rng(8);
    for (std::int64_t& value : wide) value = draw(rng, 0, static_cast<std::uint64_t>(span));
    wide[10] = 0;
    wide[20] = span - 1;
    const std::int64_t done =
        slot_pass_matches(wide, 0, 1250, plenty.bytes(), "span " + std::to_string(span));
    EXPECT_EQ(done, span == 65536 ? 1250 : 0) << span;
  }
}

// Rows at the edges where the pass decides whether and how it runs. A chunk
// out of order whose sample of 64 items spans 31 (its largest value less its
// smallest) is left to the caller (a few values), one that spans 32 runs. Keys 0 to 2^16, whose top
// (two items) the sample misses, are first counted for exact mode, then in
// coarse buckets of 64 values (of 32, key 2^16 would fall in bucket 2048,
// one past the 2048 the suffix takes). Item 0 is above item 1, so the sample
// is of [1, count), and it reads items 1 and count - 1.
TEST(SlotPass, RunsOrLeavesTheChunkAtEachEdge) {
  struct Row {
    const char* name;
    std::int64_t count, span, end;
    bool runs;
  };
  const Row rows[] = {
      {"a sample spanning 31", 5000, 31, 1250, false},
      {"a sample spanning 32", 5000, 32, 1250, true},
      {"2^16 values, the top two missed by the sample", 40000, 100, 1500, true},
      {"2^16 values, up to the last but one position", 40000, 100, 39999, true},
  };
  for (const Row& row : rows) {
    Items before(static_cast<std::size_t>(row.count));
    std::mt19937_64 rng(12);
    for (std::int64_t& value : before) value = draw(rng, 0, static_cast<std::uint64_t>(row.span));
    before[0] = row.span;
    before[1] = 0;
    before[static_cast<std::size_t>(row.count - 1)] = row.span;
    if (row.count == 40000) before[1000] = before[20000] = 65536;
    // Room for the coarse pass's largest bucket, 64 % of the suffix, twice.
    Workspace workspace = workspace_of(std::size_t{1} << 20);
    std::int64_t done = 0;
    if (row.end == row.count - 1) {
      // A pass over all positions but the last sorts the items (the plain
      // loop would take 8 x 10^8 steps to say so).
      Items got = before;
      done = select_chunk_by_slots(got.data(), row.count, 0, row.end, workspace.bytes(),
                                   cpu_has_avx2());
      Items sorted = before;
      std::sort(sorted.begin(), sorted.end());
      same_items(got, sorted, row.name);
    } else {
      done = slot_pass_matches(before, 0, row.end, workspace.bytes(), row.name);
    }
    EXPECT_EQ(done, row.runs ? row.end : 0) << row.name;
  }
}

// A chunk whose positions already hold their final values ends after the
// range scan; one whose leading positions do starts after them.
TEST(SlotPass, SkipsTheLeadingPositionsAlreadyInPlace) {
  const std::int64_t count = 3000;
  Items items = make_items(pass_test::kRandom, count, 4);
  std::sort(items.begin(), items.begin() + 1000);
  std::sort(items.begin(), items.end());
  Workspace workspace = workspace_of(1 << 20);
  EXPECT_EQ(slot_pass_matches(items, 0, 1000, workspace.bytes(), "in place"), 1000);
  // Out of place from 600 on: a value below everything is put at 2999.
  items[2999] = items[600] - 1;
  EXPECT_EQ(slot_pass_matches(items, 0, 1000, workspace.bytes(), "in place up to 600"), 1000);
}

// Workspaces from one that holds the counters and a few slots to one that
// holds the whole pass: the pass splits into up to 8 sub-passes, or leaves
// the chunk. The counters of the program's values take 69632 bytes; one
// pass over 1500 positions needs at least 3000 bytes of slots and 3000 of
// slot_of besides.
TEST(SlotPass, SplitsIntoSubPassesWhereTheWorkspaceIsShort) {
  const std::int64_t count = 3000;
  for (const Fill& fill : {pass_test::kRandom, kFills[2], kFills[6]}) {
    const Items before = make_items(fill, count, 5);
    std::size_t smallest_whole = 0;
    bool left = false;
    for (std::size_t bytes = 69632; bytes <= 69632 + 9000; bytes += 97) {
      Workspace workspace = workspace_of(bytes);
      const std::int64_t done =
          slot_pass_matches(before, 0, 1500, workspace.bytes(),
                            std::string(fill.name) + ", workspace " + std::to_string(bytes));
      if (done == 1500 && smallest_whole == 0) smallest_whole = bytes;
      left |= done == 0;
    }
    EXPECT_TRUE(left) << fill.name;
    EXPECT_GT(smallest_whole, 0u) << fill.name;
    EXPECT_LT(smallest_whole, 69632 + 6000u) << fill.name;
  }
}

// Skewed suffixes in short workspaces, swept over the byte ranges where a
// sub-pass has little room to spare: a value held by just under a 16th of
// the suffix (not dense) that is thr of sub-passes much shorter than its
// count, so that the placement stops at `need` of its instances after the
// sub-pass (the rest would not fit the slots reserved); and a value held by
// exactly a 16th (dense: no slots), or one instance short of it (slots),
// among the first four counters of a sub-pass, where the cut tests four
// counters at once. Each in the 16-bit and, for one of them, the 32-bit
// slots; the range scan's counters (32768 of them, 69632 bytes with 16-bit
// slots) serve the sweeps from 69632 up, the counters of the range alone
// those below.
TEST(SlotPass, ShortAndSkewedWorkspacesMatchThePlainLoop) {
  // Values 1 to 200 but `heavy`, and `heavy` at every `every`-th item from
  // the first.
  auto every_with = [](std::int64_t heavy, std::int64_t every, std::int64_t count,
                       std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Items items(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
      std::int64_t value = heavy;
      while (i % every != 0 && value == heavy) value = draw(rng, 1, 200);
      items[static_cast<std::size_t>(i)] = value;
    }
    return items;
  };
  struct Sweep {
    std::size_t from, to, step;
  };
  struct Row {
    const char* name;
    Items before;
    std::int64_t begin, end;
    std::vector<Sweep> sweeps;
  };
  const Row rows[] = {
      {"the lowest value at every 17th item",
       every_with(1, 17, 20000, 31),
       0,
       400,
       {{512, 4000, 97}, {69632, 74000, 211}, {std::size_t{1} << 20, std::size_t{1} << 20, 1}}},
      {"value 3 at every 17th item",
       every_with(3, 17, 20000, 32),
       0,
       1500,
       {{2200, 6000, 149}, {69632, 75000, 409}}},
      {"the lowest value at every 17th item, 32-bit slots",
       every_with(1, 17, 40000, 33),
       0,
       300,
       {{512, 4000, 173}, {135168, 140000, 307}}},
      {"value 5 at every 16th item (exactly dense)",
       every_with(5, 16, 16000, 34),
       0,
       3000,
       {{9000, 14000, 233}, {76000, 84000, 467}}},
      {"value 5 at every 16th item but the last (one short of dense)",
       [&] {
         Items items = every_with(5, 16, 16000, 35);
         items[16000 - 16] = 6;
         return items;
       }(),
       0,
       3000,
       {{9000, 14000, 233}}},
  };
  for (const Row& row : rows) {
    for (const Sweep& sweep : row.sweeps) {
      for (std::size_t bytes = sweep.from; bytes <= sweep.to; bytes += sweep.step) {
        Workspace workspace = workspace_of(bytes);
        slot_pass_matches(row.before, row.begin, row.end, workspace.bytes(),
                          std::string(row.name) + ", workspace " + std::to_string(bytes));
      }
    }
  }
}

// Coarse mode: values that span 65536 or more but less than twice the
// suffix, in buckets of several values each (a descending run, random
// values, a dense cluster beside a sparse band, two clusters far apart),
// and in workspaces that hold the pass whole or in sub-passes, or not at
// all (a bucket too large for it).
TEST(SlotPass, CoarseBucketsMatchThePlainLoop) {
  const std::int64_t count = 140000;
  const Fill fills[] = {
      pass_test::kDescending,
      {"random 0..150000",
       [](std::int64_t, std::int64_t, std::mt19937_64& rng) { return draw(rng, 0, 150001); }},
      {"half in 0..99, half in 0..200000",
       [](std::int64_t, std::int64_t, std::mt19937_64& rng) {
         return rng() % 2 ? draw(rng, 0, 100) : draw(rng, 0, 200001);
       }},
      {"0..999 and 100000..100999",
       [](std::int64_t, std::int64_t, std::mt19937_64& rng) {
         return draw(rng, 0, 1000) + (rng() % 2 ? 100000 : 0);
       }},
      // The buckets are laid out from a sample's range widened on both
      // sides, short of the signed extremes.
      {"descending to INT64_MIN",
       [](std::int64_t i, std::int64_t count, std::mt19937_64&) { return kMin + (count - 1 - i); }},
      {"descending from INT64_MAX",
       [](std::int64_t i, std::int64_t, std::mt19937_64&) { return kMax - i; }},
      {"random 0..150000, an outlier the sample misses",
       [](std::int64_t i, std::int64_t count, std::mt19937_64& rng) {
         return i == count - 3 ? std::int64_t{-100000} : draw(rng, 0, 150001);
       }},
  };
  struct Chunk {
    std::int64_t begin, end;
  };
  // Suffixes of 140000 and 110000 items: buckets of 32 values.
  const Chunk chunks[] = {{0, 1500}, {30000, 30500}};
  for (const Fill& fill : fills) {
    const Items before = make_items(fill, count, 7);
    for (const Chunk& chunk : chunks) {
      for (std::size_t bytes : {std::size_t{4 * count}, std::size_t{44000}, std::size_t{38000}}) {
        Workspace workspace = workspace_of(bytes);
        slot_pass_matches(before, chunk.begin, chunk.end, workspace.bytes(),
                          std::string(fill.name) + ", chunk at " + std::to_string(chunk.begin) +
                              ", workspace " + std::to_string(bytes));
      }
    }
  }
  // Wider than twice the suffix: left to the caller.
  Items wide = make_items(pass_test::kDescending, count, 7);
  wide[count - 1] = -2 * count;
  Workspace plenty = workspace_of(4 * count);
  EXPECT_EQ(slot_pass_matches(wide, 0, 1500, plenty.bytes(), "span of 3 x count"), 0);
}

// A coarse guess that does not hold: the sample's values span 32768 or more
// but less than twice the suffix, so the range scan counts coarse buckets;
// an outlier the sample misses falls outside them, and the whole range,
// under 65536 values, is counted exactly instead (a bucket per value). With
// 16-bit and with 32-bit slots, in 4 bytes per item (the most the program's
// plan reserves).
TEST(SlotPass, ExactModeAfterACoarseGuessMatchesThePlainLoop) {
  const std::int64_t count = 100000;
  const Fill outlier = {"random 0..40000, an outlier 60000 the sample misses",
                        [](std::int64_t i, std::int64_t count, std::mt19937_64& rng) {
                          return i == count - 3 ? std::int64_t{60000} : draw(rng, 0, 40001);
                        }};
  const Items before = make_items(outlier, count, 9);
  struct Case {
    const char* name;
    std::int64_t begin, end;
  };
  const Case cases[] = {
      {"a suffix of 20000 (16-bit slots)", count - 20000, count - 19800},
      {"a suffix of 50000 (32-bit slots)", count - 50000, count - 49800},
  };
  for (const Case& c : cases) {
    Workspace workspace = workspace_of(static_cast<std::size_t>(4 * count));
    EXPECT_EQ(slot_pass_matches(before, c.begin, c.end, workspace.bytes(), c.name), c.end)
        << c.name;
  }
}

// Long runs: a suffix of 10^6 items of the program's values, where moved
// prefixes are hundreds of slots long (sorted by buckets in the consumed
// slots), and one whose dense first value leaves few consumed slots (sorted
// by std::sort).
TEST(SlotPass, LongRunsMatchThePlainLoop) {
  const std::int64_t count = 1000000;
  const Fill dense_first = {"a dense 0, then 1..300",
                            [](std::int64_t, std::int64_t, std::mt19937_64& rng) {
                              return rng() % 10 == 0 ? std::int64_t{0} : draw(rng, 1, 300);
                            }};
  for (const Fill& fill : {pass_test::kRandom, dense_first}) {
    const Items before = make_items(fill, count, 6);
    Workspace workspace = workspace_of(static_cast<std::size_t>(4 * count));
    // The plain loop over 10^6 items affords a few positions only.
    for (std::int64_t begin : {std::int64_t{0}, count - 1000}) {
      const std::int64_t end = begin + 12;
      EXPECT_EQ(slot_pass_matches(before, begin, end, workspace.bytes(), fill.name), end);
    }
    // A whole chunk of 250000 positions against the blocked pass (itself
    // held to the plain loop in pass_kernel_diff_test.cc).
    Items got = before;
    Items expected = before;
    ASSERT_EQ(
        select_chunk_by_slots(got.data(), count, 0, count / 4, workspace.bytes(), cpu_has_avx2()),
        count / 4);
    select_chunk(
        plan_pass_path({"blocked", PassMethod::blocked, PassSearch::best}, count, 0, count / 4),
        expected.data(), count, 0, count / 4);
    same_items(got, expected, std::string(fill.name) + ", chunk [0, 250000)");
  }
}

// The range scan's byte counters (a suffix of at least 65536 items, whose
// room holds a byte per counter): suffixes one short of, at and past that
// length; the lowest values held 255, 256, 257 and 512 times (a byte that
// wraps never, once at its last instance, once, twice) among values of
// about 1000 instances each (wrapping four times); and workspaces whose room
// is just short of the bytes or holds them.
TEST(SlotPass, ByteCountedSuffixesMatchThePlainLoop) {
  constexpr std::int64_t kBytesFrom = 65536;
  auto items_of = [](std::int64_t prefix, std::int64_t suffix, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Items items;
    for (const auto& [value, times] :
         {std::pair<std::int64_t, std::int64_t>{1, 255}, {2, 256}, {3, 257}, {4, 512}}) {
      items.insert(items.end(), static_cast<std::size_t>(times), value);
    }
    while (static_cast<std::int64_t>(items.size()) < suffix) items.push_back(draw(rng, 5, 60));
    std::shuffle(items.begin(), items.end(), rng);
    Items before;
    for (std::int64_t i = 0; i < prefix; ++i) before.push_back(draw(rng, 1, 64));
    before.insert(before.end(), items.begin(), items.end());
    return before;
  };
  struct Row {
    std::int64_t prefix;
    std::int64_t suffix;
  };
  // Past the four lowest values (1280 instances) the chunk takes some of
  // value 5.
  const std::int64_t positions = 1300;
  for (const Row row : {Row{0, kBytesFrom - 1}, Row{0, kBytesFrom}, Row{0, kBytesFrom + 1},
                        Row{3, kBytesFrom - 1}, Row{3, kBytesFrom}, Row{1000, kBytesFrom + 7}}) {
    const Items before =
        items_of(row.prefix, row.suffix, 40 + static_cast<std::uint64_t>(row.suffix));
    Workspace workspace = workspace_of(std::size_t{1} << 20);
    const std::string what =
        "prefix " + std::to_string(row.prefix) + ", suffix " + std::to_string(row.suffix);
    EXPECT_EQ(
        slot_pass_matches(before, row.prefix, row.prefix + positions, workspace.bytes(), what),
        row.prefix + positions);
  }
  // The counters of 32768 values (128 KiB) and their dense marks (4 KiB),
  // then a room of about 32 KiB: a byte per counter, or a few bytes short
  // (the workspace's start is aligned to 8 bytes first).
  const Items before = items_of(0, kBytesFrom, 47);
  const std::size_t counters_bytes = 32768 * 4 + 32768 / 8;
  for (std::size_t room = 32768 - 16; room <= 32768 + 16; ++room) {
    Workspace workspace = workspace_of(counters_bytes + room);
    slot_pass_matches(before, 0, 300, workspace.bytes(), "room of about " + std::to_string(room));
  }
}

// The placement after a sub-pass gathers the items past it in blocks of
// 4096 and places each block's candidates by groups of buckets (up to 128):
// 4095 to 8193 items past the chunk, so that the last block is short, full
// or of one item; values of one group (1..100), of many (the program's
// 1..32768) and coarse buckets (descending); a short workspace, so that a
// second sub-pass gathers from its end too.
TEST(SlotPass, GatheredBlocksMatchThePlainLoop) {
  const std::int64_t positions = 600;
  for (const Fill& fill :
       {Fill{"random 1..100",
             [](std::int64_t, std::int64_t, std::mt19937_64& rng) { return draw(rng, 1, 100); }},
        pass_test::kRandom, pass_test::kDescending}) {
    for (const std::int64_t past : {4095, 4096, 4097, 8191, 8192, 8193}) {
      const std::int64_t count = positions + past;
      const Items before = make_items(fill, count, 11 + static_cast<std::uint64_t>(past));
      for (const std::size_t bytes : {std::size_t{1} << 20, std::size_t{200000}}) {
        Workspace workspace = workspace_of(bytes);
        const std::string what = std::string(fill.name) + ", " + std::to_string(past) +
                                 " items past the chunk, workspace " + std::to_string(bytes);
        slot_pass_matches(before, 0, positions, workspace.bytes(), what);
      }
    }
  }
}

// Random shapes at the edges where the pass chooses its mode: values that
// span about 40, 32768, 65536 or twice the suffix, or between 32768 and
// 65536 (the sample's coarse guess, then exact mode), offset anywhere in the
// int64 range (up to its ends), with dense values, descending runs, a sorted
// prefix and outliers the range sample may miss (one of them at the next
// power of two above the range), over random chunks in
// random workspaces (so that some split into sub-passes and some are left).
// Bounded: the plain loop runs at most 3 * 10^6 steps in each of 300 cases.
TEST(SlotPass, RandomShapesMatchThePlainLoop) {
  std::mt19937_64 rng(20261223);
  for (int round = 0; round < 300; ++round) {
    const auto count = static_cast<std::int64_t>(2 + rng() % (round % 2 == 0 ? 70000 : 5000));
    const auto suffix =
        static_cast<std::int64_t>(2 + rng() % static_cast<std::uint64_t>(count - 1));
    const std::int64_t spans[] = {1 + static_cast<std::int64_t>(rng() % 40),
                                  32767 + static_cast<std::int64_t>(rng() % 3),
                                  65535 + static_cast<std::int64_t>(rng() % 3),
                                  2 * suffix - 2 + static_cast<std::int64_t>(rng() % 5),
                                  1 + static_cast<std::int64_t>(rng() % (3 * count + 1)),
                                  1 + static_cast<std::int64_t>(rng() % 70000),
                                  32768 + static_cast<std::int64_t>(rng() % 32768)};
    const std::int64_t span = std::max<std::int64_t>(1, spans[rng() % 7]);
    const auto width = static_cast<std::uint64_t>(span);
    const std::int64_t offsets[] = {static_cast<std::int64_t>(rng() % 2000) - 1000,
                                    static_cast<std::int64_t>(rng()), kMin, kMax - (span - 1)};
    const std::int64_t low = offsets[rng() % 4];
    const int shape = static_cast<int>(rng() % 4);
    Items before(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
      std::uint64_t key = rng() % width;
      if (shape == 1 && i % 7 == 0) key = 0;                                // a dense value
      if (shape == 2) key = static_cast<std::uint64_t>(count - i) % width;  // descending
      before[static_cast<std::size_t>(i)] =
          static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + key);
    }
    if (shape == 3)
      std::sort(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(
                                                     rng() % static_cast<std::uint64_t>(count)));
    for (std::uint64_t outliers = rng() % 3; outliers > 0; --outliers) {
      // The last pick makes the range span a power of two, an edge of the
      // coarse buckets' layout; at a random position, the range sample
      // most likely misses it.
      const std::int64_t picks[] = {
          kMin, kMax, draw(rng, low, 3 * width + 70000),
          static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + std::bit_ceil(width))};
      before[rng() % static_cast<std::uint64_t>(count)] = picks[rng() % 4];
    }
    const std::int64_t b = count - suffix;
    const std::int64_t most = std::max<std::int64_t>(1, std::min(suffix - 1, 3000000 / suffix));
    const std::int64_t e =
        b + 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(most));
    Workspace workspace = workspace_of(1 + rng() % static_cast<std::uint64_t>(4 * count + 70000));
    slot_pass_matches(before, b, e, workspace.bytes(),
                      "round " + std::to_string(round) + ": count " + std::to_string(count) +
                          ", chunk [" + std::to_string(b) + ", " + std::to_string(e) + "), span " +
                          std::to_string(span) + " from " + std::to_string(low) + ", shape " +
                          std::to_string(shape) + ", workspace " +
                          std::to_string(workspace.size()));
  }
}

// Coarse mode in workspaces one 32-bit slot apart, from one that holds the
// counters and a few slots to one that holds the pass whole: at one of them
// a sub-pass's room is full to its last unit, the last of the counters per
// value of a bucket, and a write one unit past that room, or a room cut one
// unit short of it, reaches the guard after the workspace.
TEST(SlotPass, CoarseWorkspacesOneSlotApartMatchThePlainLoop) {
  // A suffix of 34000 items (32-bit slots) over 66000 values: 2048 buckets
  // of 64 values; their counters and marks take 8452 bytes.
  const std::int64_t count = 34000;
  const Fill fill = {"random 0..65999", [](std::int64_t, std::int64_t, std::mt19937_64& rng) {
                       return draw(rng, 0, 66000);
                     }};
  const Items before = make_items(fill, count, 36);
  bool left = false;
  bool whole = false;
  for (std::size_t bytes = 8452; bytes <= 8452 + 4 * 450; bytes += 4) {
    Workspace workspace = workspace_of(bytes);
    const std::int64_t done =
        slot_pass_matches(before, 0, 40, workspace.bytes(), "workspace " + std::to_string(bytes));
    left |= done == 0;
    whole |= done == 40;
  }
  EXPECT_TRUE(left);
  EXPECT_TRUE(whole);
}

// Sixteen values, each held by exactly a 16th of the suffix: all of them
// dense, the most a sub-pass can meet, and the chunk reaches the last of
// them (thr), so that the sub-pass holds all sixteen.
TEST(SlotPass, SixteenDenseValuesMatchThePlainLoop) {
  const std::int64_t count = 1600;
  Items before(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) before[static_cast<std::size_t>(i)] = 100 * (i % 16);
  std::shuffle(before.begin(), before.end(), std::mt19937_64(37));
  Workspace workspace = workspace_of(std::size_t{1} << 20);
  for (std::int64_t end : {std::int64_t{1501}, count - 1}) {
    EXPECT_EQ(slot_pass_matches(before, 0, end, workspace.bytes(),
                                "sixteen dense values, chunk [0, " + std::to_string(end) + ")"),
              end);
  }
}

// Workspaces that end where their allocation ends (no guard after them, so
// that AddressSanitizer sees a read past the end), one byte apart, for a
// chunk of 8 positions whose slots and slot_of fill the room's last units:
// the walk reads no slot past its sub-pass's room, not even to ask for an
// item's line early. With 16-bit and with 32-bit slots; with the chunk
// holding low values (2 to 5), which its steps displace and follow, so that
// their runs have moved prefixes to merge; and with values 500 and up but a
// 1 at 10, 2s at 0, 20, 21 and 22, and 3s at 30 to 32: the step at 0 moves
// its 2 to 10, and the run of 2 is that moved slot, then the rest after it.
TEST(SlotPass, WorkspacesEndingAtTheirAllocationAreReadNoFurther) {
  // Values 1..1000: 1024 counters, 2176 bytes with 16-bit slots, 4224 with
  // 32-bit ones.
  struct Case {
    std::int64_t count;
    std::size_t from, to;
  };
  for (const Case& c : {Case{3000, 2176, 2320}, Case{40000, 4224, 4500}}) {
    for (int shape : {0, 1, 2}) {
      Items before = make_items(kFills[1], c.count, 38);
      if (shape == 1) {
        for (std::int64_t i = 0; i < 8; ++i) before[static_cast<std::size_t>(i)] = 2 + i / 2;
      }
      if (shape == 2) {
        for (std::int64_t& value : before) value = std::max<std::int64_t>(value, 500);
        before[10] = 1;
        before[0] = before[20] = before[21] = before[22] = 2;
        before[30] = before[31] = before[32] = 3;
      }
      bool left = false;
      bool whole = false;
      for (std::size_t bytes = c.from; bytes <= c.to; ++bytes) {
        std::vector<std::byte> storage(bytes);
        Items got = before;
        const std::int64_t done =
            select_chunk_by_slots(got.data(), c.count, 0, 8, storage, cpu_has_avx2());
        Items expected = before;
        select_chunk_reference(expected.data(), c.count, 0, done);
        same_items(got, expected,
                   "count " + std::to_string(c.count) + ", shape " + std::to_string(shape) +
                       ", workspace " + std::to_string(bytes));
        left |= done == 0;
        whole |= done == 8;
      }
      EXPECT_TRUE(left) << c.count << ", shape " << shape;
      EXPECT_TRUE(whole) << c.count << ", shape " << shape;
    }
  }
}

// The workspace may hold anything when the pass begins: coarse passes whose
// moved prefixes are long enough to be sorted by buckets, in workspaces
// whose every byte holds 0xff or the guards' pattern (above any slot as a
// 32-bit value, marked or not), match the plain loop as in a zeroed one.
TEST(SlotPass, CoarseWorkspacesOfAnyContentsMatchThePlainLoop) {
  const std::int64_t count = 140000;
  const Fill fills[] = {
      pass_test::kDescending,
      {"random 0..150000",
       [](std::int64_t, std::int64_t, std::mt19937_64& rng) { return draw(rng, 0, 150001); }},
  };
  for (const Fill& fill : fills) {
    const Items before = make_items(fill, count, 39);
    for (std::byte contents : {std::byte{0xff}, kGuard}) {
      for (std::size_t bytes : {std::size_t{4 * count}, std::size_t{44000}}) {
        Workspace workspace = workspace_of(bytes);
        std::ranges::fill(workspace.bytes(), contents);
        slot_pass_matches(before, 0, 1500, workspace.bytes(),
                          std::string(fill.name) + ", workspace " + std::to_string(bytes) +
                              " of bytes " + std::to_string(static_cast<int>(contents)));
      }
    }
  }
  // A chunk that holds every instance of its one bucket (values 0 to 2, the
  // rest of the suffix 1000 and up), so that slot_of's spare entry, before
  // the sorted copy, is never written: 25 instances of 2, then 1 and 0 in
  // turn. Taking the 0s, then the 1s, moves the 2s to positions out of
  // order, 25 of them, sorted by buckets within the consumed slots, where
  // position 25 moves down to the bucket's first slot.
  Items before(static_cast<std::size_t>(40000));
  std::mt19937_64 rng(41);
  for (std::int64_t i = 0; i < 40000; ++i) {
    before[static_cast<std::size_t>(i)] = i < 25   ? 2
                                          : i < 50 ? (i % 2 == 0 ? 0 : 1)
                                                   : draw(rng, 1000, 69000);
  }
  for (std::byte contents : {std::byte{0}, std::byte{0xff}}) {
    Workspace workspace = workspace_of(std::size_t{1} << 20);
    std::ranges::fill(workspace.bytes(), contents);
    EXPECT_EQ(slot_pass_matches(before, 0, 50, workspace.bytes(),
                                "one bucket in the chunk, workspace of bytes " +
                                    std::to_string(static_cast<int>(contents))),
              50);
  }
}

// The coarse counts of the range scan, kept or not at the edge of the coarse
// mode: the sample's values span less than twice the suffix, so the scan
// counts coarse buckets; the suffix's own range, widened by two values the
// sample misses (0 and `top`), spans twice its length less one (runs) or
// exactly twice its length (left to the caller).
TEST(SlotPass, CoarseCountsKeptUnderTwiceTheSuffixOnly) {
  const std::int64_t count = 40000;
  for (const std::int64_t top : {2 * count - 1, 2 * count}) {
    Items before(static_cast<std::size_t>(count));
    std::mt19937_64 rng(40);
    for (std::int64_t& value : before) value = draw(rng, 1000, 2 * count - 2000);
    before[1001] = 0;
    before[20001] = top;
    Workspace workspace = workspace_of(std::size_t{1} << 20);
    const std::string what =
        "values 0.." + std::to_string(top) + " in a suffix of " + std::to_string(count);
    EXPECT_EQ(slot_pass_matches(before, 0, 40, workspace.bytes(), what), top < 2 * count ? 40 : 0)
        << what;
  }
}

}  // namespace
}  // namespace kestrel
