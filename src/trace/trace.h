// SPDX-License-Identifier: BSD-3-Clause
// The run's opt-in trace: when the environment variable KESTREL_TRACE names a
// directory, every process records the start and end of its phases (the
// kinds of KESTREL_TRACE_KINDS below) on CLOCK_MONOTONIC, with what the run
// ran (version, MPI library, configuration, generator seed, the filled items'
// checksum), and after MPI_Finalize writes them to that directory as
// kestrel-trace-<world rank>.json in the Chrome trace-event format. Off, every
// hook is one load and one predictable branch: no clock read, no system call,
// no allocation.
//
// The recorder is plain memory: a TraceLog whose event buffer is reserved
// before the sweeps and never grows inside them. The program has one such log
// per process, reached by the hooks at the end of this header; the log
// functions over an explicit TraceLog are what the hooks use and what the
// tests drive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestrel {

/// The environment variable that turns the trace on and names its directory.
inline constexpr char kTraceVariable[] = "KESTREL_TRACE";

/// Whether a kind's event happens once in the run, outside the sweeps, or at
/// most once in every sweep, tagged with its sweep.
enum class TraceSpan : std::uint8_t { run, sweep };

/// How bench/trace_timeline.py draws a kind's events. The table below goes
/// into every file, so that the script draws and names each kind from it.
enum class TracePicture : std::uint8_t {
  /// A bar of its own colour in the whole run's lanes, with its legend entry
  /// in the order of the table.
  phase,
  /// Not drawn on its own: it lies inside the phase before it.
  inside_phase,
  /// In the sweeps' lanes: a bar in the colour of its sweep.
  hold,
  /// A narrow bar in the colour of its sweep, inside the hold.
  inside_hold,
  /// Hatched: waiting for the lock.
  lock_wait,
  /// Grey: waiting at a barrier.
  barrier,
  /// Black: a check of the items.
  check,
  /// A bar of its own colour in the sweeps' lanes, with its legend entry:
  /// for a step of a sweep that is none of the above.
  step,
};

/// What an event carries in its args besides its sweep.
enum class TraceArgs : std::uint8_t {
  none,
  /// chunk_begin, chunk_end and positions: the chunk a pass went over.
  chunk,
  /// items_begin and items_end: the items a process wrote in the fill.
  items,
  /// sorted: the check's verdict.
  verdict,
  /// barrier: which barrier, by the row's barrier name.
  barrier,
};

// Every kind of event, in the order a run makes them: its enumerator, the
// name its events carry in the file, a barrier's own name ("" for the other
// kinds), its span, its picture and its args. Everything else about the kinds
// is made from this one list: TraceKind, kTraceKinds (and through it the
// names, the sweep tag and the events reserved per sweep), and the table each
// file holds, which tests/trace_check.py and bench/trace_timeline.py read.
// A new kind is a row here and a hook at the step it times. A macro, so that
// the enumerators and their rows are one list and cannot drift apart: a hook
// of a kind with no row does not compile.
// clang-format off
#define KESTREL_TRACE_KINDS(row)                                                    \
  row(startup,           "startup",   "",          run,   phase,        none)       \
  row(config,            "config",    "",          run,   phase,        none)       \
  row(allocate,          "allocate",  "",          run,   phase,        none)       \
  row(fill,              "fill",      "",          run,   phase,        items)      \
  row(fill_barrier,      "barrier",   "fill",      run,   inside_phase, barrier)    \
  row(checksum,          "checksum",  "",          run,   phase,        none)       \
  row(lock_wait,         "lock wait", "",          sweep, lock_wait,    none)       \
  row(lock_hold,         "lock hold", "",          sweep, hold,         none)       \
  row(pass,              "pass",      "",          sweep, inside_hold,  chunk)      \
  row(pass_barrier,      "barrier",   "pass",      sweep, barrier,      barrier)    \
  row(check,             "check",     "",          sweep, check,        verdict)    \
  row(agreement_barrier, "barrier",   "agreement", sweep, barrier,      barrier)    \
  row(finalize,          "finalize",  "",          run,   phase,        none)
// clang-format on

/// What an event times: one enumerator per row of KESTREL_TRACE_KINDS.
enum class TraceKind : std::uint8_t {
#define KESTREL_TRACE_KIND_ENUMERATOR(kind, ...) kind,
  KESTREL_TRACE_KINDS(KESTREL_TRACE_KIND_ENUMERATOR)
#undef KESTREL_TRACE_KIND_ENUMERATOR
};

/// One row of the table of kinds.
struct TraceKindRow {
  TraceKind kind;
  /// The event's name in the file.
  const char* name;
  /// A barrier's own name in args ("fill", "pass", "agreement"); "" else.
  const char* barrier;
  TraceSpan span;
  TracePicture picture;
  TraceArgs args;
};

