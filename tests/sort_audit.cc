// SPDX-License-Identifier: BSD-3-Clause
// Runs the real allocation, fill and sweeps under mpiexec for each count given
// on the command line and each fill mode of the table (KESTREL_FILL_MODES),
// with a value bound of 10 (many ties) and of 2^40 (the draws' full 15 bits)
// for a mode whose items depend on it, then checks in every process that
// every segment of the window has the size and displacement unit the
// allocation asks for, that its node group's fill is the mode's items (for a
// mode that reads the generator, for a seed its node rank 0 could have
// formed from its clock), that every process saw that
// fill, that the array ends non-decreasing and a permutation of the fill, and
// that the sweeps stayed within their bound and were as many in every process
// of the group. Each node group is checked against its own fill, so a job
// spread over several node groups is audited group by group. A sort that does
// not end within its time limit fails as hung.
//
// Every failure names the rank, the check, the index where there is one, what
// was got and what was expected, and the generator seed of the group's fill
// for a mode that reads one; the failures are
// summed over all ranks and rank 0 prints one verdict. Usage:
//   sort_audit [--seed=S] [--node-groups=G] [--time-limit=T] COUNT...
// --seed=S fills every group from generator seed S instead of the clock, to
// replay a failure; --node-groups=G fails unless the job has G node groups;
// --time-limit=T (default 30) fails a sort still running after T seconds,
// as hung. Words that are none of these (a launcher's post-flags) are skipped.
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "audit_report.h"
#include "driver/admission.h"
#include "items/fill_step.h"
#include "items/shared_items.h"
#include "items/test_data.h"
#include "platform/memory_order.h"
#include "platform/mpi_platform.h"
#include "platform/mpi_testing.h"
#include "run/process_group.h"
#include "sort/sweeps.h"

using namespace kestrel;

namespace {

// One audited fill: a mode of the table with a value bound (the
// configuration's seed), and what the mode's items depend on.
struct Mode {
  std::string name;
  const FillModeRow* row;
  std::int64_t seed;
  // The items differ with the generator seed, which node rank 0 forms from
  // its clock; a mode that reads no generator has the same items for every one.
  bool reads_generator;
};

std::vector<std::int64_t> generated(const RunConfig& config, std::uint32_t seed) {
  std::vector<std::int64_t> items(static_cast<std::size_t>(config.number_of_items));
  write_test_items_plain(items.data(), config.number_of_items, config, seed);
  return items;
}

// Every mode of the table, with a bound of 10 (many ties) and of 2^40 (the
// draws' full range); the second only for a mode whose items the bound
// changes. What a mode depends on is read off its definition's writer, over
// a sample of 4096 items.
std::vector<Mode> audited_modes() {
  constexpr std::int64_t kSample = 4096;
  constexpr std::int64_t kBounds[] = {10, std::int64_t{1} << 40};
  std::vector<Mode> modes;
  for (const FillModeRow& row : kFillModes) {
    const RunConfig low{kSample, kBounds[0], row.fill};
    const RunConfig high{kSample, kBounds[1], row.fill};
    const bool reads_generator = generated(low, 1) != generated(low, 2);
    const bool reads_bound = generated(low, 1) != generated(high, 1);
    for (std::int64_t bound : kBounds) {
      std::string name = std::string(row.name) + " (" + row.definition + ")";
      if (reads_bound) name += bound == kBounds[0] ? ", seed=10" : ", seed=2^40";
      modes.push_back({name, &row, bound, reads_generator});
      if (!reads_bound) break;
    }
  }
  return modes;
}

struct Options {
  bool fixed_seed = false;
  std::uint32_t seed = 0;
  std::int64_t node_groups = 0;  // 0: any number
  int time_limit = 30;           // seconds for each audited sort
  std::vector<std::int64_t> counts;
};

// Parses a whole decimal number in [low, high]; false for anything else.
bool parse_number(const char* text, std::int64_t low, std::int64_t high, std::int64_t* value) {
  char* end = nullptr;
  long long parsed = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int arg = 1; arg < argc; ++arg) {
    std::int64_t value = 0;
    if (std::strncmp(argv[arg], "--seed=", 7) == 0 &&
        parse_number(argv[arg] + 7, 0, UINT32_MAX, &value)) {
      options.fixed_seed = true;
      options.seed = static_cast<std::uint32_t>(value);
    } else if (std::strncmp(argv[arg], "--node-groups=", 14) == 0 &&
               parse_number(argv[arg] + 14, 1, INT32_MAX, &value)) {
      options.node_groups = value;
    } else if (std::strncmp(argv[arg], "--time-limit=", 13) == 0 &&
               parse_number(argv[arg] + 13, 1, 3600, &value)) {
      options.time_limit = static_cast<int>(value);
    } else if (parse_number(argv[arg], 1, INT64_MAX, &value)) {
      options.counts.push_back(value);
    }
  }
  return options;
}

