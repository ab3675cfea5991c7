// SPDX-License-Identifier: BSD-3-Clause
// The order in which processes see each other's loads and stores of a shared
// window, written once for every place that hands the items over.
//
// Processes reach the items with plain loads and stores. A barrier or a lock
// orders processes, not memory, so MPI's unified memory model asks for each
// hand-over of the items, from the processes that last touched them to those
// that touch them next, to be:
//
//   the writer's MPI_Win_sync after its loads and stores;
//   a synchronisation that orders the two processes: a barrier, or the
//     writer's unlock and the reader's lock of the same exclusive lock;
//   the reader's MPI_Win_sync before its loads and stores
//
// (MPICH's win_shared tests write it the same way). So every access to the
// items stands between two MPI_Win_sync: the first orders it after what the
// hand-over before it released, the second orders it before the hand-over
// after it. A run's hand-overs are the fill barrier (fill to the first passes
// and checks), each unlock and next lock (one pass to the next holder), the
// pass barrier (a sweep's passes to its checks) and the agreement barrier
// (the checks to the next sweep's passes).
//
// MPI_Win_sync is valid only inside a passive-target epoch. A pass has one,
// its exclusive lock on node rank 1. Every other access opens one with a
// shared lock on node rank 0 under MPI_MODE_NOCHECK: that contacts no process
// and costs nothing, and the assertion holds because no process ever locks
// node rank 0 exclusively. Its unlock completes one-sided operations only,
// and these accesses issue none.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "platform/mpi_platform.h"

namespace kestrel::platform {

/// MPI_Win_sync, access(), MPI_Win_sync on `window`: runs `access`, loads and
/// stores of the window's memory, between the two syncs of the hand-overs
/// around it, and returns what it returns. Only inside an epoch the caller
/// holds (a pass's exclusive lock).
template <typename Access>
auto win_sync_around(Win window, Access&& access) {
  win_sync(window);
  if constexpr (std::is_void_v<std::invoke_result_t<Access>>) {
    std::invoke(std::forward<Access>(access));
    win_sync(window);
  } else {
    auto result = std::invoke(std::forward<Access>(access));
    win_sync(window);
    return result;
  }
}

/// win_sync_around inside an epoch opened for the syncs alone:
/// MPI_Win_lock(MPI_LOCK_SHARED, 0, MPI_MODE_NOCHECK), MPI_Win_sync,
/// access(), MPI_Win_sync, MPI_Win_unlock(0). Returns what `access` returns.
template <typename Access>
auto win_sync_around_nocheck(Win window, Access&& access) {
  win_lock_shared_nocheck(0, window);
  if constexpr (std::is_void_v<std::invoke_result_t<Access>>) {
    win_sync_around(window, std::forward<Access>(access));
    win_unlock(0, window);
  } else {
    auto result = win_sync_around(window, std::forward<Access>(access));
    win_unlock(0, window);
    return result;
  }
}

/// The writer's half alone, after stores that nobody handed to it (memory
/// fresh from the allocation): MPI_Win_lock(MPI_LOCK_SHARED, 0,
/// MPI_MODE_NOCHECK), MPI_Win_sync, MPI_Win_unlock(0). Orders the stores made
/// before it ahead of the barrier that follows.
inline void win_sync_nocheck(Win window) {
  win_lock_shared_nocheck(0, window);
  win_sync(window);
  win_unlock(0, window);
}

}  // namespace kestrel::platform
