#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The whole sort under mpiexec with the trace off and on, runs interleaved,
# and optionally a second build of kestrel_sort_e2e (BASELINE, for example
# one built from a commit before the trace hooks) as a third variant. Prints
# CSV lines "variant,path,fill,count,procs,sweeps,seconds,seconds_per_sweep".
#   bash bench/run_trace_e2e.sh [FILL] > trace_e2e.csv
# Environment: PROCS (4), REPEATS (15), COUNTS ("3000 30000 1000000"),
# BASELINE (a kestrel_sort_e2e program; none by default).
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/common.sh
. "$root/scripts/common.sh"

fill=${1:-random}
procs=${PROCS:-4}
repeats=${REPEATS:-15}
counts=${COUNTS:-"3000 30000 1000000"}
baseline=${BASELINE:-}

program="$root/build/bench/kestrel_sort_e2e"
build_if_missing "$program" kestrel_sort_e2e || exit 1
mpiexec=$(mpiexec_of build)
export_openmpi_environment
trace_dir=$(mktemp -d)
trap 'rm -rf "$trace_dir"' EXIT

echo "variant,path,fill,count,procs,sweeps,seconds,seconds_per_sweep"
for count in $counts; do
  for ((i = 0; i < repeats; ++i)); do
    line=$(env -u KESTREL_TRACE "$mpiexec" -n "$procs" "$program" "$count" "$fill") || exit 1
    echo "off,$line"
    line=$(KESTREL_TRACE=$trace_dir "$mpiexec" -n "$procs" "$program" "$count" "$fill") || exit 1
    echo "on,$line"
    if [ -n "$baseline" ]; then
      line=$(env -u KESTREL_TRACE "$mpiexec" -n "$procs" "$baseline" "$count" "$fill") || exit 1
      echo "baseline,$line"
    fi
  done
done
