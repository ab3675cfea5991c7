#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Runs the end-to-end benchmark under mpiexec for each path and count and
# prints its CSV lines (path,fill,count,procs,sweeps,seconds,
# seconds_per_sweep) after a header. For each count the repeats are the outer
# loop and the paths the inner one, so that the paths of one count are
# interleaved and drift on a shared machine hits them alike. Builds first
# when the program is missing.
#   bash bench/run_e2e.sh [FILL] > e2e.csv
# Environment: PROCS (4), REPEATS (5), CPUS (a taskset list, e.g. 0-3; none by
# default), and the counts and paths of three groups: COUNTS_SLOW and
# PATHS_SLOW (the full searches), COUNTS_FAST and PATHS_FAST (the blocked
# passes), COUNTS_LARGE and PATHS_LARGE (the value-bucket pass and what the
# program runs); an empty list leaves its group out. A count of 10^8 over 4
# processes asks for 4 x 4 x 8 x 10^8 bytes = 12.8 GB of /dev/shm (see
# docs/performance.md): a count whose window (PROCS^2 x 8 x count bytes) does
# not fit the free /dev/shm as Open MPI checks it is skipped, with a notice on
# standard error.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/common.sh
. "$root/scripts/common.sh"

fill=${1:-random}
procs=${PROCS:-4}
repeats=${REPEATS:-5}
# Each list is split at blanks.
read -r -a counts_slow <<<"${COUNTS_SLOW-"1000 3000 10000 30000 100000"}"
read -r -a counts_fast <<<"${COUNTS_FAST-"1000 3000 10000 30000 100000 300000 1000000 3000000 10000000"}"
read -r -a counts_large <<<"${COUNTS_LARGE-"1000 3000 10000 30000 100000 300000 1000000 3000000 10000000 30000000 100000000"}"
read -r -a paths_slow <<<"${PATHS_SLOW-"reference portable avx2"}"
read -r -a paths_fast <<<"${PATHS_FAST-"blocked_portable blocked_avx2"}"
read -r -a paths_large <<<"${PATHS_LARGE-"bucket fastest"}"

program="$root/build/bench/kestrel_sort_e2e"
build_if_missing "$program" kestrel_sort_e2e || exit 1
mpiexec=$(mpiexec_of build)
export_openmpi_environment
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")

# paths_for COUNT: sets `paths` to the paths of every group that lists COUNT.
paths_for() {
  local count=$1 c
  paths=()
  for c in "${counts_slow[@]}"; do [ "$c" = "$count" ] && paths+=("${paths_slow[@]}"); done
  for c in "${counts_fast[@]}"; do [ "$c" = "$count" ] && paths+=("${paths_fast[@]}"); done
  for c in "${counts_large[@]}"; do [ "$c" = "$count" ] && paths+=("${paths_large[@]}"); done
  return 0
}

echo "path,fill,count,procs,sweeps,seconds,seconds_per_sweep"
mapfile -t all_counts < <(printf '%s\n' "${counts_slow[@]}" "${counts_fast[@]}" \
  "${counts_large[@]}" | sort -n -u)
for count in "${all_counts[@]}"; do
  window_fits_shm run_e2e.sh "$count" "$procs" || continue
  paths_for "$count"
  for ((i = 0; i < repeats; ++i)); do
    for path in "${paths[@]}"; do
      "${pin[@]}" "$mpiexec" -n "$procs" "$program" "$count" "$fill" "$path" || exit 1
    done
  done
done
