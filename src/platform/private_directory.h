// A directory of the user's own for the MPI library's shared-memory files.
// Files made in a directory that every user may write (/dev/shm) under names
// another user can foresee can be made first by that user: a symlink to a
// file of ours, a file we cannot write, a file that is cut short while we
// use it. In a directory that only we can enter and write, no other user can
// make a name, follow one or open one. No MPI here: the MPI layer hands the
// directory to the library.
#pragma once

#include <cstddef>

namespace kestrel::platform {

/// Where private_directory() left the directory it names.
enum class PrivateDirectory {
  /// `<parent>/kestrel-<euid>`: made now or found, the user's own, mode 0700.
  /// It stays for the user's later runs.
  shared,
  /// The shared name was another user's, or not a directory of ours with mode
  /// 0700: a fresh `<parent>/kestrel-<euid>.XXXXXX` of this process alone,
  /// which the caller removes at its end (remove_private_directory).
  fresh,
  /// Neither could be made (no parent, a read-only one, no room): `path` is
  /// empty and the library keeps its own directory.
  none,
};

/// Makes or finds the directory for shared-memory files under `parent` (an
/// absolute directory path) and writes its path, terminated, to `path`
/// (`size` bytes). Safe beside other users: mkdir with mode 0700 and no
/// O_CREAT on anything that exists, then open(O_DIRECTORY | O_NOFOLLOW) and
/// fstat of what was opened: it must be a directory owned by the effective
/// user whose mode is 0700 (no group or other bits), and `parent` must be
/// sticky or writable by its owner alone, so that no other user can rename it
/// away afterwards. A parent that fails that check gives `none`.
PrivateDirectory private_directory(const char* parent, char* path, std::size_t size);

/// rmdir(path): removes a `fresh` directory once the library has no file left
/// in it. Fails quietly otherwise (a file the library still holds).
void remove_private_directory(const char* path);

}  // namespace kestrel::platform