// Copies the items out, as a check reads them: after the barrier that handed
// them over, before the barrier after which the next pass stores.
std::vector<std::int64_t> snapshot(const SharedItems& items) {
  return platform::win_sync_around_nocheck(items.window, [&] {
    return std::vector<std::int64_t>(items.base, items.base + items.count);
  });
}

// What a process's checks share for their messages.
struct Context {
  AuditReport* report;
  std::int64_t count;
  const Mode* mode;
  std::int64_t generator_seed;  // -1 while not known, and for a mode that reads none
};

// The run a message is about: count, fill mode and the generator seed, where
// the mode reads one.
std::string run_of(const Context& context) {
  std::string run = "count " + std::to_string(context.count) + ", fill mode " + context.mode->name;
  if (context.mode->reads_generator) {
    run +=
        ", generator seed " + (context.generator_seed < 0 ? std::string("not known")
                                                          : std::to_string(context.generator_seed));
  }
  return run;
}

// A check of item `index`: what it got and what it expected there.
void report(Context* context, const char* what, std::int64_t index, std::int64_t got,
            const std::string& expected) {
  audit_fail(context->report, ", %s: %s at index %" PRId64 ": got %" PRId64 ", expected %s\n",
             run_of(*context).c_str(), what, index, got, expected.c_str());
}

// A check of a count that belongs to no item.
void report_count(Context* context, const char* what, std::int64_t got,
                  const std::string& expected) {
  audit_fail(context->report, ", %s: %s: got %" PRId64 ", expected %s\n", run_of(*context).c_str(),
             what, got, expected.c_str());
}

// The same for a check of node rank `rank`'s segment.
void report_rank(Context* context, const char* what, int rank, std::int64_t got,
                 std::int64_t expected) {
  audit_fail(context->report, ", %s: %s of node rank %d: got %" PRId64 ", expected %" PRId64 "\n",
             run_of(*context).c_str(), what, rank, got, expected);
}

