// SPDX-License-Identifier: BSD-3-Clause
#include "platform/private_directory.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

namespace kestrel::platform {

// The outcome by name in a failing check.
void PrintTo(PrivateDirectory found, std::ostream* out) {
  // GoogleTest finds this overload by argument-dependent lookup, so it must stand in the enum's
  // own namespace and not in the unnamed one below.
  switch (found) {
    case PrivateDirectory::shared:
      *out << "shared";
      return;
    case PrivateDirectory::fresh:
      *out << "fresh";
      return;
    case PrivateDirectory::none:
      *out << "none";
      return;
    case PrivateDirectory::exposed:
      *out << "exposed";
      return;
  }
}

namespace {

// What another user, or an earlier run, left under the shared name.
enum class Before { kNothing, kOwnPrivate, kOwnOpen, kSymlinkToOwn, kRegularFile, kOtherUsers };

// One row of the table: what lies under the shared name before the call, and the outcome the call
// must then give.
struct Case {
  const char* name;
  Before before;
  PrivateDirectory expected;
};

// Gives each test a parent directory of its own in the role of /dev/shm, and the shared name that
// private_directory() should choose in it. Tests change the parent's mode and contents freely,
// since TearDown removes the whole tree.
class PrivateDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kestrel_private_dir_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    parent = pattern;
    // As /dev/shm: every user may make names, none may take another's.
    ASSERT_EQ(chmod(parent.c_str(), 01777), 0);
    // Spelled out here rather than taken from the code under test, so that a change of the naming
    // scheme fails the tests. For effective user 1000 it ends in /kestrel-1000.
    shared = parent + "/kestrel-" + std::to_string(geteuid());
  }
  void TearDown() override {
    std::string command = "rm -rf '" + parent + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  std::string parent;
  std::string shared;
};

// mode & 07777 of what `path` names, not following a symlink; -1 if nothing.
int mode_of(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return -1;
  // The mask keeps the setuid, setgid and sticky bits, so a result equal to 0700 also shows that
  // none of them is set.
  return static_cast<int>(info.st_mode & 07777);
}

// Each case prepares the shared name, calls private_directory() once, checks outcome, path and
// mode, and clears up, so that the next case starts from an empty parent.
TEST_F(PrivateDirectoryTest, SharedNameUsedOnlyWhenItIsTheUsersOwnPrivateDirectory) {
  const Case cases[] = {
      {"nothing there: made", Before::kNothing, PrivateDirectory::shared},
      {"own, 0700: reused", Before::kOwnPrivate, PrivateDirectory::shared},
      {"own, 0755: others may enter", Before::kOwnOpen, PrivateDirectory::fresh},
      {"a symlink to an own 0700 directory", Before::kSymlinkToOwn, PrivateDirectory::fresh},
      {"a regular file", Before::kRegularFile, PrivateDirectory::fresh},
      {"another user's 0700 directory", Before::kOtherUsers, PrivateDirectory::fresh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = parent + "/target";
    switch (c.before) {
      case Before::kNothing:
        break;
      case Before::kOwnPrivate:
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        break;
      case Before::kOwnOpen:
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        // The umask can take bits from mkdir's mode but not from chmod's. Under umask 077, mkdir
        // with 0755 would give 0700, and the case would wrongly be one of reuse.
        ASSERT_EQ(chmod(shared.c_str(), 0755), 0);
        break;
      case Before::kSymlinkToOwn:
        // The target would pass the owner and mode checks by itself, so the case fails unless the
        // open refuses to follow the link.
        ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
        ASSERT_EQ(symlink(target.c_str(), shared.c_str()), 0);
        break;
      case Before::kRegularFile: {
        // mkdir reports EEXIST for a regular file too, so the code goes on to its check, where
        // O_DIRECTORY makes the open fail.
        std::FILE* file = std::fopen(shared.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
        break;
      }
      case Before::kOtherUsers:
        if (geteuid() != 0) {
          std::printf("  (skipped: %s needs root to give a directory away)\n", c.name);
          // Nothing has been made for this case yet, so skipping the cleanup at the end of the
          // loop leaves nothing behind.
          continue;
        }
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        // The mode is the wanted 0700 and root may open the directory, so only the comparison of
        // st_uid with geteuid() can turn it down.
        ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
        break;
    }
    char path[256];
    PrivateDirectory got = private_directory(parent.c_str(), path, sizeof path);
    EXPECT_EQ(got, c.expected) << "path " << path;
    switch (got) {
      case PrivateDirectory::shared:
        EXPECT_EQ(std::string(path), shared);
        EXPECT_EQ(mode_of(path), 0700);
        break;
      case PrivateDirectory::fresh:
        // rfind with position 0 tests for a prefix. The characters after the dot are mkdtemp's
        // choice, so the full name cannot be compared.
        EXPECT_EQ(std::string(path).rfind(shared + ".", 0), 0u) << "path " << path;
        EXPECT_EQ(mode_of(path), 0700) << "path " << path;
        // The cleanup command below does not name the fresh directory, so it has to go here. rmdir
        // takes it because nothing was put in it.
        remove_private_directory(path);
        EXPECT_EQ(mode_of(path), -1) << "left behind: " << path;
        break;
      case PrivateDirectory::none:
      case PrivateDirectory::exposed:
        break;
    }
    // What was there before is left as it was; a symlink's target is not
    // entered.
    std::string command = "rm -rf '" + shared + "' '" + target + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
}

// The user running the test owns the parent, so the mode alone decides. For 0703 the group and
// other write bits (022) leave 02 and the sticky bit is clear: exposed. For 01777 the sticky bit
// is enough, whoever may write.
TEST_F(PrivateDirectoryTest, ExposedWhereOtherUsersMayRenameTheParentsEntries) {
  struct ParentCase {
    const char* name;
    mode_t mode;
    PrivateDirectory expected;
  };
  const ParentCase cases[] = {
      {"sticky, writable by all", 01777, PrivateDirectory::shared},
      {"writable by its owner alone", 0755, PrivateDirectory::shared},
      {"writable by all, not sticky", 0777, PrivateDirectory::exposed},
      {"writable by others, not by the group", 0757, PrivateDirectory::exposed},
      {"writable by others alone", 0703, PrivateDirectory::exposed},
      {"writable by the group, not by others", 0775, PrivateDirectory::exposed},
  };
  for (const ParentCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chmod(parent.c_str(), c.mode), 0);
    // Starts non-empty, so that the empty path expected of an exposed parent must have been
    // written by the call.
    char path[256] = "unchanged";
    EXPECT_EQ(private_directory(parent.c_str(), path, sizeof path), c.expected)
        << "parent mode " << std::oct << c.mode << ", path " << path;
    EXPECT_EQ(is_exposed_parent(parent.c_str()), c.expected == PrivateDirectory::exposed);
    if (c.expected == PrivateDirectory::exposed) {
      EXPECT_STREQ(path, "");
      EXPECT_EQ(mode_of(shared), -1) << "made in an exposed parent";
    }
    // Removes what a case that gave shared has made, since the next exposed case checks that the
    // name does not exist. After an exposed case there is nothing to remove, and the failure is
    // ignored.
    rmdir(shared.c_str());
  }
}

TEST_F(PrivateDirectoryTest, NoneWhereNothingCanBeMade) {
  char path[256] = "unchanged";
  std::string missing = parent + "/missing";
  EXPECT_EQ(private_directory(missing.c_str(), path, sizeof path), PrivateDirectory::none);
  EXPECT_STREQ(path, "");
  // A parent that cannot be opened counts as missing, not as exposed.
  EXPECT_FALSE(is_exposed_parent(missing.c_str()));

  // A path that would not fit with room for the fresh name's suffix.
  char small[12];
  // snprintf returns the length the whole path would need. The parent alone has 36 characters, so
  // that length plus 8 (seven for the suffix, one for the terminator) exceeds 12. The call returns
  // before mkdir and clears the truncated text.
  EXPECT_EQ(private_directory(parent.c_str(), small, sizeof small), PrivateDirectory::none);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(mode_of(shared), -1);
}

// How many times shared_memory_directory asked for the window's need.
int need_asked = 0;

// The source is a plain function pointer that can capture nothing, so the calls are counted in a
// global. One byte asks for two, as the margin rounds up to 1.
WindowNeed small_need() {
  ++need_asked;
  return {.kind = WindowNeedKind::bytes, .bytes = 1};
}
// More than any tmpfs of this machine has free.
WindowNeed huge_need() {
  ++need_asked;
  // 2^62 plus 5 % still fits in 64 bits, so the refusal comes from the comparison with the free
  // space and not from the overflow check.
  return {.kind = WindowNeedKind::bytes, .bytes = std::uint64_t{1} << 62};
}
// Refused for its kind alone: the 0 in bytes would fit anywhere if it were read.
WindowNeed too_large_need() {
  ++need_asked;
  return {.kind = WindowNeedKind::too_large, .bytes = 0};
}
WindowNeed unknown_need() {
  ++need_asked;
  return {.kind = WindowNeedKind::unknown, .bytes = 0};
}

// The runtime directory must be on a tmpfs: /dev/shm is one, where the
// machine has it.
bool on_tmpfs(const char* path) {
  // Also false when the path does not exist, so a machine without /dev/shm skips the test below.
  struct statfs info {};
  return statfs(path, &info) == 0 && info.f_type == TMPFS_MAGIC;
}

// The fixture's parent plays /dev/shm, and a second root on the real tmpfs plays /run/user. Each
// case sets the modes of both, then checks which place was taken and whether the window's need was
// asked for.
TEST_F(PrivateDirectoryTest, RuntimeDirectoryTakesTheExposedParentsPlace) {
  if (!on_tmpfs("/dev/shm")) GTEST_SKIP() << "/dev/shm is not a tmpfs here";
  char pattern[] = "/dev/shm/kestrel_runtime_test.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string root = pattern;
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  std::string runtime = root + "/" + std::to_string(geteuid());
  // private_directory() runs a second time with the runtime directory as its parent, so the same
  // kestrel name appears one level further down.
  std::string in_runtime = runtime + "/kestrel-" + std::to_string(geteuid());
  // A runtime directory beside the test's parent, on a file system that is
  // not a tmpfs when /tmp is not one.
  std::string disk_root = parent + "/run";
  bool disk_is_tmpfs = on_tmpfs(parent.c_str());

  struct RuntimeCase {
    const char* name;
    mode_t shm_mode;
    const std::string* runtime_root;
    mode_t root_mode;
    int runtime_mode;  // -1: no runtime directory
    WindowNeedSource need;
    PrivateDirectory expected;
    // Null when no directory may be chosen; the path must then come back empty.
    const std::string* expected_path;
    // Whether the window's need was asked for: only where the runtime
    // directory would be taken.
    bool asked;
  };
  const RuntimeCase cases[] = {
      {"sticky parent: the runtime directory is not needed", 01777, &root, 0755, 0700, small_need,
       PrivateDirectory::shared, &shared, false},
      {"exposed parent, own runtime directory", 0777, &root, 0755, 0700, small_need,
       PrivateDirectory::shared, &in_runtime, true},
      {"exposed parent, others write only", 0757, &root, 0755, 0700, small_need,
       PrivateDirectory::shared, &in_runtime, true},
      {"exposed parent, runtime directory, the window's need unknown", 0777, &root, 0755, 0700,
       unknown_need, PrivateDirectory::shared, &in_runtime, true},
      {"exposed parent, runtime directory, no need given", 0777, &root, 0755, 0700, nullptr,
       PrivateDirectory::shared, &in_runtime, false},
      {"exposed parent, runtime directory too small for the window", 0777, &root, 0755, 0700,
       huge_need, PrivateDirectory::exposed, nullptr, true},
      {"exposed parent, a window beyond 64 bits", 0777, &root, 0755, 0700, too_large_need,
       PrivateDirectory::exposed, nullptr, true},
      {"exposed parent, no runtime directory", 0777, &root, 0755, -1, small_need,
       PrivateDirectory::exposed, nullptr, false},
      {"exposed parent, runtime directory others may enter", 0777, &root, 0755, 0755, small_need,
       PrivateDirectory::exposed, nullptr, false},
      {"exposed parent, runtime root others may rename in", 0777, &root, 0777, 0700, small_need,
       PrivateDirectory::exposed, nullptr, false},
      {"exposed parent, runtime directory not on a tmpfs", 0777, &disk_root, 0755, 0700, small_need,
       PrivateDirectory::exposed, nullptr, false},
  };
  for (const RuntimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // With /tmp on a tmpfs the runtime directory would be accepted, and the expected outcome would
    // not hold.
    if (c.runtime_root == &disk_root && disk_is_tmpfs) {
      std::printf("  (skipped: %s needs a test directory off tmpfs)\n", c.name);
      continue;
    }
    std::string this_runtime = *c.runtime_root + "/" + std::to_string(geteuid());
    ASSERT_EQ(chmod(parent.c_str(), c.shm_mode), 0);
    // The tmpfs root exists already, while the one under the parent is made by the first case that
    // uses it. errno is read only when mkdir has failed.
    ASSERT_EQ(mkdir(c.runtime_root->c_str(), 0700) == 0 || errno == EEXIST, true);
    // Set anew in each case, because one row opens the root to 0777 and a later row that uses it
    // would inherit that mode.
    ASSERT_EQ(chmod(c.runtime_root->c_str(), c.root_mode), 0);
    if (c.runtime_mode >= 0) {
      ASSERT_EQ(mkdir(this_runtime.c_str(), 0700), 0);
      ASSERT_EQ(chmod(this_runtime.c_str(), static_cast<mode_t>(c.runtime_mode)), 0);
    }
    char path[256] = "unchanged";
    need_asked = 0;
    PrivateDirectory got =
        shared_memory_directory(parent.c_str(), c.runtime_root->c_str(), c.need, path, sizeof path);
    EXPECT_EQ(got, c.expected) << "path " << path;
    // The need is asked for last, after the root, owner, mode and tmpfs checks, so a case that
    // fails one of them must count 0. So must the row with a null source, which has nothing to
    // call.
    EXPECT_EQ(need_asked, c.asked ? 1 : 0) << "times the window's need was asked for";
    if (c.expected_path != nullptr) {
      EXPECT_EQ(std::string(path), *c.expected_path);
      EXPECT_EQ(mode_of(path), 0700) << "path " << path;
    } else {
      EXPECT_STREQ(path, "");
    }
    // Both sides are truth values: the shared name must be absent exactly when the parent was not
    // sticky, even where the runtime directory was taken instead.
    EXPECT_EQ(mode_of(shared) == -1, c.shm_mode != 01777) << "made in an exposed parent";
    std::string command = "rm -rf '" + shared + "' '" + this_runtime + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  // This root lies in /dev/shm, outside the fixture's parent, so TearDown would not remove it.
  std::string command = "rm -rf '" + root + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST(RoomForWindow, TheWindowPlusFivePercentWithinTheFreeSpace) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  // A 64-bit one, because shifting a plain int by 62 is undefined.
  constexpr std::uint64_t kOne = 1;
  struct RoomCase {
    const char* name;
    std::uint64_t blocks, fragment;
    WindowNeed need;
    bool fits;
  };
  // For 28800000 bytes the margin is 1440000, so 30240000 are asked: more than 16777216, less than
  // 268435456. The need is summed before the free space is multiplied, so an overflowing margin is
  // refused even where the free space overflows too. A need of kMax / 2 passes the sum and reaches
  // the product.
  const RoomCase cases[] = {
      {"unknown need: the library checks", 0, 4096, {WindowNeedKind::unknown, 0}, true},
      {"beyond 64 bits: never", kMax, kMax, {WindowNeedKind::too_large, 0}, false},
      {"nothing free", 0, 4096, {WindowNeedKind::bytes, 1}, false},
      // 2000 bytes and 5 % of them (100) in 2100 bytes free, not in 2099.
      {"window plus 5 %, exactly", 2100, 1, {WindowNeedKind::bytes, 2000}, true},
      {"one byte short of the 5 %", 2099, 1, {WindowNeedKind::bytes, 2000}, false},
      // The margin rounds up: 21 bytes ask for 23.
      {"a margin rounded up", 23, 1, {WindowNeedKind::bytes, 21}, true},
      {"a margin not rounded down", 22, 1, {WindowNeedKind::bytes, 21}, false},
      {"the window alone, without the margin", 1000, 4096, {WindowNeedKind::bytes, 4096000}, false},
      // 28.8 MB in a tmpfs of 16 MiB: the case the shared-memory test runs.
      {"28.8 MB in 16 MiB", 4096, 4096, {WindowNeedKind::bytes, 28800000}, false},
      {"28.8 MB in 256 MiB", 65536, 4096, {WindowNeedKind::bytes, 28800000}, true},
      {"a margin that overflows", kMax, kMax, {WindowNeedKind::bytes, kMax}, false},
      // 2^62 blocks of 4096 bytes, 2^74: a wrapped product would make it 0.
      {"free beyond 64 bits", kOne << 62, 4096, {WindowNeedKind::bytes, kMax / 2}, true},
      {"blocks of size 0", kMax, 0, {WindowNeedKind::bytes, 1}, false},
  };
  for (const RoomCase& c : cases) {
    EXPECT_EQ(room_for_window(c.blocks, c.fragment, c.need), c.fits)
        << c.name << ": blocks " << c.blocks << " of " << c.fragment << " bytes, need "
        << c.need.bytes;
  }
}

// All four combinations are listed. The two mixed rows would catch the window and transport flags
// being swapped, which the equal rows cannot show.
TEST(BackingDirectories, TheProgramSetsEachOneTheUserDidNotChoose) {
  struct ChoiceCase {
    bool window_chosen;
    bool transport_chosen;
    bool set_window;
    bool set_transport;
  };
  const ChoiceCase cases[] = {
      {false, false, true, true},
      {true, false, false, true},
      {false, true, true, false},
      {true, true, false, false},
  };
  for (const ChoiceCase& c : cases) {
    BackingDirectories got = directories_to_set(c.window_chosen, c.transport_chosen);
    EXPECT_EQ(got.window, c.set_window)
        << "window chosen " << c.window_chosen << ", transport chosen " << c.transport_chosen;
    EXPECT_EQ(got.transport, c.set_transport)
        << "window chosen " << c.window_chosen << ", transport chosen " << c.transport_chosen;
  }
}

}  // namespace
}  // namespace kestrel::platform
