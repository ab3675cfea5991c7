// SPDX-License-Identifier: BSD-3-Clause
// Test programs only (kestrel_mpi_interposer, linked into a test build of the
// program and into sort_audit, never into kestrel): the MPI calls the program
// makes, defined here in front of the library's own, which they reach through
// the profiling interface (PMPI_*). With neither variable below set, every
// call goes straight through.
//
// KESTREL_TEST_CALL_LOG=DIR: each process records its calls, one line each
// with its arguments by name ("MPI_Win_lock items exclusive rank=1
// assert=0"), in DIR/calls-<world rank>.txt, for tests/mpi_calls_test.sh to
// compare with the calls the program must make. Each line reaches the file
// as its call begins (those before MPI_Init's return once it returns), so
// that a run ended by MPI_Abort, or killed, still shows every call each
// process began. Communicators read world, self, node (one made by
// MPI_Comm_split_type) or other; a window made by MPI_Win_allocate_shared
// reads items.
//
// KESTREL_TEST_HOLD_PASS=DIR: world rank 0, once it holds the exclusive lock
// of its first pass on the items, makes the file DIR/holding-pass and waits
// there until a signal ends it. No other process can then finish its sweep,
// so a test's fault strikes a sort under way however slow the machine is
// (tests/fault_test.sh).
//
// KESTREL_TEST_NODE_GROUPS=G: MPI_Comm_split_type(..., MPI_COMM_TYPE_SHARED,
// ...) splits the machine into G node groups, world rank r in group r mod G
// (as MPICH's clique emulation assigns them), so that a job on one machine
// has several node groups under any MPI library. The groups still share the
// machine's memory, so each can allocate its shared window.
#include <mpi.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool logging = false;
std::string log_directory;
// The lines recorded before the log file opens, at MPI_Init's return.
std::vector<std::string> calls;
std::FILE* log_file = nullptr;
std::string hold_directory;
int world_rank = -1;
int node_groups = 0;
std::vector<MPI_Comm> node_comms;
std::vector<MPI_Win> item_windows;

[[gnu::format(printf, 1, 2)]] void record(const char* format, ...) {
  if (!logging) return;
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (log_file == nullptr) {
    calls.emplace_back(line);
    return;
  }
  std::fprintf(log_file, "%s\n", line);
  std::fflush(log_file);
}

const char* comm_name(MPI_Comm comm) {
  if (comm == MPI_COMM_WORLD) return "world";
  if (comm == MPI_COMM_SELF) return "self";
  for (MPI_Comm node : node_comms) {
    if (comm == node) return "node";
  }
  return "other";
}

const char* win_name(MPI_Win win) {
  for (MPI_Win items : item_windows) {
    if (win == items) return "items";
  }
  return "other";
}

const char* type_name(MPI_Datatype type) {
  if (type == MPI_UINT64_T) return "uint64";
  if (type == MPI_INT64_T) return "int64";
  if (type == MPI_BYTE) return "byte";
  return "other";
}

const char* op_name(MPI_Op op) {
  if (op == MPI_BAND) return "band";
  if (op == MPI_SUM) return "sum";
  if (op == MPI_MIN) return "min";
  if (op == MPI_MAX) return "max";
  return "other";
}

std::string assert_name(int assert) {
  if (assert == 0) return "0";
  if (assert == MPI_MODE_NOCHECK) return "nocheck";
  return std::to_string(assert);
}

// Opens this process's log and writes what was recorded before it.
void open_log() {
  std::string path = log_directory + "/calls-" + std::to_string(world_rank) + ".txt";
  log_file = std::fopen(path.c_str(), "w");
  if (log_file == nullptr) {
    std::fprintf(stderr, "mpi_interposer: cannot write %s\n", path.c_str());
    logging = false;
    return;
  }
  for (const std::string& call : calls) std::fprintf(log_file, "%s\n", call.c_str());
  std::fflush(log_file);
  calls.clear();
}

[[noreturn]] void hold_pass() {
  std::string path = hold_directory + "/holding-pass";
  std::FILE* marker = std::fopen(path.c_str(), "w");
  if (marker == nullptr) {
    std::fprintf(stderr, "mpi_interposer: cannot write %s\n", path.c_str());
  } else {
    std::fclose(marker);
  }
  for (;;) pause();
}

}  // namespace