/// The table of kinds, indexed by TraceKind.
inline constexpr TraceKindRow kTraceKinds[] = {
#define KESTREL_TRACE_KIND_ROW(kind, name, barrier, span, picture, args) \
  {TraceKind::kind, name, barrier, TraceSpan::span, TracePicture::picture, TraceArgs::args},
    KESTREL_TRACE_KINDS(KESTREL_TRACE_KIND_ROW)
#undef KESTREL_TRACE_KIND_ROW
};

/// The row of `kind`.
constexpr const TraceKindRow& trace_kind_row(TraceKind kind) {
  return kTraceKinds[static_cast<std::size_t>(kind)];
}

/// How many kinds have `span`: each happens at most once in it.
constexpr std::int64_t trace_kinds_with(TraceSpan span) {
  std::int64_t kinds = 0;
  for (const TraceKindRow& row : kTraceKinds) kinds += row.span == span ? 1 : 0;
  return kinds;
}

/// One complete event: [start_ns, end_ns] on CLOCK_MONOTONIC.
struct TraceEvent {
  TraceKind kind = TraceKind::startup;
  /// The check's verdict; check events only.
  bool sorted = false;
  /// The sweep the event belongs to, from 1; 0 outside the sweeps.
  std::int64_t sweep = 0;
  std::int64_t start_ns = 0;
  std::int64_t end_ns = 0;
  /// The chunk [chunk_begin, chunk_end) of a pass event, or the items a fill
  /// event's process wrote; 0 for every other kind.
  std::int64_t chunk_begin = 0;
  std::int64_t chunk_end = 0;
};

/// What the run ran, as the steps that learn it note it for the file.
struct TraceRunNotes {
  /// The program's version (the build's project version), noted as the log
  /// starts.
  std::string version;
  /// The first line of the MPI library's version text.
  std::string mpi_library;
  /// The node group's generator seed, which node rank 0 drew and handed to
  /// every process of the group.
  bool has_generator_seed = false;
  std::uint32_t generator_seed = 0;
  /// Node rank 0 only: items_checksum of the items as the fill left them.
  bool has_items_checksum = false;
  std::uint64_t items_checksum = 0;
};

/// One process's recording.
struct TraceLog {
  bool on = false;
  /// The directory the files go to, as KESTREL_TRACE gave it.
  std::string directory;
  /// Filled up to its reserved capacity and never beyond it.
  std::vector<TraceEvent> events;
  /// Events that found the buffer full and were left out.
  std::int64_t dropped = 0;
  /// The sweep that a sweep's events recorded now belong to.
  std::int64_t sweep = 0;
  TraceRunNotes notes;
};

/// One fill mode as the file records it (the program's table of modes, which
/// the trace does not include): its name, the randomize number that names it
/// in the configuration and its definition, from which the items can be
/// made again.
struct TraceFillMode {
  const char* name = "";
  std::int32_t randomize = 0;
  const char* definition = "";
};

/// What a trace file says about its process besides the events.
struct TraceProcess {
  std::int32_t world_rank = 0;
  std::int32_t world_size = 0;
  std::int32_t node_rank = 0;
  std::int32_t node_size = 0;
  std::int64_t count = 0;
  /// The sweeps run_sweeps reported.
  std::int64_t sweeps = 0;
  /// This process's machine (MPI_Get_processor_name), the one its node
  /// group's seed was drawn on.
  std::string processor_name;
  /// The configuration's three values, as the run took them.
  std::int64_t number_of_items = 0;
  std::int64_t seed = 0;
  std::int32_t randomize = 0;
  /// Every fill mode of the program, in its table's order: the file's
  /// "fill_modes", which randomize picks a row of.
  std::vector<TraceFillMode> fill_modes{};
};

/// The events of a run outside its sweeps: one of each kind of the run's span.
inline constexpr std::int64_t kTraceEventsOutsideSweeps = trace_kinds_with(TraceSpan::run);
/// The most events a sweep records: one of each kind of the sweep's span.
inline constexpr std::int64_t kTraceEventsPerSweep = trace_kinds_with(TraceSpan::sweep);

/// The name an event of `kind` carries in the file: its row's name.
constexpr const char* trace_event_name(TraceKind kind) { return trace_kind_row(kind).name; }

/// The fixed file name of a world rank's trace: "kestrel-trace-<rank>.json".
std::string trace_file_name(std::int32_t world_rank);

/// Turns `log` on when `directory` is neither null nor empty, notes the
/// program's version and reserves room for the events outside the sweeps.
/// Leaves it off otherwise.
void trace_log_start(TraceLog* log, const char* directory);

