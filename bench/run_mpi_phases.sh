#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Runs kestrel_mpi_phase_bench (the MPI library's own calls, timed alone)
# from several builds in turn, alternating their order from round to round,
# each under the launcher its build chose, the ranks pinned one to a CPU of
# those this script may use (bench/pin_rank.sh). Prints CSV after a header:
#   program,round,procs,count,init,split,allocate,touch,barrier,handover,finalize,seconds,load
# with seconds the launcher's whole run and load the one-minute load average.
#   bash bench/run_mpi_phases.sh build/bench/kestrel_mpi_phase_bench \
#     build-mpich/bench/kestrel_mpi_phase_bench > phases.csv
# Environment: COUNTS and PROCS_LIST (lists split at blanks; defaults 10^6
# 10^7 10^8 and 2 4 8 14), REPEATS (5), ROUNDS (barriers and locks per run,
# 200). A library setting to try goes in the environment (MPICH's MPIR_CVAR_*
# are ignored by Open MPI, Open MPI's OMPI_MCA_* by MPICH).
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/common.sh
. "$root/scripts/common.sh"

[ $# -gt 0 ] || { echo "usage: $0 PHASE_BENCH..." >&2; exit 2; }
programs_and_launchers "$@"
read -r -a counts <<<"${COUNTS-"1000000 10000000 100000000"}"
read -r -a procs_list <<<"${PROCS_LIST-"2 4 8 14"}"
repeats=${REPEATS:-5}
rounds=${ROUNDS:-200}
export_openmpi_environment
mapfile -t cpus < <(allowed_cpus)

echo "program,round,procs,count,init,split,allocate,touch,barrier,handover,finalize,seconds,load"
for count in "${counts[@]}"; do
  for procs in "${procs_list[@]}"; do
    window_fits_shm run_mpi_phases.sh "$count" "$procs" || continue
    pin=()
    [ "$procs" -le ${#cpus[@]} ] &&
      pin=(env "KESTREL_PIN_CPUS=$(IFS=,; echo "${cpus[*]:0:procs}")" "$root/bench/pin_rank.sh")
    for ((round = 1; round <= repeats; ++round)); do
      order=("${!programs[@]}")
      if ((round % 2 == 0)); then
        for ((i = 0; i < ${#programs[@]}; ++i)); do order[i]=$((${#programs[@]} - 1 - i)); done
      fi
      for i in "${order[@]}"; do
        read -r load _ </proc/loadavg
        start=$(date +%s.%N)
        line=$("${launchers[i]}" -n "$procs" --bind-to none "${pin[@]}" "${programs[i]}" \
          "$count" "$rounds" | tail -n 1) || { echo "${programs[i]} failed" >&2; exit 1; }
        end=$(date +%s.%N)
        echo "${programs[i]},$round,$line,$(awk -v s="$start" -v e="$end" \
          'BEGIN { printf "%.3f", e - s }'),$load"
      done
    done
  done
done
