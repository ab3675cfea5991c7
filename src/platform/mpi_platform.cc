// SPDX-License-Identifier: BSD-3-Clause
#include "platform/mpi_platform.h"

#include <stdlib.h>

#include "platform/private_directory.h"

namespace kestrel::platform {

void init(int* argc, char*** argv) { MPI_Init(argc, argv); }

void finalize() { MPI_Finalize(); }

void abort_world(int code) { MPI_Abort(MPI_COMM_WORLD, code); }

int world_size() {
  int size = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  return size;
}

int world_rank() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  return rank;
}

// The same key 0 everywhere keeps world order within a node: world ranks 4, 5 and 6 sharing one
// become node ranks 0, 1 and 2.
Comm split_shared_node() {
  Comm node = MPI_COMM_NULL;
  MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &node);
  return node;
}

int comm_rank(Comm comm) {
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  return rank;
}

int comm_size(Comm comm) {
  int size = 0;
  MPI_Comm_size(comm, &size);
  return size;
}

// `name` must have room for MPI_MAX_PROCESSOR_NAME characters.
int processor_name(char* name) {
  int length = 0;
  MPI_Get_processor_name(name, &length);
  return length;
}

void library_version(char* text) {
  int length = 0;
  MPI_Get_library_version(text, &length);
}

// The by-value parameter serves as send buffer on `root` and receive buffer elsewhere, so what
// other ranks pass in is ignored.
std::int64_t broadcast_int64(std::int64_t value, int root, Comm comm) {
  MPI_Bcast(&value, 1, MPI_INT64_T, root, comm);
  return value;
}

void barrier(Comm comm) { MPI_Barrier(comm); }

void barrier_world() { MPI_Barrier(MPI_COMM_WORLD); }

OpenedFile file_open_read_only_self(const char* path) {
  OpenedFile result{MPI_FILE_NULL, false};
  // MPI_File_open takes a non-const name in MPI-2 era headers.
  int code = MPI_File_open(MPI_COMM_SELF, const_cast<char*>(path), MPI_MODE_RDONLY, MPI_INFO_NULL,
                           &result.file);
  // Files default to MPI_ERRORS_RETURN, so a failed open comes back as a code instead of ending
  // the job.
  result.opened = code == MPI_SUCCESS;
  return result;
}

void file_read(File file, char* buffer, int size) {
  MPI_Status status;
  MPI_File_read(file, buffer, size, MPI_BYTE, &status);
}

void file_close(File* file) {
  // MPI_File_close resets the handle to MPI_FILE_NULL, so a repeated call does nothing.
  if (*file != MPI_FILE_NULL) MPI_File_close(file);
}

void win_allocate_shared(std::int64_t size, int disp_unit, Comm comm, std::int64_t** base,
                         Win* window) {
  MPI_Win_allocate_shared(static_cast<MPI_Aint>(size), disp_unit, MPI_INFO_NULL, comm, base,
                          window);
}

// The address is valid in the calling process only; another process may map the same memory
// elsewhere.
std::int64_t* win_shared_query(Win window, int rank) {
  MPI_Aint size = 0;
  int disp_unit = 0;
  std::int64_t* base = nullptr;
  MPI_Win_shared_query(window, rank, &size, &disp_unit, &base);
  return base;
}

void win_lock_exclusive(int rank, Win window) { MPI_Win_lock(MPI_LOCK_EXCLUSIVE, rank, 0, window); }

void win_lock_shared_nocheck(int rank, Win window) {
  MPI_Win_lock(MPI_LOCK_SHARED, rank, MPI_MODE_NOCHECK, window);
}

void win_unlock(int rank, Win window) { MPI_Win_unlock(rank, window); }

void win_sync(Win window) { MPI_Win_sync(window); }

// A bit survives only if every process has it set: 110 and 011 leave 010 on both.
void allreduce_band_world(std::uint64_t* words, int count) {
  MPI_Allreduce(MPI_IN_PLACE, words, count, MPI_UINT64_T, MPI_BAND, MPI_COMM_WORLD);
}

void keep_shared_file_pointer_local() {
#ifdef OPEN_MPI
  // MPI_Init reads the MCA parameters from the environment; a choice of the
  // user's stays as it is.
  if (getenv("OMPI_MCA_sharedfp") == nullptr) setenv("OMPI_MCA_sharedfp", "^sm,lockedfile", 0);
#endif
}

void skip_symmetric_window_address() {
#ifdef MPICH
  // Read at MPI_Init, under either of MPICH's two names; the user's choice
  // stays as it is.
  if (getenv("MPIR_CVAR_SHM_SYMHEAP_RETRY") == nullptr &&
      getenv("MPICH_SHM_SYMHEAP_RETRY") == nullptr) {
    setenv("MPIR_CVAR_SHM_SYMHEAP_RETRY", "0", 0);
  }
#endif
}

namespace {

// The fresh directory of this process, when keep_shared_memory_private made
// one; empty otherwise.
char fresh_directory[256];

// The line for shared_memory_notice(), when the job's shared memory is left
// where other users may rename or replace it; null otherwise.
const char* exposed_notice = nullptr;

}  // namespace

void keep_shared_memory_private([[maybe_unused]] WindowNeedSource window_need) {
#ifdef OPEN_MPI
  const char* window_name = "OMPI_MCA_osc_sm_backing_directory";
  const char* transport_name = "OMPI_MCA_btl_vader_backing_directory";
  BackingDirectories to_set =
      directories_to_set(getenv(window_name) != nullptr, getenv(transport_name) != nullptr);
  if (!to_set.window && !to_set.transport) return;
  char path[sizeof fresh_directory];
  // The window's room matters only where the window goes; the user's own
  // directory for it is the user's to size.
  PrivateDirectory found = shared_memory_directory(
      "/dev/shm", "/run/user", to_set.window ? window_need : nullptr, path, sizeof path);
  switch (found) {
    case PrivateDirectory::none:
      return;
    case PrivateDirectory::exposed:
      exposed_notice = kOpenMpiExposedNotice;
      return;
    case PrivateDirectory::fresh:
      for (std::size_t i = 0; i < sizeof path; ++i) fresh_directory[i] = path[i];
      break;
    case PrivateDirectory::shared:
      break;
  }
  if (to_set.window) setenv(window_name, path, 0);
  if (to_set.transport) setenv(transport_name, path, 0);
#elif defined(MPICH)
  // MPICH's own files go to /dev/shm whatever the environment says: the
  // program can only tell when others may rename them there.
  if (is_exposed_parent("/dev/shm")) exposed_notice = kMpichExposedNotice;
#endif
}

const char* shared_memory_notice() { return exposed_notice; }

void release_shared_memory_directory() {
  if (fresh_directory[0] != '\0') remove_private_directory(fresh_directory);
}

}  // namespace kestrel::platform
