#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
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

# A valid file, so that only the count rule can stop the run: the open
# message must not show.
printf '%s\n' 'number_of_items=100;seed=10;randomize=1' >'e:\kestrel.cfg'

# expect_count_stop NPROCS CLIQUES BANNERS: status 1 and the count message.
# BANNERS "none": no banner may show, as every rank stops before its own.
expect_count_stop() {
  run "$1" "$2"
  expect_status 1
  if [ "$3" = none ] && [ -s out.txt ]; then
    fail "standard output not empty: $(cat out.txt)"
  fi
  expect_no_err_line "$open_message"
  expect_err_line "$count_message"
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
