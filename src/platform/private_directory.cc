#include "platform/private_directory.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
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

// True when no other user can rename or remove entries of `parent`: sticky
// (as /dev/shm and /tmp are), or writable by its owner alone.
bool parent_keeps_entries(const char* parent) {
  int fd = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool keeps = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) &&
               (info.st_uid == 0 || info.st_uid == geteuid()) &&
               ((info.st_mode & S_ISVTX) != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) == 0);
  close(fd);
  return keeps;
}

}  // namespace

PrivateDirectory private_directory(const char* parent, char* path, std::size_t size) {
  if (size > 0) path[0] = '\0';
  if (!parent_keeps_entries(parent)) return PrivateDirectory::none;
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

void remove_private_directory(const char* path) { rmdir(path); }

}  // namespace kestrel::platform
