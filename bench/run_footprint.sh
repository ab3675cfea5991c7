#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# What a run of the program takes: for each count and process count of a grid,
# runs `mpiexec -n PROCS kestrel` (build/kestrel, as a user runs it) in a
# scratch directory and measures its wall time, the peak of /dev/shm in use
# and the peak resident memory of every rank. Prints one CSV line per run
# after a header:
#   count,procs,fill,seconds,window_mib,shm_mib,rss_rank0_mib,rss_other_mib
# window_mib is what the window asks for (PROCS^2 x 8 x count bytes),
# shm_mib the most /dev/shm in use beyond what was in use when the run
# started (everything on the machine counts, so other jobs' files enter it),
# rss_rank0_mib the peak resident memory (VmHWM) of world rank 0 (which forms
# the generator seed; every rank writes its own range of the items), and
# rss_other_mib the largest of the other ranks'. Resident memory includes the
# pages of the window a rank has touched: the items are counted once in
# /dev/shm and again in every rank that read them. The run is sampled every
# SAMPLE seconds; a peak between two samples can be missed for /dev/shm, not
# for the ranks (VmHWM keeps its peak). A cell whose window does not fit the
# free /dev/shm is skipped with a notice on standard error.
#   bash bench/run_footprint.sh > docs/footprint.csv
#   bash bench/run_footprint.sh --markdown docs/footprint.csv
# The second form prints the medians of a CSV of the first as the
# table in docs/shared-memory.md (What a run takes).
# Environment: COUNTS ("20000 1000000 10000000 30000000 100000000"),
# PROCS_LIST ("2 4 8"), FILL (a fill mode's name, as build/kestrel_fill_modes
# lists them; random), REPEATS (3),
# SAMPLE (0.005), PROGRAM (build/kestrel, built when missing).
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/common.sh
. "$root/scripts/common.sh"

