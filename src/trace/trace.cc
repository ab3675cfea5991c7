// SPDX-License-Identifier: BSD-3-Clause
#include "trace/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestrel {

namespace trace_internal {
TraceLog process_log;
}  // namespace trace_internal

namespace {

#ifndef KESTREL_VERSION
#error "the build defines KESTREL_VERSION, the project's version"
#endif

// These words go into the file's table of kinds, so changing one changes what scripts read there.
// A value that matches no enumerator falls out of the switch and gives "unknown".
const char* picture_name(TracePicture picture) {
  switch (picture) {
    case TracePicture::phase:
      return "phase";
    case TracePicture::inside_phase:
      return "inside_phase";
    case TracePicture::hold:
      return "hold";
    case TracePicture::inside_hold:
      return "inside_hold";
    case TracePicture::lock_wait:
      return "lock_wait";
    case TracePicture::barrier:
      return "barrier";
    case TracePicture::check:
      return "check";
    case TracePicture::step:
      return "step";
  }
  return "unknown";
}

void append(std::string* out, const char* text) { out->append(text); }

void append_int(std::string* out, std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters and the terminator, so 24 is
  // enough.
  char digits[24];
  std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value));
  out->append(digits);
}

// A JSON string: every byte outside printable ASCII, the quote and the
// backslash as \u00XX, so that any text (a library's banner, a host name)
// leaves the file valid.
void append_string(std::string* out, const std::string& text) {
  out->push_back('"');
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || c == '"' || c == '\\') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(byte));
      out->append(escape);
    } else {
      out->push_back(c);
    }
  }
  out->push_back('"');
}

void append_hex64(std::string* out, std::uint64_t value) {
  char digits[24];
  // Written as a quoted string of 16 digits, since many JSON readers hold numbers as doubles,
  // which keep only 53 bits exactly. 255 becomes "00000000000000ff".
  std::snprintf(digits, sizeof digits, "\"%016llx\"", static_cast<unsigned long long>(value));
  out->append(digits);
}

// Nanoseconds as microseconds with three decimals, from the integer alone, so
// that the file keeps every nanosecond and no two stamps round together.
// Stamps and durations are never negative.
void append_microseconds(std::string* out, std::int64_t ns) {
  char digits[32];
  // 1234567 ns gives 1234.567 and 5 ns gives 0.005; the zero padding keeps the latter from reading
  // as 0.5. A negative value would put a second sign after the point.
  std::snprintf(digits, sizeof digits, "%lld.%03lld", static_cast<long long>(ns / 1000),
                static_cast<long long>(ns % 1000));
  out->append(digits);
}

// What the process could not do, for its message. The name of the directory
// goes into messages as given; the trace itself never contains it.
std::string step_text(TraceWriteResult::Step step, std::int32_t world_rank) {
  const std::string name = trace_file_name(world_rank);
  switch (step) {
    case TraceWriteResult::open_directory:
      return "open the directory";
    case TraceWriteResult::directory_not_writable:
      return "create a file in";
    case TraceWriteResult::create:
      return "create " + name + ".tmp";
    case TraceWriteResult::write:
      return "write " + name + ".tmp";
    case TraceWriteResult::rename:
      return "rename " + name + ".tmp to " + name;
    case TraceWriteResult::written:
      break;
  }
  return "use";
}

