#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Ends a kestrel sort from outside and checks that the whole job goes down in
# bounded time, with a non-zero status and no rank left running.
# Usage: fault_test.sh CASE PATH_TO_KESTREL [LAUNCHER LINE...] (see launcher.sh)
#   PATH_TO_KESTREL is a test build with the interposer in front of the MPI
#   library (kestrel_interposed), which KESTREL_TEST_HOLD_PASS makes hold a pass.
#   kill_rank:          SIGKILL to one rank in the middle of the sort
#   interrupt_launcher: SIGINT to mpiexec in the middle of the sort
# As root the job runs in a private mount namespace with a tmpfs of its own
# on /dev/shm, and what the library leaves there after the fault is checked
# too (and goes with the namespace instead of staying in the machine's).
set -u
case_name=$1
program=$2
if [ "$(id -u)" -eq 0 ] && [ -z "${KESTREL_PRIVATE_SHM:-}" ] && unshare --mount true 2>/dev/null; then
  KESTREL_PRIVATE_SHM=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
private_shm=
# Room for the window as Open MPI checks it (only the items are written).
if [ -n "${KESTREL_PRIVATE_SHM:-}" ] && mount -t tmpfs -o size=8g,mode=1777 kestrel-shm /dev/shm; then
  private_shm=1
fi
# shellcheck source=launcher.sh
. "$(dirname "$0")/launcher.sh"
# shellcheck source=check_support.sh
. "$(dirname "$0")/check_support.sh"

procs=3
# Seconds from the fault to the launcher's end; both libraries need one to three.
teardown_limit=15
launcher=

work=$(mktemp -d)
# A private copy of the program: its path tells this job's ranks from those
# of any other test running at the same time.
cp "$program" "$work/kestrel" || exit 2
binary=$work/kestrel

# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
  local pids
  [ -n "$launcher" ] && kill -KILL -- "-$launcher" 2>/dev/null
  pids=$(job_ranks)
  # shellcheck disable=SC2086 # one argument per pid
  [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cd "$work" || exit 2
# Random items; the job's window is 3 * 3 * 8 MB.
printf 'number_of_items=1000000;seed=30000;randomize=1\n' >'e:\kestrel.cfg'

# The fault comes at a point of the run, not after a time: world rank 0
# holds the exclusive lock of its first pass and waits there (the test
# build's KESTREL_TEST_HOLD_PASS), once it has made the file holding-pass. No
# rank can then finish its sweep, so the sort is under way when the fault
# strikes, however slow or loaded the machine.
mkdir hold

# Job control gives the launcher its own process group and leaves SIGINT to
# it, which a background job of a script would otherwise ignore.
set -m
launch_command "$procs" "$binary"
KESTREL_TEST_HOLD_PASS=$work/hold "${mpi_command[@]}" >out.txt 2>err.txt </dev/null &
launcher=$!
set +m

for ((tenth = 0; tenth < 600; tenth++)); do
  [ -e hold/holding-pass ] && break
  kill -0 "$launcher" 2>/dev/null || break
  sleep 0.1
done
if [ ! -e hold/holding-pass ]; then
  fail "world rank 0 did not reach its first pass within 60 s; standard error was:
$(cat err.txt)"
  exit 1
fi
ranks=$(job_ranks | wc -l)
if [ "$ranks" -ne "$procs" ]; then
  fail "$ranks ranks alive of $procs while world rank 0 holds its pass, expected all"
  exit 1
fi

case $case_name in
  kill_rank)
    victim=$(job_ranks | tail -n 1)
    kill -KILL "$victim"
    ;;
  interrupt_launcher)
    kill -INT "$launcher"
    ;;
  *)
    fail "unknown case"
    exit 1
    ;;
esac

start=$SECONDS
while kill -0 "$launcher" 2>/dev/null && ((SECONDS - start <= teardown_limit)); do
  sleep 0.1
done
if kill -0 "$launcher" 2>/dev/null; then
  fail "mpiexec still running $teardown_limit s after the fault, expected it to have ended"
  exit 1
fi
wait "$launcher"
status=$?
launcher_group=$launcher
launcher=
# The launcher's status differs between the libraries. Open MPI's mpiexec
# gives 128 + 9 for the killed rank and 1 once interrupted. MPICH's gives the
# signal's number, 9, for the killed rank, and 2 once interrupted, or 0: its
# mpiexec ends with status 0 after SIGINT in about one run of four (4 of 12
# measured, with `mpiexec.mpich -n 3 sleep 20` as with the program).
case $mpi_library:$case_name in
  openmpi:kill_rank) expected='137' ;;
  openmpi:interrupt_launcher) expected='1' ;;
  mpich:kill_rank) expected='9' ;;
  mpich:interrupt_launcher) expected='2 0' ;;
  *) expected='(unknown library)' ;;
esac
[[ " $expected " == *" $status "* ]] ||
  fail "exit status $status, expected ${expected// / or } from $mpi_library's launcher"

# The launcher reaps its ranks before it exits; allow a moment for the kernel.
for ((tenth = 0; tenth < 20; tenth++)); do
  left=$(job_ranks)
  [ -z "$left" ] && break
  sleep 0.1
done
[ -z "$left" ] || fail "ranks still running after mpiexec ended: $(paste -sd' ' <<<"$left"), expected none"
group_left=$(pgrep -g "$launcher_group")
[ -z "$group_left" ] || fail "processes left in the launcher's group: $(paste -sd' ' <<<"$group_left"), expected none"
# Open MPI leaves nothing in /dev/shm but the user's own directory for its
# files, empty (the program makes it and keeps it). MPICH may leave its
# window's backing file, mpich_shar_tmp* (the items' pages stay in /dev/shm until it is
# removed): 6 of 8 jobs did, a rank killed or the launcher interrupted at
# 0.3 to 2.5 s into a sort of 64000000 items. Nothing else may stay.
if [ -n "$private_shm" ]; then
  left=
  for name in /dev/shm/* /dev/shm/.*; do
    case $mpi_library:${name#/dev/shm/} in
      *:. | *:.. | *:'*' | *:'.*' | mpich:mpich_shar_tmp*) ;;
      openmpi:kestrel-"$(id -u)")
        [ -z "$(ls -A "$name")" ] || left+="$(cd "$name" && printf '%s ' *) "
        ;;
      *) left+="${name#/dev/shm/} " ;;
    esac
  done
  [ -z "$left" ] || fail "left in /dev/shm: $left; expected nothing of the job's"
fi

[ "$failed" -eq 0 ] && echo "PASS [$case_name] (status $status, $((SECONDS - start)) s)"
exit "$failed"
