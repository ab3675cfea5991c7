#!/usr/bin/env bash
# Runs a test build of kestrel whose passes are inexact and checks that each
# run stops at its sweep bound, with the program's line from every process
# and status 1, in seconds, instead of sweeping on for ever.
# Usage: sweep_bound_test.sh CASE PATH_TO_KESTREL [LAUNCHER LINE...] (see launcher.sh)
#   PATH_TO_KESTREL is kestrel_inexact_pass (tests/fault_hook_inexact.cc): at
#   the end of every pass the array's first and last items are swapped.
#   more_items_than_processes  20000 items over 2, 3 and 4 processes, both
#                              fills: the bound is the process count
#   few_items                  no more items than processes: count - 1
#                              sweeps, and never fewer than one
#   one_group_of_two           4 processes in two node groups (the
#                              interposer's split), only group 1's passes
#                              inexact: group 0 sorts and finalizes, group 1
#                              stops by itself at its bound (a stop that
#                              waited for the whole world would hang)
set -u
case_name=$1
program=$2
# shellcheck source=launcher.sh
. "$(dirname "$0")/launcher.sh"
# shellcheck source=check_support.sh
. "$(dirname "$0")/check_support.sh"

enter_scratch_directory
config='e:\kestrel.cfg'

# stops_at_bound PROCS COUNT RANDOMIZE BOUND [LINES]: the run stops after
# BOUND sweeps, LINES processes (default: every one) saying so, with the
# banners out and status 1.
stops_at_bound() {
  local procs=$1 count=$2 randomize=$3 bound=$4 lines=${5:-$1} start line n banners
  detail="$count items over $procs processes, randomize=$randomize"
  printf 'number_of_items=%s;seed=30000;randomize=%s\n' "$count" "$randomize" >"$config"
  launch_command "$procs" "$program"
  start=$(date +%s%N)
  run_bounded out.txt err.txt "${mpi_command[@]}"
  seconds=$(awk -v ns=$(($(date +%s%N) - start)) 'BEGIN { printf "%.1f", ns / 1e9 }')
  expect_status 1
  line="Not sorted after sweep $bound of $bound, the most a run needs..."
  expect_err_lines "$line" "$lines"
  n=$(grep -c '^Not sorted after' err.txt)
  [ "$n" -eq "$lines" ] || fail "$n lines 'Not sorted after ...', expected $lines, all '$line'; standard error was:
$(cat err.txt)"
  banners=$(grep -c -E '^\[[^@]+@mpiexec\] Process [0-9]+ of '"$procs"'$' out.txt)
  [ "$banners" -eq "$procs" ] || fail "$banners banners, expected $procs; standard output was:
$(cat out.txt)"
  echo "$detail: stopped at sweep $bound, status $status, in $seconds s"
}

case $case_name in
  more_items_than_processes)
    for procs in 2 3 4; do
      stops_at_bound "$procs" 20000 1 "$procs"
    done
    stops_at_bound 4 20000 0 4
    ;;
  few_items)
    stops_at_bound 4 4 0 3
    stops_at_bound 4 3 0 2
    stops_at_bound 3 2 0 1
    stops_at_bound 2 2 0 1
    ;;
  one_group_of_two)
    # World ranks 0 and 2 form group 0, 1 and 3 group 1: two processes each,
    # a bound of 2.
    export KESTREL_TEST_NODE_GROUPS=2 KESTREL_TEST_INEXACT_GROUP=2:1
    stops_at_bound 4 20000 1 2 2
    ;;
  *)
    fail "unknown case"
    ;;
esac

detail=
[ "$failed" -eq 0 ] && echo "PASS [$case_name]"
exit "$failed"
