#!/usr/bin/env bash
# Runs the end-to-end benchmark under mpiexec for each path and count, a few
# times each, and prints its CSV lines (path,fill,count,procs,sweeps,seconds,
# seconds_per_sweep) after a header. Builds first when the program is missing.
#   bash bench/run_e2e.sh [FILL] > e2e.csv
# Environment: PROCS (4), REPEATS (5), COUNTS_SLOW and COUNTS_FAST (the
# counts for the full-search and the blocked paths), PATHS_SLOW, PATHS_FAST.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/common.sh
. "$root/scripts/common.sh"

fill=${1:-random}
procs=${PROCS:-4}
repeats=${REPEATS:-5}
counts_slow=${COUNTS_SLOW:-"1000 3000 10000 30000 100000"}
counts_fast=${COUNTS_FAST:-"1000 3000 10000 30000 100000 300000 1000000"}
paths_slow=${PATHS_SLOW-"reference portable avx2"}
paths_fast=${PATHS_FAST-"blocked_portable blocked_avx2"}

program="$root/build/bench/kestrel_sort_e2e"
if [ ! -x "$program" ]; then
  # shellcheck disable=SC2046
  configure_build build $(openmpi_cmake_args) && cmake --build "$root/build" --target kestrel_sort_e2e >/dev/null || exit 1
fi
mpiexec=$(mpiexec_of build)
export_openmpi_environment

run() {  # run PATH COUNT
  local i
  for ((i = 0; i < repeats; ++i)); do
    "$mpiexec" -n "$procs" "$program" "$2" "$fill" "$1" || exit 1
  done
}

echo "path,fill,count,procs,sweeps,seconds,seconds_per_sweep"
for path in $paths_slow; do
  for count in $counts_slow; do run "$path" "$count"; done
done
for path in $paths_fast; do
  for count in $counts_fast; do run "$path" "$count"; done
done