/// Makes room for every event of a run of `sweeps` sweeps (the events
/// outside the sweeps and kTraceEventsPerSweep for each sweep), so that the
/// sweeps record without allocating. Does nothing when the log is off.
void trace_log_reserve_sweeps(TraceLog* log, std::int64_t sweeps);

/// Appends `event`, tagged with the log's current sweep when its kind's span
/// is the sweep and with 0 otherwise, unless the reserved buffer is full, in
/// which case it counts the event as dropped. Never allocates.
void trace_log_add(TraceLog* log, TraceEvent event);

/// The whole file for one process: {"traceEvents": [...]} with a process-name
/// record for the lane and one complete ("ph": "X") event per recorded event,
/// pid the world rank, ts and dur in microseconds (exact to the nanosecond),
/// the sweep and what the kind's args hold in args; then "otherData" with the
/// fields of `process`, the dropped count, what the log's notes hold, the
/// table of fill modes ("fill_modes": name, randomize, definition) and the
/// table of kinds ("kinds": name, barrier, sweep, picture, in table order).
/// Strings are written with every byte outside printable ASCII escaped, so
/// the file is valid JSON whatever they hold.
std::string trace_json(const TraceLog& log, const TraceProcess& process);

/// What writing a trace file came to; `error` is the errno of the failing step.
struct TraceWriteResult {
  enum Step : std::uint8_t {
    written,
    /// The directory does not open as a directory.
    open_directory,
    /// The directory opens, but this user may not make files in it (no write
    /// or search permission, or a read-only file system).
    directory_not_writable,
    /// This process's own temporary file could not be made, written or
    /// renamed over the final name.
    create,
    write,
    rename,
  } step = written;
  int error = 0;
};

/// Writes `text` as trace_file_name(world_rank) inside `directory`, and only
/// there: the directory must open as a directory and let this user make files
/// in it; the text goes to a new regular file "<name>.tmp" made with O_CREAT |
/// O_EXCL | O_NOFOLLOW and mode 0644 (less the umask; a leftover temporary of
/// that name is unlinked first), which is then renamed over the final name.
/// So nothing already in the directory is opened or followed: a symbolic
/// link, hard link or device under the final name is replaced, never written
/// through.
TraceWriteResult trace_write_file(const char* directory, std::int32_t world_rank,
                                  const std::string& text);

/// True when the failure lies with the directory itself (open_directory or
/// directory_not_writable), which every process of a machine meets alike, so
/// that one process reporting it speaks for all of that machine.
bool trace_failure_is_shared(TraceWriteResult result);

/// The line a process prints on standard error when its trace file was not
/// written; empty on success. A failure of the directory's reads "kestrel: no
/// trace written: cannot open the directory KESTREL_TRACE=<dir> (<reason>)"
/// or "... cannot create a file in KESTREL_TRACE=<dir> (<reason>)"; a
/// failure of the process's own file names its world rank and the file:
/// "kestrel: world rank <r>: trace file kestrel-trace-<r>.json not written:
/// cannot <create|write|rename> ... in <dir> (<reason>)".
std::string trace_failure_message(const char* directory, std::int32_t world_rank,
                                  TraceWriteResult result);

/// CLOCK_MONOTONIC in nanoseconds: one clock for every process of the machine.
std::int64_t trace_clock_ns();

// The process's own log and its hooks. main starts and ends the trace; each
// step it times carries one hook beside it: a TraceScope at the top of a
// phase's function, or a trace_* call around the MPI call it times. Off,
// every hook tests one flag and does nothing else.

namespace trace_internal {
/// The process's log (in trace.cc). The hooks below read it inline; only the
/// functions declared in this header change it.
extern TraceLog process_log;
}  // namespace trace_internal

/// True while the process records.
inline bool trace_on() { return trace_internal::process_log.on; }

/// The time now when recording, else 0 without reading the clock.
inline std::int64_t trace_now() { return trace_on() ? trace_clock_ns() : 0; }

/// Adds `event` to the process's log (trace_log_add). Callers test trace_on().
void trace_record(TraceEvent event);

/// Times the rest of the enclosing scope as one event, as Ninja's
/// METRIC_RECORD does: `TraceScope timed(TraceKind::config);` at the top of
/// the step. The event starts when the scope is made and is recorded when it
/// ends, whichever way it is left. The one object with behaviour in the
/// program, for the trace alone; off, its making and its end each test the
/// flag and do nothing more.
struct TraceScope {
  explicit TraceScope(TraceKind kind) : event{.kind = kind, .start_ns = trace_now()} {}
  ~TraceScope() {
    if (trace_on()) {
      event.end_ns = trace_clock_ns();
      trace_record(event);
    }
  }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