extern "C" {

int MPI_Init(int* argc, char*** argv) {
  const char* directory = std::getenv("KESTREL_TEST_CALL_LOG");
  logging = directory != nullptr && directory[0] != '\0';
  if (logging) log_directory = directory;
  const char* groups = std::getenv("KESTREL_TEST_NODE_GROUPS");
  node_groups = groups != nullptr ? std::atoi(groups) : 0;
  const char* hold = std::getenv("KESTREL_TEST_HOLD_PASS");
  if (hold != nullptr) hold_directory = hold;
  record("MPI_Init");
  int code = PMPI_Init(argc, argv);
  PMPI_Comm_rank(MPI_COMM_WORLD, &world_rank);
  if (logging) open_log();
  return code;
}

int MPI_Finalize() {
  record("MPI_Finalize");
  int code = PMPI_Finalize();
  if (log_file != nullptr) std::fclose(log_file);
  log_file = nullptr;
  return code;
}

int MPI_Abort(MPI_Comm comm, int errorcode) {
  record("MPI_Abort %s %d", comm_name(comm), errorcode);
  return PMPI_Abort(comm, errorcode);
}

int MPI_Comm_size(MPI_Comm comm, int* size) {
  record("MPI_Comm_size %s", comm_name(comm));
  return PMPI_Comm_size(comm, size);
}

int MPI_Comm_rank(MPI_Comm comm, int* rank) {
  record("MPI_Comm_rank %s", comm_name(comm));
  return PMPI_Comm_rank(comm, rank);
}

int MPI_Comm_split_type(MPI_Comm comm, int split_type, int key, MPI_Info info, MPI_Comm* newcomm) {
  record("MPI_Comm_split_type %s %s key=%d", comm_name(comm),
         split_type == MPI_COMM_TYPE_SHARED ? "shared" : "other", key);
  int code = 0;
  if (node_groups > 0 && split_type == MPI_COMM_TYPE_SHARED) {
    int rank = 0;
    PMPI_Comm_rank(comm, &rank);
    code = PMPI_Comm_split(comm, rank % node_groups, key, newcomm);
  } else {
    code = PMPI_Comm_split_type(comm, split_type, key, info, newcomm);
  }
  node_comms.push_back(*newcomm);
  return code;
}

int MPI_Get_processor_name(char* name, int* resultlen) {
  record("MPI_Get_processor_name");
  return PMPI_Get_processor_name(name, resultlen);
}

int MPI_Get_library_version(char* version, int* resultlen) {
  record("MPI_Get_library_version");
  return PMPI_Get_library_version(version, resultlen);
}

int MPI_Barrier(MPI_Comm comm) {
  record("MPI_Barrier %s", comm_name(comm));
  return PMPI_Barrier(comm);
}

int MPI_Bcast(void* buffer, int count, MPI_Datatype datatype, int root, MPI_Comm comm) {
  record("MPI_Bcast %s root=%d count=%d%s", comm_name(comm), root, count,
         datatype == MPI_INT64_T ? " int64" : "");
  return PMPI_Bcast(buffer, count, datatype, root, comm);
}

int MPI_File_open(MPI_Comm comm, const char* filename, int amode, MPI_Info info, MPI_File* fh) {
  record("MPI_File_open %s %s %s", comm_name(comm), filename,
         amode == MPI_MODE_RDONLY ? "rdonly" : std::to_string(amode).c_str());
  return PMPI_File_open(comm, filename, amode, info, fh);
}

int MPI_File_read(MPI_File fh, void* buf, int count, MPI_Datatype datatype, MPI_Status* status) {
  record("MPI_File_read %d %s", count, type_name(datatype));
  return PMPI_File_read(fh, buf, count, datatype, status);
}

int MPI_File_close(MPI_File* fh) {
  record("MPI_File_close");
  return PMPI_File_close(fh);
}

int MPI_Allreduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype datatype, MPI_Op op,
                  MPI_Comm comm) {
  record("MPI_Allreduce %s %s %s count=%d%s", comm_name(comm), op_name(op), type_name(datatype),
         count, sendbuf == MPI_IN_PLACE ? " in_place" : "");
  return PMPI_Allreduce(sendbuf, recvbuf, count, datatype, op, comm);
}

int MPI_Win_allocate_shared(MPI_Aint size, int disp_unit, MPI_Info info, MPI_Comm comm,
                            void* baseptr, MPI_Win* win) {
  record("MPI_Win_allocate_shared %s size=%lld disp_unit=%d", comm_name(comm),
         static_cast<long long>(size), disp_unit);
  int code = PMPI_Win_allocate_shared(size, disp_unit, info, comm, baseptr, win);
  item_windows.push_back(*win);
  return code;
}

int MPI_Win_shared_query(MPI_Win win, int rank, MPI_Aint* size, int* disp_unit, void* baseptr) {
  record("MPI_Win_shared_query %s rank=%d", win_name(win), rank);
  return PMPI_Win_shared_query(win, rank, size, disp_unit, baseptr);
}

int MPI_Win_lock(int lock_type, int rank, int assert, MPI_Win win) {
  record("MPI_Win_lock %s %s rank=%d assert=%s", win_name(win),
         lock_type == MPI_LOCK_EXCLUSIVE ? "exclusive"
         : lock_type == MPI_LOCK_SHARED  ? "shared"
                                         : "other",
         rank, assert_name(assert).c_str());
  int code = PMPI_Win_lock(lock_type, rank, assert, win);
  if (!hold_directory.empty() && world_rank == 0 && lock_type == MPI_LOCK_EXCLUSIVE &&
      std::string(win_name(win)) == "items") {
    hold_pass();
  }
  return code;
}

int MPI_Win_unlock(int rank, MPI_Win win) {
  record("MPI_Win_unlock %s rank=%d", win_name(win), rank);
  return PMPI_Win_unlock(rank, win);
}

int MPI_Win_sync(MPI_Win win) {
  record("MPI_Win_sync %s", win_name(win));
  return PMPI_Win_sync(win);
}

}  // extern "C"
