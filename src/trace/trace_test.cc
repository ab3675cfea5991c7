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

// The sweeps of a run at its bound fill the reserve exactly as the program
// records them, and the buffer never moves: nothing is allocated in a sweep.
TEST(TraceLog, ReservedSweepsRecordWithoutGrowing) {
  const std::int64_t sweeps = 5;
  TraceLog log;
  trace_log_start(&log, "dir");
  for (TraceKind kind : {TraceKind::startup, TraceKind::config, TraceKind::allocate}) {
    trace_log_add(&log, {.kind = kind});
  }
  trace_log_reserve_sweeps(&log, sweeps);
  const TraceEvent* buffer = log.events.data();
  const std::size_t capacity = log.events.capacity();
  for (std::int64_t sweep = 1; sweep <= sweeps; ++sweep) {
    log.sweep = sweep;
    for (int i = 0; i < kTraceEventsPerSweep; ++i) trace_log_add(&log, {.kind = TraceKind::pass});
  }
  log.sweep = 0;
  trace_log_add(&log, {.kind = TraceKind::finalize});
  EXPECT_EQ(log.events.data(), buffer);
  EXPECT_EQ(log.events.capacity(), capacity);
  EXPECT_EQ(log.dropped, 0);
  EXPECT_EQ(log.events.size(), static_cast<std::size_t>(3 + sweeps * kTraceEventsPerSweep + 1));
  EXPECT_EQ(log.events[3].sweep, 1);
  EXPECT_EQ(log.events[3 + sweeps * kTraceEventsPerSweep - 1].sweep, sweeps);
  EXPECT_EQ(log.events.back().sweep, 0);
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

TEST(TraceJson, NamesAndFileName) {
  EXPECT_STREQ(trace_event_name(TraceKind::lock_wait), "lock wait");
  EXPECT_STREQ(trace_event_name(TraceKind::lock_hold), "lock hold");
  EXPECT_STREQ(trace_event_name(TraceKind::finalize), "finalize");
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
  trace_log_add(&log, {.kind = TraceKind::barrier,
                       .barrier = TraceBarrier::fill,
                       .start_ns = 5000000000,
                       .end_ns = 5000001234});
  log.sweep = 2;
  trace_log_add(&log, {.kind = TraceKind::pass,
                       .start_ns = 7000,
                       .end_ns = 7000,
                       .chunk_begin = 750,
                       .chunk_end = 1500});
  trace_log_add(&log, {.kind = TraceKind::check, .sorted = true, .start_ns = 1, .end_ns = 2});
  trace_log_add(&log, {.kind = TraceKind::barrier,
                       .barrier = TraceBarrier::agreement,
                       .start_ns = 10,
                       .end_ns = 20});
  log.dropped = 4;
  std::string json = trace_json(log, {3, 4, 3, 4, 3000, 2});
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
      "4}}\n";
  EXPECT_EQ(json, expected);
}

TEST(TraceJson, AnEmptyLogIsStillAValidFile) {
  TraceLog log;
  trace_log_start(&log, "dir");
  std::string json = trace_json(log, {0, 2, 0, 2, 1, 1});
  EXPECT_EQ(json.find("\"traceEvents\": [\n{\"name\": \"process_name\""), 1u);
  EXPECT_NE(json.find("world rank 0\"}}\n],"), std::string::npos);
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

}  // namespace
}  // namespace kestrel
