// The run's opt-in trace: when the environment variable KESTREL_TRACE names a
// directory, every process records the start and end of its phases (start-up,
// configuration, allocation, fill, each lock wait and hold, pass, barrier and
// check, finalize) on CLOCK_MONOTONIC, and after MPI_Finalize writes them to
// that directory as kestrel-trace-<world rank>.json in the Chrome trace-event
// format. Off, every hook is one load and one predictable branch: no clock
// read, no system call, no allocation.
//
// The recorder is plain memory: a TraceLog whose event buffer is reserved
// before the sweeps and never grows inside them. The program has one such log
// per process, reached by the hooks at the end of this header; the log
// functions over an explicit TraceLog are what the hooks use and what the
// tests drive.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestrel {

/// The environment variable that turns the trace on and names its directory.
inline constexpr char kTraceVariable[] = "KESTREL_TRACE";

/// What an event times; each has its fixed event name (trace_event_name).
enum class TraceKind : std::uint8_t {
  startup,
  config,
  allocate,
  fill,
  lock_wait,
  lock_hold,
  pass,
  barrier,
  check,
  finalize,
};

/// Which barrier a barrier event times; `none` for every other kind.
enum class TraceBarrier : std::uint8_t { none, fill, pass, agreement };

/// One complete event: [start_ns, end_ns] on CLOCK_MONOTONIC.
struct TraceEvent {
  TraceKind kind = TraceKind::startup;
  TraceBarrier barrier = TraceBarrier::none;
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
};

/// Events outside the sweeps: start-up, configuration, allocation, fill, the
/// fill's barrier and finalize, with room to spare.
inline constexpr std::int64_t kTraceEventsOutsideSweeps = 16;
/// Events per sweep: lock wait, lock hold, pass, pass barrier, check and
/// agreement barrier.
inline constexpr std::int64_t kTraceEventsPerSweep = 6;

/// The name an event of `kind` carries in the file: "startup", "config",
/// "allocate", "fill", "lock wait", "lock hold", "pass", "barrier", "check"
/// or "finalize".
const char* trace_event_name(TraceKind kind);

/// The fixed file name of a world rank's trace: "kestrel-trace-<rank>.json".
std::string trace_file_name(std::int32_t world_rank);

/// Turns `log` on when `directory` is neither null nor empty, and reserves
/// room for the events outside the sweeps. Leaves it off otherwise.
void trace_log_start(TraceLog* log, const char* directory);

/// Makes room for `sweeps` sweeps on top of what is recorded, so that the
/// sweeps record without allocating. Does nothing when the log is off.
void trace_log_reserve_sweeps(TraceLog* log, std::int64_t sweeps);

/// Appends `event`, tagged with the log's current sweep when it is one of a
/// sweep's events (lock wait and hold, pass, check, the pass and agreement
/// barriers) and with 0 otherwise, unless the reserved
/// buffer is full, in which case it counts the event as dropped. Never
/// allocates.
void trace_log_add(TraceLog* log, TraceEvent event);

/// The whole file for one process: {"traceEvents": [...]} with a process-name
/// record for the lane and one complete ("ph": "X") event per recorded event,
/// pid the world rank, ts and dur in microseconds (exact to the nanosecond),
/// the sweep and the pass's chunk or the check's verdict in args; then
/// "otherData" with the fields of `process` and the dropped count.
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
  /// A barrier event, for the barrier `which`.
  explicit TraceScope(TraceBarrier which)
      : event{.kind = TraceKind::barrier, .barrier = which, .start_ns = trace_now()} {}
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

/// Calls step(args...) as one event of `tag` (a TraceKind, or a TraceBarrier
/// for a barrier) and returns what it returns:
/// `trace_timed(TraceBarrier::pass, platform::barrier, group.node_comm);`.
template <typename Tag, typename Step, typename... Args>
decltype(auto) trace_timed(Tag tag, Step&& step, Args&&... args) {
  TraceScope timed(tag);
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

/// The process's log, to read (how full its buffer is, what it holds).
inline const TraceLog& trace_process_log() { return trace_internal::process_log; }

/// After MPI_Finalize (and its event): writes this process's file. When it
/// cannot, prints trace_failure_message on standard error: a failure of the
/// directory from node rank 0 alone, once for each machine, a failure of the
/// process's own file from that process. No MPI call; the run's outcome does
/// not change. Does nothing when off.
void trace_end_run(const TraceProcess& process);

}  // namespace kestrel
