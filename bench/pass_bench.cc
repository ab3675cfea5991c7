// One pass of each select_chunk path, timed by Google Benchmark on random and
// descending items. The chunk is [0, min(count / 4, 1024)): the start of the
// suffix, as node rank 0 of four processes sees it, but short enough that the
// plain loop over a million items takes about a second per pass. The array is
// restored, untimed, before every pass.
//
// items_per_second counts the item visits the plain loop makes for the same
// pass ((e - b)(2 count - b - e - 1) / 2 for the chunk [b, e)), so the paths
// compare on one scale; positions_per_second counts chunk positions filled.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sort/chunk.h"
#include "sort/order_check.h"
#include "sort/pass_plan.h"

using namespace kestrel;

namespace {

std::vector<std::int64_t> make_items(bool random, std::int64_t count) {
  std::vector<std::int64_t> items(static_cast<std::size_t>(count));
  // Random items as the program draws them: values 1 to 32768.
  std::mt19937_64 rng(42);
  for (std::int64_t i = 0; i < count; ++i) {
    items[i] = random ? static_cast<std::int64_t>(rng() % 32768) + 1 : count - 1 - i;
  }
  return items;
}

// The plan of `path` for this count and chunk, or the program's (path null).
// Its workspace is touched here, untimed: each repetition makes a plan of its
// own, and the first touch of fresh pages is not what a pass costs (the
// program pays it once, in its first sweep).
PassPlan plan_of(const PassPath* path, std::int64_t count, std::int64_t chunk_begin,
                 std::int64_t chunk_end) {
  PassPlan plan = path == nullptr ? plan_pass(count, chunk_begin, chunk_end)
                                  : plan_pass_path(*path, count, chunk_begin, chunk_end);
  std::fill(plan.bucket.bytes.begin(), plan.bucket.bytes.end(), std::byte{0});
  return plan;
}

void run_pass(benchmark::State& state, const PassPath* path, bool random) {
  const std::int64_t count = state.range(0);
  const std::int64_t end = std::min<std::int64_t>(count / 4, 1024);
  const std::vector<std::int64_t> fill = make_items(random, count);
  std::vector<std::int64_t> items = fill;
  const PassPlan plan = plan_of(path, count, 0, end);
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(fill.begin(), fill.end(), items.begin());
    state.ResumeTiming();
    select_chunk(plan, items.data(), count, 0, end);
    benchmark::ClobberMemory();
  }
  const std::int64_t visits = end * (2 * count - end - 1) / 2;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * visits);
  state.counters["positions_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(end),
                         benchmark::Counter::kIsRate);
}