# markdown CSV: one row per count and process count, medians of the repeats.
markdown() {
  awk -F, '
    function median(list, n, v, i, j, t) {
      n = split(list, v, " ")
      for (i = 2; i <= n; ++i)
        for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    function mib(x) {
      if (x < 1) return "< 1 MiB"
      return x >= 1024 ? sprintf("%.1f GiB", x / 1024) : sprintf("%.0f MiB", x)
    }
    # 20000 as 2 x 10^4, 1000000 as 10^6.
    function items(n, e) {
      for (e = 0; n >= 10 && n % 10 == 0; ++e) n /= 10
      if (e < 3) return n * 10 ^ e
      return (n == 1 ? "" : n " x ") "10^" e
    }
    function secs(x) { return x >= 10 ? sprintf("%.0f s", x) : sprintf("%.2f s", x) }
    NR == 1 { next }
    {
      key = $1 "," $2
      if (!(key in runs)) { order[++cells] = key; fill[key] = $3; window[key] = $5 }
      runs[key]++
      t[key] = t[key] " " $4; shm[key] = shm[key] " " $6
      r0[key] = r0[key] " " $7; ro[key] = ro[key] " " $8
    }
    END {
      print "| items | processes | time | window asked | /dev/shm used | resident, rank 0 | resident, other ranks (largest) | runs |"
      print "|---|---|---|---|---|---|---|---|"
      for (c = 1; c <= cells; ++c) {
        k = order[c]
        split(k, f, ",")
        printf "| %s | %s | %s | %s | %s | %s | %s | %d |\n", items(f[1]), f[2], secs(median(t[k])),
          mib(window[k]), mib(median(shm[k])), mib(median(r0[k])), mib(median(ro[k])), runs[k]
      }
    }' "$1"
}

if [ "${1:-}" = --markdown ]; then
  markdown "${2:?usage: run_footprint.sh --markdown FILE.csv}"
  exit
fi

read -r -a counts <<<"${COUNTS:-"20000 1000000 10000000 30000000 100000000"}"
read -r -a procs_list <<<"${PROCS_LIST:-"2 4 8"}"
fill=${FILL:-random}
repeats=${REPEATS:-3}
sample=${SAMPLE:-0.005}
randomize=$(fill_randomize "$fill") || exit 2
program=${PROGRAM:-$root/build/kestrel}
[ -n "${PROGRAM:-}" ] || build_if_missing "$program" kestrel || exit 1
program=$(realpath "$program")
mpiexec=$(mpiexec_of build)
export_openmpi_environment

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1

# A descriptor that never has data: reading it with a timeout sleeps without
# starting a process.
exec {sleeper}<> <(:)

shm_used_bytes() {
  df -P -B1 /dev/shm 2>/dev/null | awk 'NR == 2 { print $3 }'
}

# descendants PID: every process below PID (the ranks are children of Open
# MPI's launcher, grandchildren under MPICH's).
descendants() {
  local children child
  children=$(cat /proc/"$1"/task/*/children 2>/dev/null)
  read -r -a children <<<"$children"
  for child in "${children[@]}"; do
    echo "$child"
    descendants "$child"
  done
}

# rank_of PID: the world rank in the process's environment (Open MPI, MPICH).
rank_of() {
  tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null |
    sed -n 's/^\(OMPI_COMM_WORLD_RANK\|PMI_RANK\)=//p' | head -n 1
}

# measure PROCS: runs the program once with PROCS processes and sets seconds,
# shm_peak (bytes) and the array hwm (kB, indexed by world rank). The run's
# own subshell takes the times, so that sampling does not delay its end.
measure() {
  local procs=$1 base used pid rank key value run status start end
  local -A rank_pid=()
  hwm=()
  shm_peak=0
  base=$(shm_used_bytes)
  (
    start=$(date +%s%N)
    "$mpiexec" -n "$procs" "$program" >/dev/null 2>"$scratch/err" </dev/null
    status=$?
    echo "$status $start $(date +%s%N)" >"$scratch/run"
  ) &
  run=$!
  while kill -0 "$run" 2>/dev/null; do
    # Until every rank is known, look for them among the run's descendants.
    if [ ${#rank_pid[@]} -lt "$procs" ]; then
      for pid in $(descendants "$run"); do
        [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$program" ] || continue
        rank=$(rank_of "$pid")
        [ -n "$rank" ] && rank_pid[$rank]=$pid
      done
    fi
    for rank in "${!rank_pid[@]}"; do
      while read -r key value _; do
        [ "$key" = VmHWM: ] && hwm[rank]=$value
      done 2>/dev/null <"/proc/${rank_pid[$rank]}/status"
    done
    used=$(shm_used_bytes)
    [ -n "$used" ] && [ $((used - base)) -gt "$shm_peak" ] && shm_peak=$((used - base))
    read -r -t "$sample" -u "$sleeper" _
  done
  wait "$run"
  read -r status start end <"$scratch/run"
  if [ "$status" -ne 0 ]; then
    echo "run_footprint.sh: $count items over $procs processes ended with status $status:" >&2
    cat "$scratch/err" >&2
    return 1
  fi
  if [ ${#hwm[@]} -lt "$procs" ]; then
    echo "run_footprint.sh: saw ${#hwm[@]} of $procs ranks of $count items; try a smaller SAMPLE" >&2
    return 1
  fi
  seconds=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }')
}

echo "count,procs,fill,seconds,window_mib,shm_mib,rss_rank0_mib,rss_other_mib"
for count in "${counts[@]}"; do
  printf 'number_of_items=%s;seed=32768;randomize=%s\n' "$count" "$randomize" >'e:\kestrel.cfg'
  for procs in "${procs_list[@]}"; do
    window_fits_shm run_footprint.sh "$count" "$procs" || continue
    for ((i = 0; i < repeats; ++i)); do
      measure "$procs" || exit 1
      other=0
      for ((rank = 1; rank < procs; ++rank)); do
        [ "${hwm[rank]:-0}" -gt "$other" ] && other=${hwm[rank]}
      done
      awk -v c="$count" -v p="$procs" -v f="$fill" -v s="$seconds" -v shm="$shm_peak" \
        -v r0="${hwm[0]:-0}" -v ro="$other" 'BEGIN {
          printf "%s,%s,%s,%s,%.1f,%.1f,%.1f,%.1f\n", c, p, f, s, p * p * 8 * c / 1048576,
            shm / 1048576, r0 / 1024, ro / 1024 }'
    done
  done
done
