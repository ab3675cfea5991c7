// SPDX-License-Identifier: BSD-3-Clause
#include "audit_report.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "platform/mpi_testing.h"

namespace kestrel {

// Failures are counted locally, without communication, and combined once at the end; both
// functions dereference the report's group, null by default, so it must be set first.
void audit_fail(AuditReport* report, const char* format, ...) {
  std::fprintf(stderr, "FAIL rank %d (node rank %d of %d)", report->group->world_rank,
               report->group->node_rank, report->group->node_size);
  va_list rest;
  va_start(rest, format);
  std::vfprintf(stderr, format, rest);
  va_end(rest);
  ++report->failures;
}

std::int64_t audit_verdict(const AuditReport& report, const char* format, ...) {
  // Outside the rank test because every process must join the reduction, or the others would wait
  // in it.
  std::int64_t total =
      platform::allreduce_int64(report.failures, platform::Reduction::sum, platform::world_comm());
  if (report.group->world_rank == 0) {
    va_list summary;
    va_start(summary, format);
    std::vprintf(format, summary);
    va_end(summary);
    std::printf(", %" PRId64 " failed checks over all ranks\n", total);
  }
  // The same total on every rank: with failures 0, 2 and 1, all three return 3.
  return total;
}

}  // namespace kestrel
