// SPDX-License-Identifier: BSD-3-Clause
// A directory of the user's own for the MPI library's shared-memory files.
// Files made in a directory that every user may write (/dev/shm) under names
// another user can foresee can be made first by that user: a symlink to a
// file of ours, a file we cannot write, a file that is cut short while we
// use it. In a directory that only we can enter and write, no other user can
// make a name, follow one or open one. Where /dev/shm lets other users
// rename its entries, no directory in it stays ours: the user's own runtime
// directory on a tmpfs takes its place. No MPI here: the MPI layer hands the
// directory to the library.
#pragma once

#include <cstddef>
#include <cstdint>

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
  /// The parent lets other users rename or replace its entries (writable by
  /// its group or by others and not sticky, or owned by another user): no
  /// directory there would stay ours, so none is made and `path` is empty.
  exposed,
};

/// Makes or finds the directory for shared-memory files under `parent` (an
/// absolute directory path) and writes its path, terminated, to `path`
/// (`size` bytes). Safe beside other users: mkdir with mode 0700 and no
/// O_CREAT on anything that exists, then open(O_DIRECTORY | O_NOFOLLOW) and
/// fstat of what was opened: it must be a directory owned by the effective
/// user whose mode is 0700 (no group or other bits), and `parent` must be
/// sticky or writable by its owner alone, so that no other user can rename it
/// away afterwards. A parent that fails that check gives `exposed`, a parent
/// that cannot be opened as a directory `none`.
PrivateDirectory private_directory(const char* parent, char* path, std::size_t size);

/// True when `parent` is a directory whose entries other users may rename or
/// replace, the case private_directory() calls `exposed`.
bool is_exposed_parent(const char* parent);

/// What the window will ask of the file system its files go to, as far as
/// the program can tell before MPI_Init.
enum class WindowNeedKind {
  /// Not known (no job size from the launcher, a configuration that cannot
  /// be read or will be refused): the library checks the room itself.
  unknown,
  /// `bytes` at most.
  bytes,
  /// More than 2^64 - 1 bytes: no file system holds it.
  too_large,
};

/// The window's bytes, when its kind says they are known.
struct WindowNeed {
  WindowNeedKind kind;
  std::uint64_t bytes;
};

/// Gives the window's need; called only when the runtime directory would
/// take an exposed /dev/shm's place, so that a run elsewhere reads nothing.
using WindowNeedSource = WindowNeed (*)();

/// True when a file system with `available_blocks` blocks of
/// `fragment_size` bytes free to the user (statvfs's f_bavail and f_frsize)
/// holds a window of `need` as Open MPI checks it: the window plus 5 % (of
/// the window, rounded up) within the free space. An unknown need is taken to
/// fit (the library still checks it); a need whose margin overflows does not
/// fit, and a free space beyond 2^64 - 1 bytes holds every other need.
bool room_for_window(std::uint64_t available_blocks, std::uint64_t fragment_size, WindowNeed need);

/// The directory for the library's shared-memory files on this machine:
/// private_directory(`shm`), or, where `shm` is `exposed`, one in the user's
/// own runtime directory `<runtime_root>/<euid>` (systemd's /run/user/UID),
/// taken only when `runtime_root` keeps its entries as private_directory
/// wants of a parent, `<runtime_root>/<euid>` opens (O_DIRECTORY |
/// O_NOFOLLOW) as a directory of the effective user's with mode 0700 on a
/// tmpfs, so that the files stay in memory, and its free space has room for
/// the window (room_for_window, with what `window_need` gives, asked only
/// then; a null `window_need` is an unknown need). `exposed` when neither
/// place will do: the library keeps its own choice, where other users may
/// reach the files.
PrivateDirectory shared_memory_directory(const char* shm, const char* runtime_root,
                                         WindowNeedSource window_need, char* path,
                                         std::size_t size);

/// Which of the library's two backing directories (the window's and the
/// transport's) the program points at its own directory.
struct BackingDirectories {
  bool window;
  bool transport;
};

/// Each directory the user did not choose (by the library's parameter) is the
/// program's to set; one the user chose is left as it is.
BackingDirectories directories_to_set(bool window_chosen, bool transport_chosen);

/// The line node rank 0 of each node group writes after its banner when the
/// job's shared memory lies where other users may rename or replace it, under
/// Open MPI: no safe place was found for the files the program would move.
inline constexpr char kOpenMpiExposedNotice[] =
    "Shared memory reachable by other users: set OMPI_MCA_osc_sm_backing_directory "
    "and OMPI_MCA_btl_vader_backing_directory to a directory of your own...\n";
/// The same line under MPICH, whose files stay in /dev/shm whatever the
/// program asks.
inline constexpr char kMpichExposedNotice[] =
    "Shared memory reachable by other users: MPICH keeps it in /dev/shm "
    "and has no parameter to move it...\n";

/// rmdir(path): removes a `fresh` directory once the library has no file left
/// in it. Fails quietly otherwise (a file the library still holds).
void remove_private_directory(const char* path);

}  // namespace kestrel::platform
