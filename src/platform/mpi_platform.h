// SPDX-License-Identifier: BSD-3-Clause
// The thin layer through which the rest of the program calls MPI. Every MPI
// call of the program is made here, and only those: the calls that test
// programs alone make are in mpi_testing.h. The functions keep the MPI names
// and arguments visible, so that the order of calls can be read off the
// callers.
#pragma once

#include <mpi.h>

#include <cstdint>

#include "platform/private_directory.h"

namespace kestrel::platform {

using Comm = MPI_Comm;
using Win = MPI_Win;
using File = MPI_File;

/// Size of the buffer that processor_name() fills, terminator included.
inline constexpr int kMaxProcessorName = MPI_MAX_PROCESSOR_NAME;

/// MPI_Init with main's own argc and argv; no thread level is requested.
void init(int* argc, char*** argv);

/// MPI_Finalize.
void finalize();

/// MPI_Abort(MPI_COMM_WORLD, code). Returns only if the library lets it.
void abort_world(int code);

/// MPI_Comm_size / MPI_Comm_rank on MPI_COMM_WORLD.
int world_size();
int world_rank();

/// MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL):
/// the processes that share memory with this one, ranked in world order.
Comm split_shared_node();

/// MPI_Comm_rank / MPI_Comm_size on `comm`.
int comm_rank(Comm comm);
int comm_size(Comm comm);

/// MPI_Get_processor_name into `name` (kMaxProcessorName bytes); returns the
/// length that the library reports.
int processor_name(char* name);

/// Size of the buffer that library_version() fills, terminator included.
inline constexpr int kMaxLibraryVersion = MPI_MAX_LIBRARY_VERSION_STRING;

/// MPI_Get_library_version into `text` (kMaxLibraryVersion bytes): the
/// library's version text, ending in a zero byte.
void library_version(char* text);

/// MPI_Bcast of one int64 (MPI_INT64_T) from `root` over `comm`: returns the
/// root's `value` in every process. Collective over `comm`.
std::int64_t broadcast_int64(std::int64_t value, int root, Comm comm);

/// MPI_Barrier on `comm`.
void barrier(Comm comm);

/// MPI_Barrier on MPI_COMM_WORLD.
void barrier_world();

/// Result of an open: `opened` is true only for MPI_SUCCESS.
struct OpenedFile {
  File file;
  bool opened;
};

/// MPI_File_open(MPI_COMM_SELF, path, MPI_MODE_RDONLY, MPI_INFO_NULL): this
/// process alone, so that an open that fails in some processes only cannot
/// leave the others waiting inside the library.
OpenedFile file_open_read_only_self(const char* path);

/// MPI_File_read of up to `size` bytes into `buffer` from the individual file
/// pointer. Neither the result nor the status is examined: callers zero the
/// buffer first and let the zero fill mark the end of what was read.
void file_read(File file, char* buffer, int size);

/// MPI_File_close, when `file` is not MPI_FILE_NULL; its result is not
/// tested. Collective over the communicator the file was opened on.
void file_close(File* file);

/// MPI_Win_allocate_shared(size, disp_unit, MPI_INFO_NULL, comm): collective
/// over `comm`. Stores the window and the start of the caller's own segment.
void win_allocate_shared(std::int64_t size, int disp_unit, Comm comm, std::int64_t** base,
                         Win* window);

/// MPI_Win_shared_query for `rank`: the start of that rank's segment in this
/// process's address space. Size and displacement unit are dropped.
std::int64_t* win_shared_query(Win window, int rank);

/// MPI_Win_lock(MPI_LOCK_EXCLUSIVE, rank, 0, window).
void win_lock_exclusive(int rank, Win window);

/// MPI_Win_lock(MPI_LOCK_SHARED, rank, MPI_MODE_NOCHECK, window): opens a
/// passive-target epoch at no cost, only so that win_sync() may be called.
void win_lock_shared_nocheck(int rank, Win window);

/// MPI_Win_unlock(rank, window).
void win_unlock(int rank, Win window);

/// MPI_Win_sync: a full memory barrier over the window's memory. Valid only
/// inside a passive-target epoch.
void win_sync(Win window);

/// MPI_Allreduce(MPI_IN_PLACE, words, count, MPI_UINT64_T, MPI_BAND,
/// MPI_COMM_WORLD): collective over the world; afterwards `words` holds the
/// bitwise AND of every process's words.
void allreduce_band_world(std::uint64_t* words, int count);

/// Before MPI_Init. Open MPI's file-open code lets its shared-file-pointer
/// component sm make a named semaphore whose name comes from the file name
/// alone, machine-wide ("/dev/shm/sem.OMPIO_<name>"), at every MPI_File_open:
/// another user's run, or a semaphore another user left behind, then makes
/// the open hang or fail, and a read-only /dev/shm makes it fail. The program
/// never uses a shared file pointer, so unless the user has chosen the
/// components (OMPI_MCA_sharedfp in the environment, which mpiexec's --mca
/// sharedfp also sets), this sets OMPI_MCA_sharedfp=^sm,lockedfile for this
/// process: lockedfile, next in line, makes lock files beside the file, and
/// its open fails or hangs when the processes resolve the name to different
/// directories. The one left, individual, declines a read-only open, which
/// then runs with no shared file pointer at all. Does nothing with another
/// MPI library.
void keep_shared_file_pointer_local();

/// Before MPI_Init. MPICH maps a shared window at one address in every
/// process when it can (a symmetric heap), and to find a free range it probes
/// every page of the whole window with one msync(2) each in every process:
/// 0.5 to 0.8 s at 10^7 items over 4 processes, growing with the window
/// (world_size^2 x 8 x count bytes), where Open MPI takes under a
/// millisecond. The program reaches each segment through
/// MPI_Win_shared_query and needs no common address, so unless the user has
/// set MPIR_CVAR_SHM_SYMHEAP_RETRY (or MPICH_SHM_SYMHEAP_RETRY), this sets
/// MPIR_CVAR_SHM_SYMHEAP_RETRY=0 for this process and the window is mapped
/// wherever the system puts it. Does nothing with another MPI library.
void skip_symmetric_window_address();

/// Before MPI_Init. Open MPI makes the window's backing file
/// (osc_sm.<host>.<jobid>...) and the transport's segments
/// (vader_segment.<host>.<uid>.<jobid>.<rank>) in /dev/shm under names another
/// user can foresee, and opens them with O_CREAT, following symlinks: a name
/// made there first by another user turns the window into a file of that
/// user's choosing. Unless the user has chosen the directories
/// (OMPI_MCA_osc_sm_backing_directory, OMPI_MCA_btl_vader_backing_directory,
/// also set by mpiexec's --mca), this points each one not chosen at the
/// user's own directory in /dev/shm (private_directory: kestrel-<euid>, or a
/// fresh one of this process when that name is not the user's own). The
/// files stay in the same tmpfs, so the free space the library checks is the
/// same. A /dev/shm whose entries other users may rename (not sticky, and
/// writable by them) holds no such directory: the user's own runtime
/// directory on a tmpfs (/run/user/<euid>) takes its place when its free
/// space holds the window (`window_need`, asked only then, and only when the
/// window's directory is the program's to set: the window's bytes as far as
/// they are known before MPI_Init), and without one the
/// library keeps its own choice and shared_memory_notice() says so.
/// Without a usable /dev/shm (missing, read-only) the library keeps its own.
/// MPICH makes its files with O_EXCL under names of mkstemp's, always in
/// /dev/shm: with it, this only notes an exposed /dev/shm.
void keep_shared_memory_private(WindowNeedSource window_need);

/// After keep_shared_memory_private: the line (with its line feed) that node
/// rank 0 of each node group writes after its banner when the job's shared
/// memory lies where other users may rename or replace its files; null when
/// it does not.
const char* shared_memory_notice();

/// After MPI_Finalize: removes the fresh directory keep_shared_memory_private
/// made, if it made one and the library left it empty.
void release_shared_memory_directory();

}  // namespace kestrel::platform
