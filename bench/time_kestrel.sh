#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Times the program itself, as a user runs it, end to end (launcher, MPI
# start-up, fill, sweeps, finalize): writes the configuration file into a
# scratch directory and runs `mpiexec -n PROCS kestrel` there. Prints one CSV
# line per run after a header: program,fill,count,procs,seconds.
#   bash bench/time_kestrel.sh COUNT FILL [PROGRAM ...]
# FILL is a fill mode's name (build/kestrel_fill_modes lists them: random,
# descending); any other name is refused.
# PROGRAM defaults to build/kestrel; with several, the runs of the programs
# are interleaved. Environment: PROCS (4), REPEATS (5), CPUS (taskset list).
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/common.sh
. "$root/scripts/common.sh"

count=${1:?COUNT}
fill=${2:?a fill mode: random, descending, ...}
shift 2
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=("$root/build/kestrel")
procs=${PROCS:-4}
repeats=${REPEATS:-5}
randomize=$(fill_randomize "$fill") || exit 2
mpiexec=$(mpiexec_of build)
export_openmpi_environment
pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf 'number_of_items=%s;seed=32768;randomize=%s\n' "$count" "$randomize" >"$scratch/e:\\kestrel.cfg"
cd "$scratch" || exit 1
echo "program,fill,count,procs,seconds"
for ((i = 0; i < repeats; ++i)); do
  for program in "${programs[@]}"; do
    program=$(realpath "$program")
    start=$(date +%s.%N)
    "${pin[@]}" "$mpiexec" -n "$procs" "$program" >/dev/null || exit 1
    end=$(date +%s.%N)
    echo "$program,$fill,$count,$procs,$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')"
  done
done