std::int64_t address(const void* pointer) {
  return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

// The window as the library made it, read back through MPI_Win_shared_query:
// every process's segment is world_size * 8 * count bytes with displacement
// unit 8, this process's own where the allocation said, and the items start
// node rank 0's segment.
void check_window(Context* context, const SharedItems& items, const ProcessGroup& group) {
  const std::int64_t bytes = std::int64_t{group.world_size} * 8 * context->count;
  for (int rank = 0; rank < group.node_size; ++rank) {
    platform::SharedSegment segment = platform::win_shared_segment(items.window, rank);
    if (segment.size != bytes) report_rank(context, "segment bytes", rank, segment.size, bytes);
    if (segment.disp_unit != 8) {
      report_rank(context, "displacement unit", rank, segment.disp_unit, 8);
    }
    if (rank == group.node_rank && segment.base != items.own_segment) {
      report_rank(context, "own segment's start", rank, address(segment.base),
                  address(items.own_segment));
    }
    if (rank == 0 && segment.base != items.base) {
      report_rank(context, "items' start", rank, address(items.base), address(segment.base));
    }
  }
}

// A sort that never ends (a process waiting for ever in a collective that
// another never reaches) fails after the audit's time limit with a line that
// says so, instead of at CTest's: the line is made before the alarm is set,
// and the handler only writes it and ends the process, which ends the job.
char hung_line[256];
int hung_length = 0;

extern "C" void end_hung_audit(int) {
  if (write(STDERR_FILENO, hung_line, static_cast<std::size_t>(hung_length)) < 0) _exit(1);
  _exit(1);
}

void arm_time_limit(const Context& context, const ProcessGroup& group, int seconds) {
  hung_length = std::snprintf(hung_line, sizeof hung_line,
                              "FAIL rank %d (node rank %d of %d), count %" PRId64
                              ", fill mode %s: hung: still running after %d s; expected the "
                              "allocation, fill, sweeps and checks to end in seconds\n",
                              group.world_rank, group.node_rank, group.node_size, context.count,
                              context.mode->name.c_str(), seconds);
  std::signal(SIGALRM, end_hung_audit);
  alarm(static_cast<unsigned>(seconds));
}

// Reports the first index where `got` and `expected` differ; true if none.
bool check_same(Context* context, const char* what, const std::vector<std::int64_t>& got,
                const std::vector<std::int64_t>& expected) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (got[i] != expected[i]) {
      report(context, what, static_cast<std::int64_t>(i), got[i], std::to_string(expected[i]));
      return false;
    }
  }
  return true;
}

// The seed that node rank 0 forms at `clock`, as fill_generator_seed does.
std::uint32_t seed_at_clock(const ProcessGroup& group, std::int64_t clock) {
  return generator_seed(group.world_rank, group.world_size, group.processor_name_length, clock);
}

// The generator seed that reproduces `filled`: fixed, or node rank 0's seed for
// some second of its clock in [clock_before, clock_after]; -1 when none does.
std::int64_t find_generator_seed(const ProcessGroup& group, const RunConfig& config,
                                 const Options& options, std::int64_t clock_before,
                                 std::int64_t clock_after,
                                 const std::vector<std::int64_t>& filled) {
  if (options.fixed_seed) return options.seed;
  for (std::int64_t clock = clock_before; clock <= clock_after; ++clock) {
    if (generated(config, seed_at_clock(group, clock)) == filled)
      return seed_at_clock(group, clock);
  }
  return -1;
}

