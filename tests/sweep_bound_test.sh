#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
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
#                              waited for the whole world would hang); under
#                              Open MPI, whose launcher may fail on the abort
#                              itself, the ranks' end and the lines only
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
    # a bound of 2. Group 0 sorts and waits in MPI_Finalize for the others;
    # group 1's abort must end them.
    export KESTREL_TEST_NODE_GROUPS=2 KESTREL_TEST_INEXACT_GROUP=2:1
    case $mpi_library in
      mpich) stops_at_bound 4 20000 1 2 2 ;;
      *)
        # Open MPI's mpiexec, told of the abort while processes wait in
        # MPI_Finalize, does not always end well itself, after every rank
        # has ended: of 12 runs here 5 ended with 1, 3 with the launcher's
        # own SIGSEGV in PMIx_server_finalize (139), and in 4 it hung with its
        # ranks gone. So here the program's part is checked: both lines out,
        # every rank ended within seconds; and the launcher's status is 1 or
        # one of those two.
        detail='20000 items over 4 processes in two groups, one inexact'
        printf 'number_of_items=20000;seed=30000;randomize=1\n' >"$config"
        cp "$program" "$work/kestrel" || exit 2
        binary=$work/kestrel
        launch_command 4 "$binary"
        "${mpi_command[@]}" >out.txt 2>err.txt </dev/null &
        launcher=$!
        # The stop's lines and the ranks' end first (up to 30 s), then the
        # launcher's (3 s more).
        for ((tenth = 0; tenth < 300; tenth++)); do
          kill -0 "$launcher" 2>/dev/null || break
          [ "$(grep -c '^Not sorted' err.txt)" -ge 2 ] && [ -z "$(job_ranks)" ] && break
          sleep 0.1
        done
        left=$(job_ranks)
        [ -z "$left" ] || fail "ranks still running: $(paste -sd' ' <<<"$left"), expected none"
        for ((tenth = 0; tenth < 30; tenth++)); do
          kill -0 "$launcher" 2>/dev/null || break
          sleep 0.1
        done
        if kill -0 "$launcher" 2>/dev/null; then
          kill -KILL "$launcher"
          wait "$launcher"
          echo "$detail: mpiexec hung after its ranks ended, killed"
        else
          wait "$launcher"
          status=$?
          [[ " 1 139 " == *" $status "* ]] || fail "mpiexec exit status $status, expected 1 (or 139)"
          echo "$detail: mpiexec exit status $status"
        fi
        expect_err_lines 'Not sorted after sweep 2 of 2, the most a run needs...' 2
        ;;
    esac
    ;;
  *)
    fail "unknown case"
    ;;
esac

detail=
[ "$failed" -eq 0 ] && echo "PASS [$case_name]"
exit "$failed"
