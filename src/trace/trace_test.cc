// SPDX-License-Identifier: BSD-3-Clause
// The trace recorder on plain memory: the reserved buffer, the JSON text and
// the writing of the file into its directory.
#include "trace/trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrel {
namespace {

TEST(TraceLog, OffUnlessTheDirectoryIsNamed) {
  for (const char* directory : {static_cast<const char*>(nullptr), ""}) {
    TraceLog log;
    trace_log_start(&log, directory);
    EXPECT_FALSE(log.on);
    trace_log_reserve_sweeps(&log, 8);
    EXPECT_EQ(log.events.capacity(), 0u) << "an unused log reserves nothing";
  }
  TraceLog log;
  trace_log_start(&log, "/tmp");
  EXPECT_TRUE(log.on);
  EXPECT_EQ(log.directory, "/tmp");
}

// A run at its bound, one event of every kind in the table's order (the
// run's kinds before the sweeps, each sweep's kinds in every sweep, the run's
// kinds after them), fills the reserve without dropping an event or moving
// the buffer, and each event is tagged with its sweep exactly when its kind
// belongs to one. A kind added to the table is counted and tagged here.
TEST(TraceLog, ARunOfEveryKindRecordsWithoutGrowing) {
  const std::int64_t sweeps = 5;
  std::vector<TraceKind> before, in_sweep, after;
  for (const TraceKindRow& row : kTraceKinds) {
    (row.span == TraceSpan::sweep ? in_sweep
     : in_sweep.empty()           ? before
                                  : after)
        .push_back(row.kind);
  }
  TraceLog log;
  trace_log_start(&log, "dir");
  for (TraceKind kind : before) trace_log_add(&log, {.kind = kind});
  trace_log_reserve_sweeps(&log, sweeps);
  const TraceEvent* buffer = log.events.data();
  const std::size_t capacity = log.events.capacity();
  for (std::int64_t sweep = 1; sweep <= sweeps; ++sweep) {
    log.sweep = sweep;
    for (TraceKind kind : in_sweep) trace_log_add(&log, {.kind = kind});
  }
  for (TraceKind kind : after) trace_log_add(&log, {.kind = kind});
  EXPECT_EQ(log.events.data(), buffer);
  EXPECT_EQ(log.events.capacity(), capacity);
  EXPECT_EQ(log.dropped, 0);
  ASSERT_EQ(log.events.size(),
            static_cast<std::size_t>(kTraceEventsOutsideSweeps + sweeps * kTraceEventsPerSweep));
  std::size_t i = 0;
  for (; i < before.size(); ++i) EXPECT_EQ(log.events[i].sweep, 0) << "event " << i;
  for (std::int64_t sweep = 1; sweep <= sweeps; ++sweep) {
    for (std::size_t k = 0; k < in_sweep.size(); ++k, ++i) {
      EXPECT_EQ(log.events[i].sweep, sweep) << trace_event_name(log.events[i].kind);
    }
  }
  for (; i < log.events.size(); ++i) EXPECT_EQ(log.events[i].sweep, 0) << "event " << i;
}

TEST(TraceLog, AFullBufferDropsInsteadOfGrowing) {
  TraceLog log;
  trace_log_start(&log, "dir");
  const std::size_t capacity = log.events.capacity();
  const TraceEvent* buffer = log.events.data();
  for (std::size_t i = 0; i < capacity + 3; ++i) trace_log_add(&log, {.kind = TraceKind::check});
  EXPECT_EQ(log.events.size(), capacity);
  EXPECT_EQ(log.events.data(), buffer);
  EXPECT_EQ(log.dropped, 3);
}

// The names are the file's format: the three barriers share one, told apart
// by their own names in args.
TEST(TraceJson, NamesAndFileName) {
  EXPECT_STREQ(trace_event_name(TraceKind::lock_wait), "lock wait");
  EXPECT_STREQ(trace_event_name(TraceKind::lock_hold), "lock hold");
  EXPECT_STREQ(trace_event_name(TraceKind::finalize), "finalize");
  for (TraceKind kind :
       {TraceKind::fill_barrier, TraceKind::pass_barrier, TraceKind::agreement_barrier}) {
    EXPECT_STREQ(trace_event_name(kind), "barrier");
  }
  for (const TraceKindRow& row : kTraceKinds) {
    EXPECT_EQ(&trace_kind_row(row.kind), &row) << row.name;
    EXPECT_EQ(row.args == TraceArgs::barrier, row.barrier[0] != '\0') << row.name;
  }
  EXPECT_EQ(trace_file_name(0), "kestrel-trace-0.json");
  EXPECT_EQ(trace_file_name(2147483647), "kestrel-trace-2147483647.json");
}

// One event of each shape, with the exact text each must give: microseconds
// to the nanosecond, the sweep only inside the sweeps, the pass's chunk and
// the check's verdict in args.
TEST(TraceJson, EventsAsCompleteEvents) {
  TraceLog log;
  trace_log_start(&log, "dir");
  trace_log_add(&log, {.kind = TraceKind::startup, .start_ns = 999, .end_ns = 1000});
  trace_log_add(&log,
                {.kind = TraceKind::fill_barrier, .start_ns = 5000000000, .end_ns = 5000001234});
  log.sweep = 2;
  trace_log_add(&log, {.kind = TraceKind::pass,
                       .start_ns = 7000,
                       .end_ns = 7000,
                       .chunk_begin = 750,
                       .chunk_end = 1500});
  trace_log_add(&log, {.kind = TraceKind::check, .sorted = true, .start_ns = 1, .end_ns = 2});
  trace_log_add(&log, {.kind = TraceKind::agreement_barrier, .start_ns = 10, .end_ns = 20});
  log.dropped = 4;
  log.notes = {.version = "1.2.3",
               .mpi_library = "Open MPI v4.1.4",
               .has_generator_seed = true,
               .generator_seed = 4294967295u,
               .has_items_checksum = true,
               .items_checksum = 0x00ab00cd00ef0012u};
  std::string json =
      trace_json(log, {.world_rank = 3,
                       .world_size = 4,
                       .node_rank = 3,
                       .node_size = 4,
                       .count = 3000,
                       .sweeps = 2,
                       .processor_name = "node-7",
                       .number_of_items = 3000,
                       .seed = 1000,
                       .randomize = 1,
                       .fill_modes = {{"up", 7, "i"}, {"down", -2, "count - 1 - i"}}});
  const char* expected =
      "{\"traceEvents\": [\n"
      "{\"name\": \"process_name\", \"ph\": \"M\", \"pid\": 3, \"tid\": 0, \"args\": {\"name\": "
      "\"world rank 3\"}},\n"
      "{\"name\": \"startup\", \"cat\": \"kestrel\", \"ph\": \"X\", \"pid\": 3, \"tid\": 0, "
      "\"ts\": 0.999, \"dur\": 0.001, \"args\": {}},\n"
      "{\"name\": \"barrier\", \"cat\": \"kestrel\", \"ph\": \"X\", \"pid\": 3, \"tid\": 0, "
      "\"ts\": 5000000.000, \"dur\": 1.234, \"args\": {\"barrier\": \"fill\"}},\n"
      "{\"name\": \"pass\", \"cat\": \"kestrel\", \"ph\": \"X\", \"pid\": 3, \"tid\": 0, "
      "\"ts\": 7.000, \"dur\": 0.000, \"args\": {\"sweep\": 2, \"chunk_begin\": 750, "
      "\"chunk_end\": 1500, \"positions\": 750}},\n"
      "{\"name\": \"check\", \"cat\": \"kestrel\", \"ph\": \"X\", \"pid\": 3, \"tid\": 0, "
      "\"ts\": 0.001, \"dur\": 0.001, \"args\": {\"sweep\": 2, \"sorted\": true}},\n"
      "{\"name\": \"barrier\", \"cat\": \"kestrel\", \"ph\": \"X\", \"pid\": 3, \"tid\": 0, "
      "\"ts\": 0.010, \"dur\": 0.010, \"args\": {\"sweep\": 2, \"barrier\": \"agreement\"}}\n"
      "],\n"
      "\"displayTimeUnit\": \"ms\",\n"
      "\"otherData\": {\"clock\": \"CLOCK_MONOTONIC\", \"world_rank\": 3, \"world_size\": 4, "
      "\"node_rank\": 3, \"node_size\": 4, \"count\": 3000, \"sweeps\": 2, \"dropped_events\": "
      "4,\n"
      "\"version\": \"1.2.3\", \"mpi_library\": \"Open MPI v4.1.4\", \"processor_name\": "
      "\"node-7\",\n"
      "\"config\": {\"number_of_items\": 3000, \"seed\": 1000, \"randomize\": 1}, "
      "\"generator_seed\": 4294967295, \"items_checksum\": \"00ab00cd00ef0012\",\n"
      "\"fill_modes\": [\n"
      "{\"name\": \"up\", \"randomize\": 7, \"definition\": \"i\"},\n"
      "{\"name\": \"down\", \"randomize\": -2, \"definition\": \"count - 1 - i\"}],\n"
      "\"kinds\": [\n";
  ASSERT_EQ(json.substr(0, std::strlen(expected)), expected);
  // Then the table, a row per kind in its order, and the end of the file.
  std::size_t rows = 0;
  for (std::size_t at = json.find("\n{\"name\": "); at != std::string::npos;
       at = json.find("\n{\"name\": ", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, 1 + log.events.size() + 2 + std::size(kTraceKinds))
      << "the lane's name, the events, the fill modes and the kinds";
  EXPECT_NE(json.find("\n{\"name\": \"startup\", \"sweep\": false, \"picture\": \"phase\"},\n"
                      "{\"name\": \"config\","),
            std::string::npos);
  EXPECT_NE(json.find("\n{\"name\": \"barrier\", \"barrier\": \"pass\", \"sweep\": true, "
                      "\"picture\": \"barrier\"},\n"),
            std::string::npos);
  EXPECT_EQ(json.substr(json.size() - 60),
            "{\"name\": \"finalize\", \"sweep\": false, \"picture\": \"phase\"}]}}\n");
}

// A process of a trace that knows no seed or checksum (a writer other than
// node rank 0) leaves those keys out; text that is not printable ASCII is
// escaped, so the file stays valid JSON.
TEST(TraceJson, WhatTheRunRanWithoutSeedAndInAnyText) {
  TraceLog log;
  trace_log_start(&log, "dir");
  EXPECT_FALSE(log.notes.version.empty()) << "the build's version";
  log.notes.version = "1.0.0";
  log.notes.mpi_library = "a \"quoted\" \\ name";
  std::string json = trace_json(log, {.world_rank = 1, .processor_name = "h\xc3\xa9\t1"});
  EXPECT_NE(
      json.find(
          "\"version\": \"1.0.0\", \"mpi_library\": \"a \\u0022quoted\\u0022 \\u005c name\", "
          "\"processor_name\": \"h\\u00c3\\u00a9\\u00091\",\n\"config\": {\"number_of_items\": 0, "
          "\"seed\": 0, \"randomize\": 0},\n\"fill_modes\": [],\n\"kinds\""),
      std::string::npos)
      << json;
  EXPECT_EQ(json.find("generator_seed"), std::string::npos);
  EXPECT_EQ(json.find("items_checksum"), std::string::npos);
}

TEST(TraceNotes, TheLibrarysFirstLineAndNothingWhenOff) {
  const struct {
    const char* text;
    const char* first_line;
  } cases[] = {
      {"Open MPI v4.1.4, package: Debian OpenMPI, ident: 4.1.4, repo rev: v4.1.4, May 26, 2022\n",
       "Open MPI v4.1.4, package: Debian OpenMPI, ident: 4.1.4, repo rev: v4.1.4, May 26, 2022"},
      {"MPICH Version:      4.0\nMPICH Release date: Fri Jan 21 10:42:29 CST 2022\n",
       "MPICH Version:      4.0"},
      {"one line, no newline", "one line, no newline"},
      {"\nafter an empty first line", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trace_first_line(c.text), c.first_line) << c.text;

  trace_begin_run_in(nullptr);
  trace_note_mpi_library("MPICH");
  trace_note_generator_seed(7);
  trace_note_items_checksum(9);
  EXPECT_TRUE(trace_process_log().notes.mpi_library.empty());
  EXPECT_FALSE(trace_process_log().notes.has_generator_seed);
  EXPECT_FALSE(trace_process_log().notes.has_items_checksum);

  trace_begin_run_in("dir");
  trace_note_mpi_library("MPICH Version: 4.0\nMPICH Release date: today");
  trace_note_generator_seed(7);
  trace_note_items_checksum(9);
  const TraceRunNotes& notes = trace_process_log().notes;
  EXPECT_EQ(notes.mpi_library, "MPICH Version: 4.0");
  EXPECT_TRUE(notes.has_generator_seed);
  EXPECT_EQ(notes.generator_seed, 7u);
  EXPECT_TRUE(notes.has_items_checksum);
  EXPECT_EQ(notes.items_checksum, 9u);
  trace_begin_run_in(nullptr);
}

TEST(TraceJson, AnEmptyLogIsStillAValidFile) {
  TraceLog log;
  trace_log_start(&log, "dir");
  TraceProcess process;
  process.world_size = 2;
  process.node_size = 2;
  std::string json = trace_json(log, process);
  EXPECT_EQ(json.find("\"traceEvents\": [\n{\"name\": \"process_name\""), 1u);
  EXPECT_NE(json.find("world rank 0\"}}\n],"), std::string::npos);
}

// One sweep's hooks on the process's log, as selection_pass and run_sweeps
// call them around steps that count their calls: `steps` counts each step's
// call, whether recording or not. Returns the clock as the unlock began.
std::int64_t hooked_sweep(int* steps) {
  std::int64_t unlock_ns = 0;
  auto unlock = [&](int add) {
    unlock_ns = trace_clock_ns();
    *steps += add;
  };
  trace_sweep(3);
  TraceHold hold = trace_lock([&] { ++*steps; });
  trace_pass(hold, 10, 25);
  trace_unlock(hold, unlock, 1);
  int barrier = trace_timed(TraceKind::pass_barrier, [&] { return ++*steps; });
  EXPECT_EQ(barrier, 3);
  EXPECT_TRUE(trace_check([&] { return ++*steps == 4; }));
  {
    TraceScope timed(TraceKind::finalize);
    ++*steps;
  }
  return unlock_ns;
}

TEST(TraceHooks, RecordEachStepOnceWithTheHoldsOwnStamps) {
  trace_begin_run_in("dir");
  trace_reserve_sweeps(1);
  int steps = 0;
  const std::int64_t unlock_ns = hooked_sweep(&steps);
  EXPECT_EQ(steps, 5);
  const std::vector<TraceEvent>& events = trace_process_log().events;
  ASSERT_EQ(events.size(), 6u);
  const TraceKind kinds[] = {TraceKind::lock_wait,    TraceKind::pass,  TraceKind::lock_hold,
                             TraceKind::pass_barrier, TraceKind::check, TraceKind::finalize};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, kinds[i]) << "event " << i;
    EXPECT_LE(events[i].start_ns, events[i].end_ns) << "event " << i;
    if (i > 0) {
      EXPECT_LE(events[i - 1].end_ns, events[i].end_ns) << "event " << i;
    }
  }
  const TraceEvent& wait = events[0];
  const TraceEvent& pass = events[1];
  const TraceEvent& hold = events[2];
  // One clock reading ends the wait and starts both the hold and the pass;
  // the pass ends inside the hold, and the hold ends before the unlock.
  EXPECT_EQ(wait.end_ns, hold.start_ns);
  EXPECT_EQ(pass.start_ns, hold.start_ns);
  EXPECT_LE(pass.end_ns, hold.end_ns);
  EXPECT_EQ(pass.chunk_begin, 10);
  EXPECT_EQ(pass.chunk_end, 25);
  EXPECT_LE(hold.end_ns, unlock_ns);
  EXPECT_TRUE(events[4].sorted);
  EXPECT_EQ(events[4].sweep, 3);
  EXPECT_EQ(events[5].sweep, 0);
  trace_begin_run_in(nullptr);
}

TEST(TraceHooks, OffRunEveryStepAndRecordNothing) {
  trace_begin_run_in(nullptr);
  int steps = 0;
  hooked_sweep(&steps);
  EXPECT_EQ(steps, 5);
  EXPECT_FALSE(trace_process_log().on);
  EXPECT_TRUE(trace_process_log().events.empty());
  EXPECT_EQ(trace_process_log().dropped, 0);
}

// A scratch directory per test, removed with what it holds.
class TraceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrel-trace-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string read(const std::string& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string dir_;
};

TEST_F(TraceFile, WritesTheFixedNameWithMode0644AndNoTemporaryLeft) {
  mode_t old_mask = umask(022);
  TraceWriteResult result = trace_write_file(dir_.c_str(), 2, "{\"traceEvents\": []}\n");
  umask(old_mask);
  ASSERT_EQ(result.step, TraceWriteResult::written) << result.error;
  EXPECT_EQ(read(path("kestrel-trace-2.json")), "{\"traceEvents\": []}\n");
  struct stat info;
  ASSERT_EQ(lstat(path("kestrel-trace-2.json").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_NE(lstat(path("kestrel-trace-2.json.tmp").c_str(), &info), 0);
  EXPECT_EQ(trace_failure_message(dir_.c_str(), 2, result), "");
}

// What stands under the final or the temporary name is replaced, never
// opened: a link's target and a hard link's other name keep their contents.
TEST_F(TraceFile, NeverWritesThroughWhatIsAlreadyThere) {
  const std::string victim = path("victim");
  std::ofstream(victim) << "keep";
  ASSERT_EQ(symlink(victim.c_str(), path("kestrel-trace-0.json").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), path("kestrel-trace-1.json.tmp").c_str()), 0);
  ASSERT_EQ(link(victim.c_str(), path("kestrel-trace-1.json").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/dangling", path("kestrel-trace-3.json").c_str()), 0);
  for (int rank : {0, 1, 3}) {
    EXPECT_EQ(trace_write_file(dir_.c_str(), rank, "new").step, TraceWriteResult::written) << rank;
    struct stat info;
    ASSERT_EQ(lstat(path(trace_file_name(rank)).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << rank;
    EXPECT_EQ(read(path(trace_file_name(rank))), "new");
  }
  EXPECT_EQ(read(victim), "keep");
}

TEST_F(TraceFile, ADirectoryThatCannotBeUsed) {
  std::ofstream(path("plain")) << "a regular file";
  const std::string under_file = path("plain/trace");
  const std::string missing = path("missing");
  struct Case {
    std::string directory;
    int error;
  } cases[] = {{under_file, ENOTDIR}, {path("plain"), ENOTDIR}, {missing, ENOENT}};
  for (const Case& c : cases) {
    TraceWriteResult result = trace_write_file(c.directory.c_str(), 0, "x");
    EXPECT_EQ(result.step, TraceWriteResult::open_directory) << c.directory;
    EXPECT_EQ(result.error, c.error) << c.directory;
    EXPECT_TRUE(trace_failure_is_shared(result));
    EXPECT_EQ(trace_failure_message(c.directory.c_str(), 0, result),
              "kestrel: no trace written: cannot open the directory KESTREL_TRACE=" + c.directory +
                  " (" + std::strerror(c.error) + ")\n");
  }
}

// A directory standing under one process's temporary or final name: that
// process's file cannot be made (the directory cannot be unlinked) or renamed
// into place, the temporary goes, and the failure is the process's own,
// said with its rank and file, never as the directory's.
TEST_F(TraceFile, ADirectoryUnderOneProcesssName) {
  const struct {
    const char* blocked;
    std::int32_t rank;
    TraceWriteResult::Step step;
    int error;
    std::string message;
  } cases[] = {
      {"kestrel-trace-0.json.tmp", 0, TraceWriteResult::create, EEXIST,
       "kestrel: world rank 0: trace file kestrel-trace-0.json not written: cannot create "
       "kestrel-trace-0.json.tmp in " +
           dir_ + " (" + std::strerror(EEXIST) + ")\n"},
      {"kestrel-trace-5.json", 5, TraceWriteResult::rename, EISDIR,
       "kestrel: world rank 5: trace file kestrel-trace-5.json not written: cannot rename "
       "kestrel-trace-5.json.tmp to kestrel-trace-5.json in " +
           dir_ + " (" + std::strerror(EISDIR) + ")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocked);
    ASSERT_EQ(mkdir(path(c.blocked).c_str(), 0755), 0);
    TraceWriteResult result = trace_write_file(dir_.c_str(), c.rank, "x");
    EXPECT_EQ(result.step, c.step);
    EXPECT_EQ(result.error, c.error);
    EXPECT_FALSE(trace_failure_is_shared(result));
    EXPECT_EQ(trace_failure_message(dir_.c_str(), c.rank, result), c.message);
    // No temporary file is left behind.
    struct stat info;
    EXPECT_FALSE(lstat(path(trace_file_name(c.rank) + ".tmp").c_str(), &info) == 0 &&
                 S_ISREG(info.st_mode));
    // Another process's file beside it is written as usual.
    EXPECT_EQ(trace_write_file(dir_.c_str(), c.rank + 1, "y").step, TraceWriteResult::written);
  }
}

// Who says a failure at the run's end: a failure of the directory, which
// every process of a machine meets alike, once per machine from its node
// rank 0, wherever that stands in the world; a failure of a process's own
// file from that process.
TEST_F(TraceFile, NodeRankZeroSaysTheDirectorysFailure) {
  const std::string missing = path("missing");
  ASSERT_EQ(mkdir(path(trace_file_name(3)).c_str(), 0755), 0);  // rank 3's file cannot be renamed
  const struct {
    const char* name;
    std::string directory;
    std::int32_t world_rank, node_rank;
    bool says;
  } cases[] = {
      {"second machine's first process", missing, 2, 0, true},
      {"first machine's first process", missing, 0, 0, true},
      {"not first on its machine", missing, 3, 1, false},
      {"world rank 0 not first on its machine", missing, 0, 1, false},
      {"own file, not first on its machine", dir_, 3, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trace_begin_run_in(c.directory.c_str());
    TraceProcess process;
    process.world_rank = c.world_rank;
    process.world_size = 4;
    process.node_rank = c.node_rank;
    process.node_size = 2;
    testing::internal::CaptureStderr();
    trace_end_run(process);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.empty(), !c.says) << "world rank " << c.world_rank << ", node rank "
                                     << c.node_rank << " said \"" << said << "\"";
  }
  trace_begin_run_in(nullptr);
}

}  // namespace
}  // namespace kestrel
