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

# enter_scratch_directory: makes a directory `work` that is removed when the
# script exits, and works in it.
enter_scratch_directory() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cd "$work" || exit 2
}
