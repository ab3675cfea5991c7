# SPDX-License-Identifier: BSD-3-Clause
# shellcheck shell=bash
# Sourced by the test scripts that run the program: its messages as standard
# error shows them, the failure report, and a scratch working directory.
# The script sets case_name before it sources this file.

# The program's own lines of standard error.
# shellcheck disable=SC2034 # each script uses the ones it checks
{
  count_message='Incorrect number of processes...'
  open_message='Unable to open configuration file e:\kestrel.cfg ...'
  values_message='Incorrect values of input parameters...'
  memory_message='Not enough shared memory for the items...'
}

# fail TEXT...: reports a failed check of the case (and of `detail`, which
# variant of the case is running, when set) and marks the script failed.
failed=0
detail=
fail() {
  # shellcheck disable=SC2154 # set by the sourcing script
  echo "FAIL [$case_name${detail:+: $detail}]: $*" >&2
  failed=1
}

# The checks of a run's outcome: its exit status in `status`, its standard
# error in the file `err_file` (err.txt in the working directory unless the
# script sets another).
err_file=err.txt

# expect_status N: the exit status is N.
expect_status() {
  # shellcheck disable=SC2154 # set by the sourcing script's run
  [ "$status" -eq "$1" ] || fail "exit status $status, expected $1; standard error was:
$(cat "$err_file")"
}

# expect_err_line TEXT [COUNT_MIN]: TEXT is a whole line of standard error,
# present at least COUNT_MIN times (default 1).
expect_err_line() {
  local n
  n=$(grep -c -x -F -- "$1" "$err_file")
  [ "$n" -ge "${2:-1}" ] || fail "standard error has $n lines '$1', expected at least ${2:-1}; it was:
$(cat "$err_file")"
}

# expect_err_lines TEXT N: exactly N lines of standard error are TEXT.
expect_err_lines() {
  local n
  n=$(grep -c -x -F -- "$1" "$err_file")
  [ "$n" -eq "$2" ] || fail "standard error has $n lines '$1', expected $2; it was:
$(cat "$err_file")"
}

# expect_no_err_line TEXT: no line of standard error is TEXT.
expect_no_err_line() {
  ! grep -q -x -F -- "$1" "$err_file" || fail "standard error has the line '$1'"
}

# Seconds one run of the program under mpiexec may take before it counts as
# hung. Each run here ends in a few seconds at most, under the sanitizers on
# two cores as well; a run that waits for ever (a collective that some
# process never reaches) then fails in seconds, not at CTest's time limit.
run_limit=30

# run_bounded OUT ERR COMMAND...: runs COMMAND with standard output to OUT,
# standard error to ERR and no input, for at most run_limit seconds; sets
# status. A run still going at the limit is killed and ends the case at once
# as hung: the runs after it would most likely hang as well.
run_bounded() {
  local out=$1 err=$2
  shift 2
  timeout -k 5 "$run_limit" "$@" >"$out" 2>"$err" </dev/null
  status=$?
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    fail "hung: still running after $run_limit s, killed; expected it to end in seconds: $*"
    exit 1
  fi
}

# job_ranks: the pids of live processes running `binary`, the script's own
# copy of the program, whose path tells its job's ranks from those of any
# other test running at the same time. One find, not a readlink per process:
# on a loaded machine (load 60 on 15 cores) a shell loop over /proc took
# 1.8 s, longer than what is left of a sort once its fill is seen.
job_ranks() {
  # shellcheck disable=SC2154 # set by the sourcing script
  find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$binary" 2>/dev/null | cut -d/ -f3
  return 0
}

# enter_scratch_directory: makes a directory `work` that is removed when the
# script exits, and works in it.
enter_scratch_directory() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cd "$work" || exit 2
}