// A first sweep: the four chunks of four processes, in rank order, on a
// fresh fill (restored untimed before every sweep). The plan is made
// beforehand, as run_sweeps makes it, for node rank 0's chunk, and serves
// all four (their lengths differ by one position at most).
void run_first_sweep(benchmark::State& state, const PassPath* path, bool random) {
  const std::int64_t count = state.range(0);
  const std::int32_t procs = 4;
  const std::vector<std::int64_t> fill = make_items(random, count);
  std::vector<std::int64_t> items = fill;
  const PassPlan plan = plan_of(path, count, 0, chunk_bounds(count, 0, procs).chunk_end);
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(fill.begin(), fill.end(), items.begin());
    state.ResumeTiming();
    for (std::int32_t rank = 0; rank < procs; ++rank) {
      const ChunkBounds chunk = chunk_bounds(count, rank, procs);
      select_chunk(plan, items.data(), count, chunk.chunk_begin, chunk.chunk_end);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
  state.counters["workspace_bytes"] = static_cast<double>(plan.bucket.bytes.size());
}

// What any first sweep must move, as memory traffic without the selection:
// per chunk, read its suffix once, write its positions, and write 3/4 of a
// chunk of displaced items at scattered positions of the suffix; then read
// the array once for the check.
void run_floor(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const std::int32_t procs = 4;
  std::vector<std::int64_t> items = make_items(true, count);
  const PassPlan plan = plan_pass(count, 0, chunk_bounds(count, 0, procs).chunk_end);
  std::uint64_t lcg = 1;
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (std::int32_t rank = 0; rank < procs; ++rank) {
      const ChunkBounds chunk = chunk_bounds(count, rank, procs);
      const std::int64_t suffix = count - chunk.chunk_begin;
      for (std::int64_t q = chunk.chunk_begin; q < count; ++q) sum += items[q];
      for (std::int64_t p = chunk.chunk_begin; p < chunk.chunk_end; ++p) items[p] = p;
      const std::int64_t displaced = 3 * (chunk.chunk_end - chunk.chunk_begin) / 4;
      for (std::int64_t i = 0; i < displaced; ++i) {
        lcg = lcg * 6364136223846793005u + 1442695040888963407u;
        items[chunk.chunk_begin + static_cast<std::int64_t>((lcg >> 33) % suffix)] = i;
      }
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(items_in_order(plan, items.data(), count));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}

// The check over sorted items: it reads them all.
void run_check(benchmark::State& state, bool (*check)(const std::int64_t*, std::int64_t)) {
  const std::int64_t count = state.range(0);
  std::vector<std::int64_t> items(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) items[i] = i / 3;
  for (auto _ : state) benchmark::DoNotOptimize(check(items.data(), count));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}

}  // namespace

int main(int argc, char** argv) {
  for (const PassPath& path : pass_paths()) {
    if (!pass_path_runs_here(path)) continue;
    for (bool random : {true, false}) {
      std::string name = std::string("pass/") + path.name + (random ? "/random" : "/descending");
      benchmark::RegisterBenchmark(name.c_str(), run_pass, &path, random)
          ->RangeMultiplier(10)
          ->Range(1000, 1000000)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  // Whole first sweeps by the paths that reach 10^7 items: the blocked pass
  // as it was, the value-bucket pass, the slot pass (with the value-bucket
  // pass for what it leaves), and select_chunk by the program's own plan
  // (path null).
  struct SweepPath {
    const char* name;
    const PassPath* path;
    std::int64_t max_count;
  };
  const SweepPath sweep_paths[] = {
      {"reference", find_pass_path("reference"), 30000},
      {"blocked_avx2", find_pass_path("blocked_avx2"), 10000000},
      {"blocked_portable", find_pass_path("blocked_portable"), 1000000},
      {"bucket", find_pass_path("bucket"), 100000000},
      {"slot", find_pass_path("slot"), 100000000},
      {"select_chunk", nullptr, 100000000},
  };
  for (const SweepPath& sweep : sweep_paths) {
    const bool programs = std::string(sweep.name) == "select_chunk";
    // A path this build lacks (blocked_avx2 without the AVX2 path) or this
    // CPU cannot run is left out.
    if (!programs && (sweep.path == nullptr || !pass_path_runs_here(*sweep.path))) continue;
    for (bool random : {true, false}) {
      std::string name =
          std::string("first_sweep/") + sweep.name + (random ? "/random" : "/descending");
      auto* b = benchmark::RegisterBenchmark(name.c_str(), run_first_sweep, sweep.path, random);
      for (std::int64_t count : {30000, 100000, 1000000, 10000000, 100000000}) {
        if (count <= sweep.max_count) b->Arg(count);
      }
      b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    }
  }
  benchmark::RegisterBenchmark("first_sweep_floor", run_floor)
      ->Arg(30000)
      ->Arg(1000000)
      ->Arg(10000000)
      ->Arg(100000000)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("check/portable", run_check, items_in_order_portable)
      ->Arg(30000)
      ->Arg(1000000)
      ->Arg(10000000)
      ->Unit(benchmark::kMicrosecond);
#if defined(KESTREL_HAVE_AVX2_PATH)
  if (cpu_has_avx2()) {
    benchmark::RegisterBenchmark("check/avx2", run_check, items_in_order_avx2)
        ->Arg(30000)
        ->Arg(1000000)
        ->Arg(10000000)
        ->Unit(benchmark::kMicrosecond);
  }
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