// Audits one sort of `count` items filled in `mode`; failures go to `audit`.
void audit_one(const ProcessGroup& group, std::int64_t count, const Mode& mode,
               const Options& options, AuditReport* audit) {
  Context context{audit, count, &mode, -1};
  RunConfig config{count, mode.seed, mode.row->fill};
  const bool seeder = group.node_rank == 0;
  arm_time_limit(context, group, options.time_limit);

  // Allocation and the real fill step, every process writing its range; the
  // clock around it bounds the second at which node rank 0 formed the seed.
  SharedItems items = allocate_items(group, config);
  std::int64_t clock_before = static_cast<std::int64_t>(std::time(nullptr));
  publish_items(&items, config, group);
  std::int64_t clock_after = static_cast<std::int64_t>(std::time(nullptr));
  query_items_base(&items);
  check_window(&context, items, group);

  // Replay: node rank 0 alone writes the fixed seed's items over the fill, handed
  // over by the barrier; the snapshot below reads them.
  if (options.fixed_seed) {
    if (seeder) {
      platform::win_sync_around_nocheck(
          items.window, [&] { write_test_items(items.base, count, config, options.seed); });
    }
    platform::barrier(group.node_comm);
  }

  // The fill: for a mode that reads the generator, node rank 0 finds its
  // seed; every process compares what it sees with the mode's items.
  std::vector<std::int64_t> filled = snapshot(items);
  if (!mode.reads_generator) {
    check_same(&context, "the fill is not the mode's items", filled, generated(config, 0));
  } else {
    std::int64_t seed = -1;
    if (seeder) {
      seed = find_generator_seed(group, config, options, clock_before, clock_after, filled);
    }
    context.generator_seed = platform::broadcast_int64(seed, 0, group.node_comm);
    if (context.generator_seed >= 0) {
      check_same(&context, "the fill seen is not the mode's items for the group's generator seed",
                 filled, generated(config, static_cast<std::uint32_t>(context.generator_seed)));
    } else if (seeder) {
      // Shown against the seed of the clock before the fill, the first candidate.
      const std::string candidates =
          "the fill is the mode's items for no generator seed that node rank 0 forms from its "
          "clock's seconds " +
          std::to_string(clock_before) + " to " + std::to_string(clock_after) +
          "; against the first, generator seed " +
          std::to_string(seed_at_clock(group, clock_before)) + ",";
      check_same(&context, candidates.c_str(), filled,
                 generated(config, seed_at_clock(group, clock_before)));
    }
  }
  // No pass may start before every process holds its copy of the fill.
  platform::barrier(group.node_comm);

  // The sort itself, then its result.
  std::int64_t sweeps = run_sweeps(&items, group);
  std::vector<std::int64_t> result = snapshot(items);

  for (std::int64_t i = 1; i < count; ++i) {
    if (result[i] < result[i - 1]) {
      report(&context, "the sorted items descend", i, result[i],
             "at least " + std::to_string(result[i - 1]) + ", the item before it");
      break;
    }
  }
  std::vector<std::int64_t> expected = filled;
  std::sort(expected.begin(), expected.end());
  check_same(&context, "the sorted items are not the fill's, sorted", result, expected);
  std::int64_t bound = sweep_bound(count, group.node_size);
  if (sweeps < 1 || sweeps > bound) {
    report_count(&context, "sweeps", sweeps, "1 to " + std::to_string(bound) + ", the bound");
  }
  // Every process of the group reaches the same verdicts, so the same count.
  std::int64_t fewest =
      platform::allreduce_int64(sweeps, platform::Reduction::min, group.node_comm);
  std::int64_t most = platform::allreduce_int64(sweeps, platform::Reduction::max, group.node_comm);
  if (fewest != most) {
    report_count(&context, "sweeps", sweeps,
                 std::to_string(most) + ", as many as the group's others made (fewest " +
                     std::to_string(fewest) + ")");
  }

  platform::win_free(&items.window);
  alarm(0);
}

}  // namespace

int main(int argc, char** argv) {
  platform::init(&argc, &argv);
  ProcessGroup group = describe_process_group();
  if (!process_counts_allowed(group.world_size, group.node_size)) {
    std::fprintf(stderr, "sort_audit needs at least two processes in every node group\n");
    platform::abort_world(1);
    return 1;
  }
  Options options = parse_options(argc, argv);

  AuditReport audit{&group};
  int runs = 0;
  std::int64_t node_groups = platform::allreduce_int64(
      group.node_rank == 0 ? 1 : 0, platform::Reduction::sum, platform::world_comm());
  if (options.node_groups != 0 && node_groups != options.node_groups && group.world_rank == 0) {
    audit_fail(&audit, ": node groups: got %" PRId64 ", expected %" PRId64 "\n", node_groups,
               options.node_groups);
  }
  const std::vector<Mode> modes = audited_modes();
  for (std::int64_t count : options.counts) {
    for (const Mode& mode : modes) {
      audit_one(group, count, mode, options, &audit);
      ++runs;
    }
  }

  // One verdict over all ranks, as an MPI library's own tests give it.
  std::int64_t total =
      audit_verdict(audit, "sort_audit over %d processes in %" PRId64 " node groups: %d runs",
                    group.world_size, node_groups, runs);
  platform::comm_free(&group.node_comm);
  platform::finalize();
  return total == 0 ? 0 : 1;
}
