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
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sort/pass_kernel.h"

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

void run_pass(benchmark::State& state, SelectChunkFn pass, bool random) {
  const std::int64_t count = state.range(0);
  const std::int64_t end = std::min<std::int64_t>(count / 4, 1024);
  const std::vector<std::int64_t> fill = make_items(random, count);
  std::vector<std::int64_t> items = fill;
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(fill.begin(), fill.end(), items.begin());
    state.ResumeTiming();
    pass(items.data(), count, 0, end);
    benchmark::ClobberMemory();
  }
  const std::int64_t visits = end * (2 * count - end - 1) / 2;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * visits);
  state.counters["positions_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(end),
                         benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  for (const SelectChunkPath& path : select_chunk_paths()) {
    if (path.needs_avx2 && !cpu_has_avx2()) continue;
    for (bool random : {true, false}) {
      std::string name = std::string("pass/") + path.name + (random ? "/random" : "/descending");
      benchmark::RegisterBenchmark(name.c_str(), run_pass, path.pass, random)
          ->RangeMultiplier(10)
          ->Range(1000, 1000000)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
