// SPDX-License-Identifier: BSD-3-Clause
// One pass of each select_chunk path, timed by Google Benchmark on random and
// descending items. The chunk is [0, min(count / 4, 1024)): the start of the
// suffix, as node rank 0 of four processes sees it, but short enough that the
// plain loop over a million items takes about a second per pass. The array is
// restored, untimed, before every pass.
//
// items_per_second counts the item visits the plain loop makes for the same
// pass ((e - b)(2 count - b - e - 1) / 2 for the chunk [b, e)), so the paths
// compare on one scale; positions_per_second counts chunk positions filled.
//
// pass_floor/<fill>/<count> times, for each pass of a first sweep of four
// processes by the program's plan, the pass itself and its floor probe: the
// memory traffic the pass cannot avoid, on a second array of the same
// length, with the positions the pass displaces values to (the plain loop's
// m where m != p, in step order).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sort/chunk.h"
#include "sort/order_check.h"
#include "sort/pass_kernel.h"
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

// The positions a pass over [b, e) displaces values to, in step order (m for
// each p whose m != p), by a replay of select_chunk_reference's definition
// that leaves the items as the pass does. It finds each m, the lowest
// position holding the smallest value of [p, n), among the (value, position)
// entries of the values up to thr (the (e - b)-th smallest of the suffix,
// the largest any step takes): the suffix's own, sorted, and the displaced
// values pushed where they land, on a heap. An entry below p is stale (p has
// overwritten it; its value was pushed where it went); every other one is
// live. bench_self_check holds it to select_chunk_reference.
std::vector<std::uint32_t> record_displaced(std::int64_t* items, std::int64_t count, std::int64_t b,
                                            std::int64_t e) {
  using Entry = std::pair<std::int64_t, std::int64_t>;  // value, position
  std::vector<std::uint32_t> displaced;
  if (b >= e) return displaced;
  std::int64_t thr = 0;
  {
    std::vector<std::int64_t> suffix(items + b, items + count);
    std::nth_element(suffix.begin(), suffix.begin() + (e - b - 1), suffix.end());
    thr = suffix[static_cast<std::size_t>(e - b - 1)];
  }
  std::vector<Entry> original;
  for (std::int64_t q = b; q < count; ++q) {
    if (items[q] <= thr) original.emplace_back(items[q], q);
  }
  std::sort(original.begin(), original.end());
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> moved;
  std::size_t next = 0;
  displaced.reserve(static_cast<std::size_t>(e - b));
  for (std::int64_t p = b; p < e; ++p) {
    while (next < original.size() && original[next].second < p) ++next;
    while (!moved.empty() && moved.top().second < p) moved.pop();
    // A value up to thr is left while p < e (the chunk takes e - b of them).
    if (next == original.size() && moved.empty()) break;
    const bool from_moved =
        next == original.size() || (!moved.empty() && moved.top() < original[next]);
    const Entry taken = from_moved ? moved.top() : original[next];
    if (from_moved) {
      moved.pop();
    } else {
      ++next;
    }
    const std::int64_t m = taken.second;
    const std::int64_t value = items[p];
    items[p] = items[m];
    items[m] = value;
    if (m == p) continue;
    displaced.push_back(static_cast<std::uint32_t>(m));
    if (value <= thr) moved.emplace(value, m);
  }
  return displaced;
}

// The replay against select_chunk_reference on a first sweep of four over
// 20000 items of each fill; false (and a line on stderr) where they differ.
bool bench_self_check() {
  for (bool random : {true, false}) {
    const std::int64_t count = 20000;
    std::vector<std::int64_t> replayed = make_items(random, count);
    std::vector<std::int64_t> expected = replayed;
    for (std::int32_t rank = 0; rank < 4; ++rank) {
      const ChunkBounds chunk = chunk_bounds(count, rank, 4);
      record_displaced(replayed.data(), count, chunk.chunk_begin, chunk.chunk_end);
      select_chunk_reference(expected.data(), count, chunk.chunk_begin, chunk.chunk_end);
    }
    if (replayed != expected) {
      std::fprintf(stderr, "pass_bench: the replay of the plain loop differs from it (%s fill)\n",
                   random ? "random" : "descending");
      return false;
    }
  }
  return true;
}

// FNV-1a over the items: whether two arrays are the same, without a copy.
std::uint64_t items_hash(const std::vector<std::int64_t>& items) {
  std::uint64_t hash = 14695981039346656037u;
  for (const std::int64_t value : items)
    hash = (hash ^ static_cast<std::uint64_t>(value)) * 1099511628211u;
  return hash;
}

// A first sweep's displaced positions per pass, recorded once per fill and
// count, and the hash of the items the sweep leaves.
struct SweepRecord {
  std::vector<std::vector<std::uint32_t>> displaced;
  std::uint64_t hash = 0;
};

