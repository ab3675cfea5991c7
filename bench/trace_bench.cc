// SPDX-License-Identifier: BSD-3-Clause
// What the trace costs, timed by Google Benchmark on plain memory.
//
// sweep_hooks/off and /on: the trace hooks of one whole sweep, as
// selection_pass and run_sweeps make them (the sweep tag, lock wait, pass, lock
// hold, pass barrier, check, agreement barrier), with nothing between them:
// the cost per sweep of the hooks alone.
//
// pass/off and /on: one pass of select_chunk by the blocked method over the
// chunk of node rank 1 of four ([count / 4, count / 2)), wrapped in the
// hooks exactly as selection_pass wraps the pass between MPI_Win_lock and
// MPI_Win_unlock (the lock calls themselves stand in as empty calls). The array is not restored: a
// pass makes the same searches over an ordered chunk, and both variants see the same data.
//
// Recording on writes into a buffer reserved as the program reserves it,
// made afresh untimed when full.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sort/pass_plan.h"
#include "trace/trace.h"

using namespace kestrel;

namespace {

// The process's log afresh, on or off, with room as the program makes it.
void set_recording(bool on) {
  trace_begin_run_in(on ? "unused" : nullptr);
  trace_reserve_sweeps(1024);
}

// Keeps the reserved buffer from filling, outside the timed region.
void make_room(benchmark::State& state, bool on) {
  const TraceLog& log = trace_process_log();
  if (log.on && log.events.capacity() - log.events.size() < 2 * kTraceEventsPerSweep) {
    state.PauseTiming();
    set_recording(on);
    state.ResumeTiming();
  }
}

// Stand-ins for the MPI calls the hooks wrap: nothing, and a verdict.
void no_call() {}
bool unsorted() { return false; }

// The hooks of one sweep in the order the program calls them.
void sweep_hooks(std::int64_t sweep, std::int64_t chunk_begin, std::int64_t chunk_end) {
  trace_sweep(sweep);
  TraceHold hold = trace_lock(no_call);
  trace_pass(hold, chunk_begin, chunk_end);
  trace_unlock(hold, no_call);
  trace_timed(TraceKind::pass_barrier, no_call);
  trace_check(unsorted);
  trace_timed(TraceKind::agreement_barrier, no_call);
}

void run_sweep_hooks(benchmark::State& state, bool on) {
  set_recording(on);
  std::int64_t sweep = 0;
  for (auto _ : state) {
    make_room(state, on);
    sweep_hooks(++sweep, 250, 500);
    benchmark::ClobberMemory();
  }
  set_recording(false);
}

std::vector<std::int64_t> random_items(std::int64_t count) {
  std::vector<std::int64_t> items(static_cast<std::size_t>(count));
  // Values 1 to 32768, as the program's random fill draws them.
  std::mt19937_64 rng(42);
  for (std::int64_t& item : items) item = static_cast<std::int64_t>(rng() % 32768) + 1;
  return items;
}

// selection_pass between its lock and unlock calls, with its hooks.
void traced_pass(const PassPlan& plan, std::int64_t* items, std::int64_t count,
                 std::int64_t chunk_begin, std::int64_t chunk_end) {
  TraceHold hold = trace_lock(no_call);
  select_chunk(plan, items, count, chunk_begin, chunk_end);
  trace_pass(hold, chunk_begin, chunk_end);
  trace_unlock(hold, no_call);
}

void run_pass(benchmark::State& state, bool on) {
  const std::int64_t count = state.range(0);
  std::vector<std::int64_t> items = random_items(count);
  // The blocked pass by the best search here, the method these figures have
  // always timed.
  const PassPath blocked = {"blocked", PassMethod::blocked, PassSearch::best};
  const PassPlan plan = plan_pass_path(blocked, count, count / 4, count / 2);
  set_recording(on);
  for (auto _ : state) {
    make_room(state, on);
    traced_pass(plan, items.data(), count, count / 4, count / 2);
    benchmark::ClobberMemory();
  }
  set_recording(false);
}

}  // namespace

int main(int argc, char** argv) {
  for (bool on : {false, true}) {
    std::string suffix = on ? "/on" : "/off";
    benchmark::RegisterBenchmark(("sweep_hooks" + suffix).c_str(), run_sweep_hooks, on)
        ->Unit(benchmark::kNanosecond);
  }
  for (std::int64_t count : {1000, 3000, 30000, 1000000}) {
    for (bool on : {false, true}) {
      std::string name = std::string("pass") + (on ? "/on" : "/off");
      benchmark::RegisterBenchmark(name.c_str(), run_pass, on)
          ->Arg(count)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