// Returns true once every byte is handed over, at once for an empty text. On false, errno still
// holds the reason, which the caller must save before its next system call.
bool write_all(int fd, const std::string& text) {
  const char* next = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, next, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the text, so the loop goes on from the first byte not yet
    // taken.
    next += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The rank keeps the processes' files apart in a shared directory: rank 3 gets
// kestrel-trace-3.json.
std::string trace_file_name(std::int32_t world_rank) {
  std::string name = "kestrel-trace-";
  append_int(&name, world_rank);
  name += ".json";
  return name;
}

void trace_log_start(TraceLog* log, const char* directory) {
  // A null or an empty directory leaves the log off, and the function then reserves nothing.
  log->on = directory != nullptr && directory[0] != '\0';
  if (!log->on) return;
  log->directory = directory;
  log->notes.version = KESTREL_VERSION;
  log->events.reserve(kTraceEventsOutsideSweeps);
}

void trace_log_reserve_sweeps(TraceLog* log, std::int64_t sweeps) {
  // A negative count would turn into a huge size in the cast below.
  if (!log->on || sweeps < 0) return;
  // reserve takes a total, not an addition, so the events outside the sweeps are counted in again.
  log->events.reserve(
      static_cast<std::size_t>(kTraceEventsOutsideSweeps + sweeps * kTraceEventsPerSweep));
}

void trace_log_add(TraceLog* log, TraceEvent event) {
  // A push_back at full capacity would reallocate in the middle of the run being timed. The event
  // is dropped instead, and the count reaches the file as dropped_events.
  if (log->events.size() == log->events.capacity()) {
    ++log->dropped;
    return;
  }
  // The sweep is set here from the log, whatever the caller put in the event. Kinds outside the
  // sweeps get 0, which trace_json takes as "no sweep" and leaves out.
  event.sweep = trace_kind_row(event.kind).span == TraceSpan::sweep ? log->sweep : 0;
  log->events.push_back(event);
}

// Builds the whole file in memory: the events first, then otherData with the process, the run's
// notes and the tables of fill modes and kinds. Separators are written by hand, so a new field
// must bring its own comma.
std::string trace_json(const TraceLog& log, const TraceProcess& process) {
  std::string out;
  // An estimate to spare reallocations, not a limit: 100 events reserve 16256 bytes, and the
  // string grows past that if it must.
  out.reserve(256 + log.events.size() * 160);
  append(&out, "{\"traceEvents\": [\n");
  // The lane's title in Perfetto and chrome://tracing.
  append(&out, "{\"name\": \"process_name\", \"ph\": \"M\", \"pid\": ");
  append_int(&out, process.world_rank);
  append(&out, ", \"tid\": 0, \"args\": {\"name\": \"world rank ");
  append_int(&out, process.world_rank);
  append(&out, "\"}}");
  for (const TraceEvent& event : log.events) {
    // The comma can lead every event because the process_name record always stands before the
    // first one.
    append(&out, ",\n{\"name\": \"");
    append(&out, trace_event_name(event.kind));
    append(&out, "\", \"cat\": \"kestrel\", \"ph\": \"X\", \"pid\": ");
    append_int(&out, process.world_rank);
    append(&out, ", \"tid\": 0, \"ts\": ");
    append_microseconds(&out, event.start_ns);
    append(&out, ", \"dur\": ");
    // The subtraction is done in whole nanoseconds, before the conversion, so the duration is
    // exact.
    append_microseconds(&out, event.end_ns - event.start_ns);
    append(&out, ", \"args\": {");
    // Each argument after the first is preceded by a comma.
    bool first = true;
    auto key = [&](const char* name) {
      append(&out, first ? "\"" : ", \"");
      append(&out, name);
      append(&out, "\": ");
      first = false;
    };
    if (event.sweep > 0) {
      key("sweep");
      append_int(&out, event.sweep);
    }
    const TraceKindRow& row = trace_kind_row(event.kind);
    switch (row.args) {
      case TraceArgs::none:
        break;
      case TraceArgs::chunk:
        key("chunk_begin");
        append_int(&out, event.chunk_begin);
        key("chunk_end");
        append_int(&out, event.chunk_end);
        key("positions");
        append_int(&out, event.chunk_end - event.chunk_begin);
        break;
      case TraceArgs::items:
        // Kinds of this sort carry a range of items in the same two fields that the chunk kinds
        // use.
        key("items_begin");
        append_int(&out, event.chunk_begin);
        key("items_end");
        append_int(&out, event.chunk_end);
        break;
      case TraceArgs::verdict:
        key("sorted");
        append(&out, event.sorted ? "true" : "false");
        break;
      case TraceArgs::barrier:
        key("barrier");
        append_string(&out, row.barrier);
        break;
    }
    append(&out, "}}");
  }
  append(&out,
         "\n],\n\"displayTimeUnit\": \"ms\",\n\"otherData\": {\"clock\": \"CLOCK_MONOTONIC\"");
  const struct {
    const char* key;
    std::int64_t value;
  } fields[] = {{"world_rank", process.world_rank}, {"world_size", process.world_size},
                {"node_rank", process.node_rank},   {"node_size", process.node_size},
                {"count", process.count},           {"sweeps", process.sweeps},
                {"dropped_events", log.dropped}};
  for (const auto& field : fields) {
    append(&out, ", \"");
    append(&out, field.key);
    append(&out, "\": ");
    append_int(&out, field.value);
  }
  // What the run ran: which build, which library, which data.
  const TraceRunNotes& notes = log.notes;
  append(&out, ",\n\"version\": ");
  append_string(&out, notes.version);
  append(&out, ", \"mpi_library\": ");
  append_string(&out, notes.mpi_library);
  append(&out, ", \"processor_name\": ");
  append_string(&out, process.processor_name);
  append(&out, ",\n\"config\": {\"number_of_items\": ");
  append_int(&out, process.number_of_items);
  append(&out, ", \"seed\": ");
  append_int(&out, process.seed);
  append(&out, ", \"randomize\": ");
  append_int(&out, process.randomize);
  append(&out, "}");
  // A separate flag marks the seed as noted, so that a seed of 0 is still written.
  if (notes.has_generator_seed) {
    append(&out, ", \"generator_seed\": ");
    append_int(&out, notes.generator_seed);
  }
  if (notes.has_items_checksum) {
    append(&out, ", \"items_checksum\": ");
    append_hex64(&out, notes.items_checksum);
  }
  // The table of fill modes, from which the items can be made again.
  append(&out, ",\n\"fill_modes\": [");
  for (const TraceFillMode& mode : process.fill_modes) {
    // The first row is recognised by its address, which works only while the loop variable is a
    // reference into the table.
    append(&out, &mode == process.fill_modes.data() ? "\n" : ",\n");
    append(&out, "{\"name\": ");
    append_string(&out, mode.name);
    append(&out, ", \"randomize\": ");
    append_int(&out, mode.randomize);
    append(&out, ", \"definition\": ");
    append_string(&out, mode.definition);
    append(&out, "}");
  }
  append(&out, "]");
  // The table of kinds, for the scripts that check and draw the file.
  append(&out, ",\n\"kinds\": [");
  for (const TraceKindRow& row : kTraceKinds) {
    append(&out, &row == kTraceKinds ? "\n" : ",\n");
    append(&out, "{\"name\": ");
    append_string(&out, row.name);
    // An empty barrier name marks a kind without one, and the key is then left out. The pointer is
    // read unconditionally, so it must not be null.
    if (row.barrier[0] != '\0') {
      append(&out, ", \"barrier\": ");
      append_string(&out, row.barrier);
    }
    append(&out, ", \"sweep\": ");
    append(&out, row.span == TraceSpan::sweep ? "true" : "false");
    append(&out, ", \"picture\": \"");
    append(&out, picture_name(row.picture));
    append(&out, "\"}");
  }
  // Closes the kinds array, otherData and the outermost object, in that order.
  append(&out, "]}}\n");
  return out;
}

// Writes the text under a temporary name and then renames it within the same directory, so the
// final name never shows a half-written file and an earlier trace of this rank is replaced only by
// a complete one.
TraceWriteResult trace_write_file(const char* directory, std::int32_t world_rank,
                                  const std::string& text) {
  // The successful path returns this untouched, so its default must mean written.
  TraceWriteResult result;
  // The directory the user named, which may itself be a link to a directory;
  // nothing inside it is followed.
  int dir = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return {TraceWriteResult::open_directory, errno};
  // What holds for every process of the machine alike: whether this user may
  // make files here at all (permissions, a read-only file system).
  if (::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    // errno is stored before the close, which could overwrite it.
    result = {TraceWriteResult::directory_not_writable, errno};
    ::close(dir);
    return result;
  }

  const std::string name = trace_file_name(world_rank);
  const std::string temporary = name + ".tmp";
  // A temporary left by a run that was stopped: unlinking removes the entry
  // alone (a link is not followed; a directory is refused and the create
  // below then fails).
  ::unlinkat(dir, temporary.c_str(), 0);
  int fd =
      ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    result = {TraceWriteResult::create, errno};
  } else {
    bool wrote = write_all(fd, text);
    // Saved before close can change it; the value matters only when the write failed.
    int write_error = errno;
    // close can report a write error that came late. It counts only if the writes went through, so
    // the first error is the one reported.
    if (::close(fd) != 0 && wrote) {
      wrote = false;
      write_error = errno;
    }
    if (!wrote) {
      result = {TraceWriteResult::write, write_error};
      ::unlinkat(dir, temporary.c_str(), 0);
    } else if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
      // errno is taken before the unlink that clears the temporary away.
      result = {TraceWriteResult::rename, errno};
      ::unlinkat(dir, temporary.c_str(), 0);
    }
  }
  ::close(dir);
  return result;
}

