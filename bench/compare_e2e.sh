#!/usr/bin/env bash
# Times several builds of the program against each other, end to end, over a
# grid of counts, fill modes and process counts: for each cell whose window
# fits the free /dev/shm, REPEATS rounds, each running every PROGRAM once in
# turn (interleaved, so that drift on a shared machine hits them alike),
# processes bound to cores. Each run records its trace, from which the sweeps'
# own time is taken: from the first lock wait of any rank to the last check of
# any rank (below 10^6 items the launcher and MPI's start-up dominate the wall
# time). Prints CSV after a header:
#   program,fill,count,procs,round,seconds,sweeps,sweeps_seconds
#   bash bench/compare_e2e.sh PROGRAM... > grid.csv
#   python3 bench/compare_summary.py grid.csv
# Environment: COUNTS, PROCS_LIST and FILLS (lists split at blanks; defaults
# 10^3 to 10^8, 2 to 14 processes, random and descending), REPEATS (5), BIND
# (mpiexec's --bind-to, default core; none when the processes outnumber the
# cores).
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/common.sh
. "$root/scripts/common.sh"

[ $# -gt 0 ] || { echo "usage: $0 PROGRAM..." >&2; exit 2; }
programs=()
for program in "$@"; do programs+=("$(realpath "$program")"); done
read -r -a counts <<<"${COUNTS-"1000 10000 100000 1000000 10000000 100000000"}"
read -r -a procs_list <<<"${PROCS_LIST-"2 3 4 5 6 7 8 9 10 11 12 13 14"}"
read -r -a fills <<<"${FILLS-"random descending"}"
repeats=${REPEATS:-5}
bind=${BIND:-core}
mpiexec=$(mpiexec_of build)
export_openmpi_environment
python=$(command -v /usr/bin/python3 || command -v python3) || { echo "needs python3" >&2; exit 2; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1

# sweeps_of DIR: "SWEEPS SECONDS" from the trace files in DIR.
sweeps_of() {
  "$python" - "$1" <<'EOF'
import glob, json, sys
first, last, sweeps = None, None, 0
for path in glob.glob(sys.argv[1] + "/kestrel-trace-*.json"):
    trace = json.load(open(path))
    sweeps = max(sweeps, trace["otherData"]["sweeps"])
    for e in trace["traceEvents"]:
        if e.get("name") == "lock wait" and (first is None or e["ts"] < first):
            first = e["ts"]
        if e.get("name") == "check" and (last is None or e["ts"] + e["dur"] > last):
            last = e["ts"] + e["dur"]
print(sweeps, "%.6f" % ((last - first) / 1e6) if first is not None else "nan")
EOF
}

echo "program,fill,count,procs,round,seconds,sweeps,sweeps_seconds"
for fill in "${fills[@]}"; do
  randomize=1
  [ "$fill" = descending ] && randomize=0
  for count in "${counts[@]}"; do
    printf 'number_of_items=%s;seed=32768;randomize=%s\n' "$count" "$randomize" >'e:\kestrel.cfg'
    for procs in "${procs_list[@]}"; do
      window_fits_shm compare_e2e.sh "$count" "$procs" || continue
      for ((round = 1; round <= repeats; ++round)); do
        for program in "${programs[@]}"; do
          rm -rf trace && mkdir trace
          start=$(date +%s.%N)
          KESTREL_TRACE=$scratch/trace "$mpiexec" -n "$procs" --bind-to "$bind" "$program" \
            >/dev/null || { echo "$program failed on $count $fill items, $procs processes" >&2; exit 1; }
          end=$(date +%s.%N)
          read -r sweeps sweeps_seconds < <(sweeps_of trace)
          echo "$program,$fill,$count,$procs,$round,$(awk -v s="$start" -v e="$end" \
            'BEGIN { printf "%.3f", e - s }'),$sweeps,$sweeps_seconds"
        done
      done
    done
  done
done
