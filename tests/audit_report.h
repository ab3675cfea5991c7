// SPDX-License-Identifier: BSD-3-Clause
// The failure lines and the one verdict of the MPI test programs, as MPICH's
// RMA tests give them: every failed check prints a line naming the rank, the
// check, where, what it got and what it expected; the failures are summed
// over all ranks and world rank 0 prints one verdict.
#pragma once

#include <cstdint>

#include "run/process_group.h"

namespace kestrel {

/// One process's failed checks.
struct AuditReport {
  const ProcessGroup* group = nullptr;
  std::int64_t failures = 0;
};

/// Writes "FAIL rank <r> (node rank <n> of <size>)" followed by the
/// printf-formatted rest of the line (its line feed included) to standard
/// error, and counts one failure.
[[gnu::format(printf, 2, 3)]] void audit_fail(AuditReport* report, const char* format, ...);

/// Sums every process's failures over MPI_COMM_WORLD (collective); world rank
/// 0 then prints the printf-formatted summary followed by ", <total> failed
/// checks over all ranks" on standard output. Returns the total.
[[gnu::format(printf, 2, 3)]] std::int64_t audit_verdict(const AuditReport& report,
                                                         const char* format, ...);

}  // namespace kestrel