const SweepRecord& sweep_record(bool random, std::int64_t count, std::int32_t procs) {
  static std::map<std::pair<bool, std::int64_t>, SweepRecord> records;
  auto found = records.find({random, count});
  if (found != records.end()) return found->second;
  SweepRecord record;
  std::vector<std::int64_t> items = make_items(random, count);
  for (std::int32_t rank = 0; rank < procs; ++rank) {
    const ChunkBounds chunk = chunk_bounds(count, rank, procs);
    record.displaced.push_back(
        record_displaced(items.data(), count, chunk.chunk_begin, chunk.chunk_end));
  }
  record.hash = items_hash(items);
  return records.emplace(std::make_pair(random, count), std::move(record)).first->second;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each pass of a first sweep of four by the program's plan, beside its floor
// probe, which times on a second array of the same length, one after the
// other: reading the pass's suffix once (suffix); writing its chunk in order
// (chunk); reading the list of its displaced positions (list); and one store
// per displaced value at those positions, in the walk's order, each
// independent of the others (stores, the list read included). The floor is
// suffix + chunk + stores - list. Counters per pass r, in milliseconds:
// pass_r, suffix_r, chunk_r, list_r, stores_r, floor_r, and ratio_r =
// pass_r / floor_r; displaced_r counts the stores. The time is the passes'.
// The sweep's items are checked against the replay's once.
void run_pass_floor(benchmark::State& state, bool random) {
  const std::int64_t count = state.range(0);
  const std::int32_t procs = 4;
  const SweepRecord& record = sweep_record(random, count, procs);
  const std::vector<std::int64_t> fill = make_items(random, count);
  std::vector<std::int64_t> items = fill;
  std::vector<std::int64_t> probe = fill;
  const PassPlan plan = plan_of(nullptr, count, 0, chunk_bounds(count, 0, procs).chunk_end);
  std::vector<double> pass(procs), suffix(procs), chunk_ms(procs), list(procs), stores(procs);
  bool checked = false;
  for (auto _ : state) {
    std::copy(fill.begin(), fill.end(), items.begin());
    double passes = 0;
    for (std::int32_t rank = 0; rank < procs; ++rank) {
      const ChunkBounds chunk = chunk_bounds(count, rank, procs);
      const std::vector<std::uint32_t>& at = record.displaced[static_cast<std::size_t>(rank)];
      auto start = std::chrono::steady_clock::now();
      select_chunk(plan, items.data(), count, chunk.chunk_begin, chunk.chunk_end);
      benchmark::ClobberMemory();
      const double pass_seconds = seconds_since(start);
      passes += pass_seconds;
      pass[rank] += pass_seconds;
      start = std::chrono::steady_clock::now();
      std::int64_t sum = 0;
      for (std::int64_t q = chunk.chunk_begin; q < count; ++q) sum += probe[q];
      benchmark::DoNotOptimize(sum);
      suffix[rank] += seconds_since(start);
      start = std::chrono::steady_clock::now();
      for (std::int64_t p = chunk.chunk_begin; p < chunk.chunk_end; ++p) probe[p] = p;
      benchmark::ClobberMemory();
      chunk_ms[rank] += seconds_since(start);
      start = std::chrono::steady_clock::now();
      std::uint64_t positions = 0;
      for (const std::uint32_t m : at) positions += m;
      benchmark::DoNotOptimize(positions);
      list[rank] += seconds_since(start);
      start = std::chrono::steady_clock::now();
      std::int64_t i = 0;
      for (const std::uint32_t m : at) probe[m] = i++;
      benchmark::ClobberMemory();
      stores[rank] += seconds_since(start);
    }
    state.SetIterationTime(passes);
    if (!checked) {
      checked = true;
      if (items_hash(items) != record.hash) {
        state.SkipWithError("the sweep's items differ from the replay of the plain loop");
        return;
      }
    }
  }
  const auto per_iteration = [&](double seconds) {
    return benchmark::Counter(1000 * seconds, benchmark::Counter::kAvgIterations);
  };
  for (std::int32_t rank = 0; rank < procs; ++rank) {
    const std::string r = std::to_string(rank);
    const double floor = suffix[rank] + chunk_ms[rank] + std::max(0.0, stores[rank] - list[rank]);
    state.counters["pass_" + r] = per_iteration(pass[rank]);
    state.counters["suffix_" + r] = per_iteration(suffix[rank]);
    state.counters["chunk_" + r] = per_iteration(chunk_ms[rank]);
    state.counters["list_" + r] = per_iteration(list[rank]);
    state.counters["stores_" + r] = per_iteration(stores[rank]);
    state.counters["floor_" + r] = per_iteration(floor);
    state.counters["ratio_" + r] = floor > 0 ? pass[rank] / floor : 0;
    state.counters["displaced_" + r] =
        static_cast<double>(record.displaced[static_cast<std::size_t>(rank)].size());
  }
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
  for (bool random : {true, false}) {
    std::string name = std::string("pass_floor/") + (random ? "random" : "descending");
    benchmark::RegisterBenchmark(name.c_str(), run_pass_floor, random)
        ->Arg(1000000)
        ->Arg(10000000)
        ->Arg(100000000)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
  }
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
  if (!bench_self_check()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
