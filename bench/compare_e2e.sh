#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Times several builds of the program against each other, end to end, over a
# grid of counts, fill modes and process counts: for each cell whose window
# fits the free /dev/shm, REPEATS rounds, each running every PROGRAM once,
# in turn and in alternating order (forwards in odd rounds, backwards in
# even ones), so that drift on a shared machine and whatever a run leaves to
# the next hit them alike. Each PROGRAM runs under the launcher its build
# chose (MPIEXEC_EXECUTABLE in the CMakeCache.txt of its directory or the
# one above, else the one of build/), so that builds against different MPI
# libraries can be compared. The ranks keep to the CPUs this script may run
# on (`taskset -c 4-7 bash bench/compare_e2e.sh ...`): with BIND=core each
# rank is pinned to one of them (bench/pin_rank.sh, the launcher told not to
# bind), as long as there are enough; otherwise they share them all. Each
# run records its trace, from which bench/trace_phases.py takes the sweeps'
# own time (first lock wait to last check: below 10^6 items the launcher and
# MPI's start-up dominate the wall time) and the phases. Prints CSV after a
# header:
#   program,fill,count,procs,round,seconds,sweeps,sweeps_seconds,<phases>,load
# with load the machine's one-minute load average before the run.
#   bash bench/compare_e2e.sh PROGRAM... > grid.csv
#   python3 bench/compare_summary.py grid.csv
# Environment: COUNTS, PROCS_LIST and FILLS (lists split at blanks; defaults
# 10^3 to 10^8, 2 to 14 processes, every fill mode of the table, as
# build/kestrel_fill_modes lists them: random and descending; a name it does
# not hold is refused), REPEATS (5), BIND
# (core or none; default core).
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/common.sh
. "$root/scripts/common.sh"

[ $# -gt 0 ] || { echo "usage: $0 PROGRAM..." >&2; exit 2; }
programs_and_launchers "$@"
read -r -a counts <<<"${COUNTS-"1000 10000 100000 1000000 10000000 100000000"}"
read -r -a procs_list <<<"${PROCS_LIST-"2 3 4 5 6 7 8 9 10 11 12 13 14"}"
read -r -a fills <<<"${FILLS-"$(fill_mode_names | tr '\n' ' ')"}"
declare -A randomize_of
for fill in "${fills[@]}"; do
  randomize_of[$fill]=$(fill_randomize "$fill") || exit 2
done
repeats=${REPEATS:-5}
bind=${BIND:-core}
case $bind in core | none) ;; *) echo "BIND must be core or none" >&2; exit 2 ;; esac
export_openmpi_environment
python=$(command -v /usr/bin/python3 || command -v python3) || { echo "needs python3" >&2; exit 2; }

# The CPUs this script may use, as the user set them.
mapfile -t cpus < <(allowed_cpus)
echo "compare_e2e.sh: ranks on CPUs ${cpus[*]} (BIND=$bind)" >&2

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1

echo "program,fill,count,procs,round,seconds,$("$python" "$root/bench/trace_phases.py" --header),load"
for fill in "${fills[@]}"; do
  randomize=${randomize_of[$fill]}
  for count in "${counts[@]}"; do
    printf 'number_of_items=%s;seed=32768;randomize=%s\n' "$count" "$randomize" >'e:\kestrel.cfg'
    for procs in "${procs_list[@]}"; do
      window_fits_shm compare_e2e.sh "$count" "$procs" || continue
      pin=()
      if [ "$bind" = core ] && [ "$procs" -le ${#cpus[@]} ]; then
        pin=(env "KESTREL_PIN_CPUS=$(IFS=,; echo "${cpus[*]:0:procs}")" "$root/bench/pin_rank.sh")
      elif [ "$bind" = core ]; then
        echo "compare_e2e.sh: $procs processes share ${#cpus[@]} CPUs" >&2
      fi
      for ((round = 1; round <= repeats; ++round)); do
        order=("${!programs[@]}")
        if ((round % 2 == 0)); then
          for ((i = 0; i < ${#programs[@]}; ++i)); do order[i]=$((${#programs[@]} - 1 - i)); done
        fi
        for i in "${order[@]}"; do
          program=${programs[i]}
          rm -rf trace && mkdir trace
          read -r load _ </proc/loadavg
          start=$(date +%s.%N)
          KESTREL_TRACE=$scratch/trace "${launchers[i]}" -n "$procs" --bind-to none \
            "${pin[@]}" "$program" >/dev/null ||
            { echo "$program failed on $count $fill items, $procs processes" >&2; exit 1; }
          end=$(date +%s.%N)
          seconds=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
          echo "$program,$fill,$count,$procs,$round,$seconds,$("$python" \
            "$root/bench/trace_phases.py" trace "$seconds"),$load"
        done
      done
    done
  done
done