// These two steps fail before any name with a rank in it is used, which is why trace_end_run lets
// one process per machine report them.
bool trace_failure_is_shared(TraceWriteResult result) {
  return result.step == TraceWriteResult::open_directory ||
         result.step == TraceWriteResult::directory_not_writable;
}

std::string trace_failure_message(const char* directory, std::int32_t world_rank,
                                  TraceWriteResult result) {
  // Also keeps step_text from being asked about a step that did not fail.
  if (result.step == TraceWriteResult::written) return {};
  std::string message;
  if (trace_failure_is_shared(result)) {
    message = "kestrel: no trace written: cannot ";
    message += step_text(result.step, world_rank);
    message += " ";
    message += kTraceVariable;
    message += "=";
    message += directory;
  } else {
    // Only this process's file is missing; the others may have been written.
    message = "kestrel: world rank ";
    append_int(&message, world_rank);
    message += ": trace file ";
    message += trace_file_name(world_rank);
    message += " not written: cannot ";
    message += step_text(result.step, world_rank);
    message += " in ";
    message += directory;
  }
  message += " (";
  message += std::strerror(result.error);
  message += ")\n";
  return message;
}

std::int64_t trace_clock_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The seconds are widened before the multiplication. 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void trace_record(TraceEvent event) { trace_log_add(&trace_internal::process_log, event); }