  /// What is recorded when the scope ends; the step may fill in its own
  /// fields (a check's verdict).
  TraceEvent event;
};

/// Calls step(args...) as one event of `kind` and returns what it returns:
/// `trace_timed(TraceKind::pass_barrier, platform::barrier, group.node_comm);`.
template <typename Step, typename... Args>
decltype(auto) trace_timed(TraceKind kind, Step&& step, Args&&... args) {
  TraceScope timed(kind);
  return std::invoke(std::forward<Step>(step), std::forward<Args>(args)...);
}

/// Calls check(args...), which returns whether the items are sorted, as one
/// check event carrying that verdict, and returns the verdict.
template <typename Check, typename... Args>
bool trace_check(Check&& check, Args&&... args) {
  TraceScope timed(TraceKind::check);
  timed.event.sorted = std::invoke(std::forward<Check>(check), std::forward<Args>(args)...);
  return timed.event.sorted;
}

/// Where a lock hold began: what trace_lock hands to trace_pass and
/// trace_unlock. 0 when off.
struct TraceHold {
  std::int64_t start_ns = 0;
};

/// Calls lock(args...), the window lock, as the lock wait; the hold starts
/// as the lock returns, with the same clock reading.
template <typename Lock, typename... Args>
TraceHold trace_lock(Lock&& lock, Args&&... args) {
  if (!trace_on()) {
    std::invoke(std::forward<Lock>(lock), std::forward<Args>(args)...);
    return {};
  }
  const std::int64_t wait_ns = trace_clock_ns();
  std::invoke(std::forward<Lock>(lock), std::forward<Args>(args)...);
  const TraceHold hold{trace_clock_ns()};
  trace_record({.kind = TraceKind::lock_wait, .start_ns = wait_ns, .end_ns = hold.start_ns});
  return hold;
}

/// Records the pass over [chunk_begin, chunk_end), made inside `hold`, from
/// the start of the hold to now.
inline void trace_pass(TraceHold hold, std::int64_t chunk_begin, std::int64_t chunk_end) {
  if (trace_on()) {
    trace_record({.kind = TraceKind::pass,
                  .start_ns = hold.start_ns,
                  .end_ns = trace_clock_ns(),
                  .chunk_begin = chunk_begin,
                  .chunk_end = chunk_end});
  }
}

/// Records `hold` up to now, then calls unlock(args...): the hold ends as the
/// unlock is called, so that holds of different processes never overlap in
/// time.
template <typename Unlock, typename... Args>
void trace_unlock(TraceHold hold, Unlock&& unlock, Args&&... args) {
  if (trace_on()) {
    trace_record(
        {.kind = TraceKind::lock_hold, .start_ns = hold.start_ns, .end_ns = trace_clock_ns()});
  }
  std::invoke(std::forward<Unlock>(unlock), std::forward<Args>(args)...);
}

/// Tags the events recorded from now on with `sweep`.
inline void trace_sweep(std::int64_t sweep) {
  if (trace_on()) trace_internal::process_log.sweep = sweep;
}

/// First thing in main: turns recording on when KESTREL_TRACE is set and not
/// empty. Reads the environment only; no MPI call.
void trace_begin_run();

/// Starts the process's log afresh, on when `directory` is neither null nor
/// empty, dropping whatever it held: what trace_begin_run does with the value
/// of KESTREL_TRACE. For benchmarks that record into the process's log.
void trace_begin_run_in(const char* directory);

/// Before the sweeps: reserves room for at most `sweeps` of them.
void trace_reserve_sweeps(std::int64_t sweeps);

/// The first line of `text` (up to its first newline or its end).
std::string trace_first_line(const char* text);

/// Notes the MPI library's version text, its first line alone. Callers ask
/// the library only when trace_on(), so that a run without the trace makes
/// no call for it.
void trace_note_mpi_library(const char* version_text);

/// Notes the node group's generator seed. Does nothing when off.
void trace_note_generator_seed(std::uint32_t seed);

/// Notes node rank 0's checksum of the filled items. Does nothing when off.
void trace_note_items_checksum(std::uint64_t checksum);

/// The process's log, to read (how full its buffer is, what it holds).
inline const TraceLog& trace_process_log() { return trace_internal::process_log; }

/// After MPI_Finalize (and its event): writes this process's file. When it
/// cannot, prints trace_failure_message on standard error: a failure of the
/// directory from node rank 0 alone, once for each machine, a failure of the
/// process's own file from that process. No MPI call; the run's outcome does
/// not change. Does nothing when off.
void trace_end_run(const TraceProcess& process);

}  // namespace kestrel
