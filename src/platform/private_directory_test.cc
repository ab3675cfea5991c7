/*
 * Runs private_directory against a real temporary parent and checks both its result and what it
 * leaves on disk. The fixture makes a sticky parent and works out the shared name. One test plants
 * something under that name, case by case, and clears up after each call; the other covers parents
 * and a buffer size that must give none. The case of another user's directory runs only as root.
 */
#include "platform/private_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kestrel::platform {
namespace {

// What another user, or an earlier run, left under the shared name.
enum class Before { kNothing, kOwnPrivate, kOwnOpen, kSymlinkToOwn, kRegularFile, kOtherUsers };

struct Case {
  const char* name;
  Before before;
  PrivateDirectory expected;
};

class PrivateDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/kestrel_private_dir_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    parent = pattern;
    // As /dev/shm: every user may make names, none may take another's.
    ASSERT_EQ(chmod(parent.c_str(), 01777), 0);
    // Must match the format in private_directory: user 1000 gets <parent>/kestrel-1000.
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
  // lstat, so that a symlink, even a dangling one, counts as present.
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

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
        // The umask may strip bits from mkdir's mode but not from chmod's, so the directory is
        // surely 0755.
        ASSERT_EQ(chmod(shared.c_str(), 0755), 0);
        break;
      case Before::kSymlinkToOwn:
        ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
        // The target alone would pass the ownership and mode checks; only the refusal to follow
        // the link leads to fresh.
        ASSERT_EQ(symlink(target.c_str(), shared.c_str()), 0);
        break;
      case Before::kRegularFile: {
        std::FILE* file = std::fopen(shared.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
        break;
      }
      case Before::kOtherUsers:
        if (geteuid() != 0) {
          std::printf("  (skipped: %s needs root to give a directory away)\n", c.name);
          // Continues the for loop, past the cleanup below; nothing has been made yet in this
          // pass.
          continue;
        }
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        // Root can still open the directory and its mode is 0700, so the owner comparison alone
        // must reject it.
        ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
        break;
    }
    char path[256];
    PrivateDirectory got = private_directory(parent.c_str(), path, sizeof path);
    EXPECT_EQ(got, c.expected) << "path " << path;
    // Switches on the actual result, not the expected one, so a fresh directory returned by
    // mistake is removed too.
    switch (got) {
      case PrivateDirectory::shared:
        EXPECT_EQ(std::string(path), shared);
        EXPECT_EQ(mode_of(path), 0700);
        break;
      case PrivateDirectory::fresh:
        // rfind from position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(std::string(path).rfind(shared + ".", 0), 0u) << "path " << path;
        EXPECT_EQ(mode_of(path), 0700) << "path " << path;
        remove_private_directory(path);
        EXPECT_EQ(mode_of(path), -1) << "left behind: " << path;
        break;
      case PrivateDirectory::none:
        break;
    }
    // What was there before is left as it was; a symlink's target is not
    // entered.
    std::string command = "rm -rf '" + shared + "' '" + target + "'";
    // Fatal on failure, since a leftover would change the next case's starting state.
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
}

TEST_F(PrivateDirectoryTest, NoneWhereNamesCanBeTakenAwayOrNothingCanBeMade) {
  // Starts non-empty, so that the empty string below shows the function cleared it.
  char path[256] = "unchanged";
  // Writable by all and not sticky: another user could rename our directory.
  ASSERT_EQ(chmod(parent.c_str(), 0777), 0);
  EXPECT_EQ(private_directory(parent.c_str(), path, sizeof path), PrivateDirectory::none);
  EXPECT_STREQ(path, "");
  EXPECT_EQ(mode_of(shared), -1);

  // Sticky again, so that the calls below fail for their own reasons.
  ASSERT_EQ(chmod(parent.c_str(), 01777), 0);
  std::string missing = parent + "/missing";
  EXPECT_EQ(private_directory(missing.c_str(), path, sizeof path), PrivateDirectory::none);

  // A path that would not fit with room for the fresh name's suffix.
  char small[12];
  // The shared path has at least 46 characters; with 8 more for the suffix and terminator it needs
  // 54 bytes, not 12. The size check comes before mkdir, so nothing is made.
  EXPECT_EQ(private_directory(parent.c_str(), small, sizeof small), PrivateDirectory::none);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(mode_of(shared), -1);
}

}  // namespace
}  // namespace kestrel::platform