void trace_begin_run() { trace_begin_run_in(std::getenv(kTraceVariable)); }

void trace_begin_run_in(const char* directory) {
  // A fresh log drops the events, notes and counts of any earlier run. The directory passed in
  // must therefore not point into the old log's own string.
  trace_internal::process_log = TraceLog{};
  trace_log_start(&trace_internal::process_log, directory);
}

void trace_reserve_sweeps(std::int64_t sweeps) {
  trace_log_reserve_sweeps(&trace_internal::process_log, sweeps);
}

std::string trace_first_line(const char* text) {
  const char* end = std::strchr(text, '\n');
  // The newline itself is left out: "A\nB" gives "A". A text without one is returned whole.
  return end == nullptr ? std::string(text) : std::string(text, end);
}

void trace_note_mpi_library(const char* version_text) {
  TraceLog& log = trace_internal::process_log;
  if (log.on) log.notes.mpi_library = trace_first_line(version_text);
}

void trace_note_generator_seed(std::uint32_t seed) {
  TraceLog& log = trace_internal::process_log;
  if (!log.on) return;
  log.notes.has_generator_seed = true;
  log.notes.generator_seed = seed;
}

void trace_note_items_checksum(std::uint64_t checksum) {
  TraceLog& log = trace_internal::process_log;
  if (!log.on) return;
  log.notes.has_items_checksum = true;
  log.notes.items_checksum = checksum;
}

// Does nothing when the log is off. A failure to write is only printed to stderr and not returned,
// so the caller cannot tell it from success.
void trace_end_run(const TraceProcess& process) {
  const TraceLog& log = trace_internal::process_log;
  if (!log.on) return;
  TraceWriteResult result =
      trace_write_file(log.directory.c_str(), process.world_rank, trace_json(log, process));
  if (result.step == TraceWriteResult::written) return;
  // Every process of a machine meets the same directory: one line from each
  // machine says it for all of its processes.
  if (trace_failure_is_shared(result) && process.node_rank != 0) return;
  std::string message = trace_failure_message(log.directory.c_str(), process.world_rank, result);
  std::fputs(message.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace kestrel
