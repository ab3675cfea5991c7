#!/usr/bin/env bash
# Runs the kestrel program under MPICH with its clique emulation, which splits
# one machine into MPIR_CVAR_NUM_CLIQUES node groups, and checks the process
# count rule across node groups.
# Usage: clique_test.sh CASE PATH_TO_KESTREL [LAUNCHER LINE...] (see launcher.sh)
set -u
case_name=$1
program=$2
. "$(dirname "$0")/launcher.sh"
# shellcheck source=check_support.sh
. "$(dirname "$0")/check_support.sh"

enter_scratch_directory

# run NPROCS CLIQUES: runs the program, bounded; sets status.
run() {
  launch_command "$1" "$program"
  run_bounded out.txt err.txt env MPIR_CVAR_NUM_CLIQUES="$2" "${mpi_command[@]}"
}

# A valid file, so that only the count rule can stop the run (MPICH refuses
# the name anyway, with the open message, which must not show).
printf '%s\n' 'number_of_items=100;seed=10;randomize=1' >'e:\kestrel.cfg'

# expect_count_stop NPROCS CLIQUES BANNERS: status 1 and the count message.
# BANNERS "none": no banner may show, as every rank stops before its own.
# MPICH's launcher may drop the ranks' last lines of standard error when the
# abort tears the job down, so up to five runs may be needed to see the line;
# every run must end with status 1 and show neither a banner nor the open
# message.
expect_count_stop() {
  for _ in 1 2 3 4 5; do
    run "$1" "$2"
    [ "$status" -eq 1 ] || fail "exit status $status, expected 1"
    if [ "$3" = none ] && [ -s out.txt ]; then
      fail "standard output not empty: $(cat out.txt)"
    fi
    ! grep -q -F -- 'Unable to open configuration file' err.txt ||
      fail "standard error has the open message: $(cat err.txt)"
    grep -q -x -F -- "$count_message" err.txt && break
  done
  grep -q -x -F -- "$count_message" err.txt ||
    fail "no line '$count_message' on standard error in five runs; the last was:
$(cat err.txt)"
}

case $case_name in
  one_rank_per_group)
    # Two machines of one rank each, then three: no node rank 1 to lock.
    expect_count_stop 2 2 none
    expect_count_stop 3 3 none
    ;;
  one_group_of_one)
    # Groups of two and one: the lone rank stops the whole job. The other
    # group may print its banners before the abort reaches it.
    expect_count_stop 3 2 any
    ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
exit $failed
