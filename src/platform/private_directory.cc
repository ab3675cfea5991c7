// SPDX-License-Identifier: BSD-3-Clause
#include "platform/private_directory.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kestrel::platform {

namespace {

// True when `path` opens, without following a final symlink, as a
// directory that the effective user owns and alone may enter (mode 0700).
// The check is of the opened directory, not of the name.
bool is_own_private_directory(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool own = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
             (info.st_mode & 0777) == 0700;
  close(fd);
  return own;
}

enum class Parent { missing, keeps_entries, exposed };

// Whether other users can rename or remove entries of `parent`: not when it
// is sticky (as /dev/shm and /tmp are) or writable by its owner alone, and
// owned by root or by us.
Parent parent_state(const char* parent) {
  int fd = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Parent::missing;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
    close(fd);
    return Parent::missing;
  }
  bool keeps = (info.st_uid == 0 || info.st_uid == geteuid()) &&
               ((info.st_mode & S_ISVTX) != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) == 0);
  close(fd);
  return keeps ? Parent::keeps_entries : Parent::exposed;
}

// True when `path` opens, without following a final symlink, as the user's
// own directory of mode 0700 on a tmpfs (what systemd makes in /run/user)
// whose free space holds the window. The room is read of the opened
// directory, and the need asked only of a directory that would do otherwise.
bool is_own_runtime_directory(const char* path, WindowNeedSource window_need) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  struct statfs system {};
  bool own = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
             (info.st_mode & 0777) == 0700 && fstatfs(fd, &system) == 0 &&
             system.f_type == TMPFS_MAGIC;
  if (own && window_need != nullptr) {
    struct statvfs room {};
    own = fstatvfs(fd, &room) == 0 && room_for_window(room.f_bavail, room.f_frsize, window_need());
  }
  close(fd);
  return own;
}

}  // namespace

PrivateDirectory private_directory(const char* parent, char* path, std::size_t size) {
  if (size > 0) path[0] = '\0';
  switch (parent_state(parent)) {
    case Parent::missing:
      return PrivateDirectory::none;
    case Parent::exposed:
      return PrivateDirectory::exposed;
    case Parent::keeps_entries:
      break;
  }
  unsigned uid = static_cast<unsigned>(geteuid());
  int length = std::snprintf(path, size, "%s/kestrel-%u", parent, uid);
  if (length < 0 || static_cast<std::size_t>(length) + 8 > size) {
    if (size > 0) path[0] = '\0';
    return PrivateDirectory::none;
  }
  // Made now with 0700 (the umask can only take bits away, and the check
  // below wants exactly 0700), or made before: by us, or by someone else.
  if (mkdir(path, 0700) == 0 || errno == EEXIST) {
    if (is_own_private_directory(path)) return PrivateDirectory::shared;
  }
  // The name is not ours to use: a name no one can foresee. mkdtemp makes
  // it with mode 0700 and never takes one that exists.
  std::snprintf(path + length, size - length, ".XXXXXX");
  if (mkdtemp(path) != nullptr && is_own_private_directory(path)) return PrivateDirectory::fresh;
  path[0] = '\0';
  return PrivateDirectory::none;
}

bool is_exposed_parent(const char* parent) { return parent_state(parent) == Parent::exposed; }

bool room_for_window(std::uint64_t available_blocks, std::uint64_t fragment_size, WindowNeed need) {
  switch (need.kind) {
    case WindowNeedKind::unknown:
      return true;
    case WindowNeedKind::too_large:
      return false;
    case WindowNeedKind::bytes:
      break;
  }
  std::uint64_t margin = need.bytes / 20 + (need.bytes % 20 != 0 ? 1 : 0);
  std::uint64_t asked = 0;
  if (__builtin_add_overflow(need.bytes, margin, &asked)) return false;
  std::uint64_t available = 0;
  if (__builtin_mul_overflow(available_blocks, fragment_size, &available)) return true;
  return asked <= available;
}

PrivateDirectory shared_memory_directory(const char* shm, const char* runtime_root,
                                         WindowNeedSource window_need, char* path,
                                         std::size_t size) {
  PrivateDirectory found = private_directory(shm, path, size);
  if (found != PrivateDirectory::exposed) return found;
  // The runtime directory's own name must stay ours as well.
  if (parent_state(runtime_root) != Parent::keeps_entries) return PrivateDirectory::exposed;
  char runtime[256];
  int length = std::snprintf(runtime, sizeof runtime, "%s/%u", runtime_root,
                             static_cast<unsigned>(geteuid()));
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof runtime ||
      !is_own_runtime_directory(runtime, window_need)) {
    return PrivateDirectory::exposed;
  }
  found = private_directory(runtime, path, size);
  switch (found) {
    case PrivateDirectory::shared:
    case PrivateDirectory::fresh:
      return found;
    case PrivateDirectory::none:
    case PrivateDirectory::exposed:
      // Nothing could be made there (no room, no inodes): the library's
      // choice, in the exposed place.
      return PrivateDirectory::exposed;
  }
  return PrivateDirectory::exposed;
}

BackingDirectories directories_to_set(bool window_chosen, bool transport_chosen) {
  return {.window = !window_chosen, .transport = !transport_chosen};
}

void remove_private_directory(const char* path) { rmdir(path); }

}  // namespace kestrel::platform
