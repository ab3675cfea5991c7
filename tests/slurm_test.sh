#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Runs kestrel under a Slurm of the test's own on this machine
# (scripts/slurm.sh: one node, or two simulated nodes node1 and node2, each
# with its own host name) and checks what srun, sbatch and salloc give.
# Usage: slurm_test.sh CASE PATH_TO_KESTREL PATH_TO_SORT_AUDIT [MPIEXEC [PATH_TO_HELD]]
#   PATH_TO_HELD is the test build kestrel_interposed, whose world rank 0
#   holds its first pass while KESTREL_TEST_HOLD_PASS is set (tests/fault_test.sh)
#   srun                     srun -n 4: sorted, 4 banners (srun with the plug-in
#                            the build's library needs, as in every case)
#   srun_one_process         srun -n 1: the count message, status 1
#   sbatch                   the example job script, on one node of 4 processes
#   salloc                   salloc -n 4 mpiexec: sorted, 4 banners
#   two_nodes_salloc         salloc over two nodes, the build's mpiexec inside
#   wrong_plugin             srun with the other library's plug-in: no banner,
#                            status 1, and what each library says then
#   banners_before_values    bad values: every banner still reaches srun's output
#   two_nodes                srun over two nodes, and the example job script as it
#                            is: banners [node1@mpiexec] and [node2@mpiexec]
#   two_nodes_audit          the audited sort, one node group per node
#   two_nodes_one_alone      a placement of 2 + 1 processes: the count message
#   two_nodes_file_missing   the file on one node only: the open message, no hang
#   two_nodes_files_differ   different values on the two nodes: the values message
#   two_nodes_job_script_rank_killed
#                            the shipped job script of the build's library,
#                            byte for byte, submitted as it is (two nodes),
#                            world rank 1 killed while rank 0 holds its
#                            pass: the job must end within 10 s, no process
#                            of it left
#   two_nodes_trace          KESTREL_TRACE on two nodes: a file per process, each
#                            node's items refilled from its trace, and an
#                            unusable directory said once per node
#   scancel                  scancel in the middle of a long sort
#   rank_killed              SIGKILL to one rank in the middle of a long sort
#   time_limit               a batch job of long sorts over its --time
# The last three check that the job ends, with srun's status for it, and
# leaves no rank and no file in /dev/shm. Every case runs in a private mount
# namespace with a tmpfs of its own on /dev/shm. It needs root, unshare and
# Slurm's packages (bash tests/variants.sh slurm installs them) and exits 77,
# reported by CTest as skipped, without them.
set -u
case_name=$1
program=$2
audit=$3
mpiexec=${4:-mpiexec}
held_program=${5:-}
# The build's MPI library, openmpi or mpich (set by tests/CMakeLists.txt), and
# the form that starts its processes under srun and its example job script:
# Debian's Open MPI is started through PMIx only, Debian's MPICH through PMI-2
# (with --mpi=pmix or --mpi=none each MPICH process starts as a job of its
# own, one process alone, and stops with the count message).
# Where the libraries differ under srun:
# - the program's own stops: srun ends with 1 under Open MPI; under MPICH the
#   abort has Slurm kill the step, and srun ends with 137 ("tasks 0-1:
#   Killed"), the program's lines shown all the same (`stop_status`);
# - a rank killed from outside: Open MPI's processes end the others at once;
#   MPICH's wait for ever in the next lock or barrier unless srun ends the
#   step when a task fails, hence --kill-on-bad-exit=1 (status 143 then, the
#   others terminated);
# - /dev/shm after a job killed or cancelled: MPICH may leave its window's
#   backing file, mpich_shar_tmp* (see expect_nothing_left).
library=${KESTREL_TEST_MPI_LIBRARY:-openmpi}
case $library in
  mpich)
    srun=(srun --mpi=pmi2 --kill-on-bad-exit=1) example=kestrel-mpich.sbatch
    stop_status=137 killed_status=143
    ;;
  *)
    srun=(srun --mpi=pmix) example=kestrel.sbatch
    stop_status=1 killed_status=137
    ;;
esac
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=check_support.sh
. "$here/check_support.sh"

skip_status=77
skip() {
  echo "SKIP [$case_name]: $*"
  exit "$skip_status"
}

# The daemons live in sbin, which the environment's PATH may lack.
export PATH=$PATH:/usr/sbin:/sbin
nodes=1
case $case_name in
  two_nodes*) nodes=2 ;;
esac

# Outside the cluster: check what the case needs, make /dev/shm private, start
# the cluster and run this script again inside it.
if [ -z "${KESTREL_SLURM_DIR:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root (slurmd and a private /dev/shm)"
  command -v unshare >/dev/null || skip "needs unshare (util-linux)"
  for tool in slurmctld slurmd srun sbatch salloc munged; do
    command -v "$tool" >/dev/null ||
      skip "needs Slurm's packages, $tool is missing (bash tests/variants.sh slurm installs them)"
  done
  if [ -z "${KESTREL_PRIVATE_SHM:-}" ]; then
    unshare --mount --pid --fork true 2>/dev/null || skip "unshare --mount --pid is not permitted here"
    KESTREL_PRIVATE_SHM=1 exec unshare --mount --propagation private bash "$0" "$@"
  fi
  # Room for the window of the long sorts (only the items are written).
  mount -t tmpfs -o size=8g,mode=1777 kestrel-shm /dev/shm ||
    skip "cannot mount a tmpfs on /dev/shm in a private mount namespace"
  exec bash "$here/../scripts/slurm.sh" --nodes="$nodes" -- bash "$0" "$@"
fi

enter_scratch_directory
config='e:\kestrel.cfg'
# A private copy of the programs: their paths tell this job's ranks apart.
cp "$program" "$work/kestrel" && cp "$audit" "$work/sort_audit" || exit 2
binary=$work/kestrel
# Longer than any of these runs needs; a run that reaches it has hung.
run_limit=60

# run COMMAND...: runs COMMAND under the time limit; sets status, out, err.
# A run killed at the limit has hung (status 137 alone does not say so: srun
# gives it for MPICH's stops).
run() {
  local start=$SECONDS
  timeout -k 5 "$run_limit" "$@" >out.txt 2>err.txt </dev/null
  status=$?
  out=$(cat out.txt)
  err=$(cat err.txt)
  if [ "$status" -eq 124 ] || { [ "$status" -eq 137 ] && ((SECONDS - start >= run_limit)); }; then
    fail "still running after $run_limit s, expected the run to have ended; standard output was:
$out"
  fi
}

# expect_banners FILE HOST...: FILE holds exactly one banner per process, the
# process of world rank r on the r-th HOST.
expect_banners() {
  local file=$1 lines rank
  shift
  lines=$(grep -c 'Process ' "$file")
  [ "$lines" -eq $# ] || fail "$lines banners, expected $#; the output was:
$(cat "$file")"
  for ((rank = 0; rank < $#; rank++)); do
    local host=${*:rank+1:1}
    grep -q -x -F "[$host@mpiexec] Process $rank of $#" "$file" ||
      fail "no banner '[$host@mpiexec] Process $rank of $#'; the output was:
$(cat "$file")"
  done
}

# expect_nothing_left: within a few seconds of the job's end no rank runs and
# /dev/shm (this case's own) holds nothing but the user's own directory for
# Open MPI's files, empty, and MPICH's window files, which it may leave when
# a job is killed: 3 of 3 jobs killed or cancelled did here.
expect_nothing_left() {
  local tenth left shm
  for ((tenth = 0; tenth < 100; tenth++)); do
    left=$(job_ranks)
    shm=$(find /dev/shm -mindepth 1 ! -path "/dev/shm/kestrel-$(id -u)")
    [ "$library" = mpich ] && shm=$(grep -v '^/dev/shm/mpich_shar_tmp' <<<"$shm")
    [ -z "$left$shm" ] && return 0
    sleep 0.1
  done
  [ -z "$left" ] || fail "ranks still running after the job ended: $(paste -sd' ' <<<"$left")"
  [ -z "$shm" ] || fail "files left in /dev/shm: $(paste -sd' ' <<<"$shm")"
}

# start_long_sort PROCS: starts srun of a sort that runs for seconds after its
# banners, in the background (pid in `launcher`), and waits until every
# banner is out and every rank runs.
start_long_sort() {
  local procs=$1 tenth banners ranks
  printf 'number_of_items=64000000;seed=30000;randomize=1\n' >"$config"
  "${srun[@]}" -n "$procs" "$binary" >out.txt 2>err.txt </dev/null &
  launcher=$!
  for ((tenth = 0; tenth < 600; tenth++)); do
    banners=$(grep -c 'Process .* of ' out.txt)
    ranks=$(job_ranks | wc -l)
    [ "$banners" -eq "$procs" ] && [ "$ranks" -eq "$procs" ] && break
    kill -0 "$launcher" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$banners" -ne "$procs" ] || [ "$ranks" -ne "$procs" ]; then
    fail "the job did not start: $banners banners and $ranks ranks, expected $procs of each;
standard error was:
$(cat err.txt)"
    exit 1
  fi
  sleep 1
  kill -0 "$launcher" 2>/dev/null || fail "the sort ended before the fault; expected it to run on"
}

# wait_launcher EXPECTED: waits (bounded) for the background srun; its status
# must be EXPECTED.
wait_launcher() {
  local start=$SECONDS
  while kill -0 "$launcher" 2>/dev/null && ((SECONDS - start <= 30)); do
    sleep 0.1
  done
  if kill -0 "$launcher" 2>/dev/null; then
    fail "srun still running 30 s after the fault, expected it to have ended"
    kill -KILL "$launcher"
  fi
  wait "$launcher"
  status=$?
  err=$(cat err.txt)
  expect_status "$1"
}

# The task command that starts each process in its node's own directory,
# node1/ or node2/, as if each machine had its own file system.
# shellcheck disable=SC2016 # the task's shell expands them
in_node_directory=(sh -c 'cd "$SLURMD_NODENAME" && exec "$0"' "$binary")

good='number_of_items=3000;seed=100;randomize=1'

case $case_name in
  srun)
    printf '%s\n' "$good" >"$config"
    run "${srun[@]}" -n 4 "$binary"
    expect_status 0
    expect_banners out.txt node1 node1 node1 node1
    [ ! -s err.txt ] || fail "standard error not empty: $err"
    ;;
  srun_one_process)
    printf '%s\n' "$good" >"$config"
    run "${srun[@]}" -n 1 "$binary"
    # A job of one process: no other task for Slurm to kill after its
    # abort, so srun ends with the program's 1 under both libraries.
    expect_status 1
    expect_err_line "$count_message"
    [ ! -s out.txt ] || fail "standard output not empty: $out"
    ;;
  sbatch)
    # The example as a user submits it, with one node of four processes.
    printf '%s\n' "$good" >"$config"
    run env KESTREL="$binary" sbatch --wait --nodes=1 --ntasks-per-node=4 \
      "$here/../examples/$example"
    expect_status 0
    job=$(sed -n 's/^Submitted batch job //p' out.txt)
    expect_banners "kestrel-$job.out" node1 node1 node1 node1
    ;;
  salloc)
    printf '%s\n' "$good" >"$config"
    run salloc -n 4 "$mpiexec" "$binary"
    expect_status 0
    expect_banners out.txt node1 node1 node1 node1
    ;;
  two_nodes_salloc)
    # The build's own mpiexec inside an allocation of two nodes: it starts
    # its processes on them through Slurm (Open MPI's and MPICH's alike).
    printf '%s\n' "$good" >"$config"
    run salloc -N 2 --ntasks-per-node=2 "$mpiexec" "$binary"
    expect_status 0
    expect_banners out.txt node1 node1 node2 node2
    ;;
  wrong_plugin)
    # What a user sees with the plug-in of the other library. MPICH's
    # processes under PMIx each start as a job of one process: each prints
    # the count message. Open MPI's under PMI-2 stop inside MPI_Init with the
    # library's own lines ("An error occurred in MPI_Init", and how to build
    # for PMI-2), before the program has a say.
    printf '%s\n' "$good" >"$config"
    case $library in
      mpich) run srun --mpi=pmix -n 4 "$binary" ;;
      *) run srun --mpi=pmi2 -n 4 "$binary" ;;
    esac
    expect_status 1
    ! grep -q 'Process ' out.txt || fail "banners with the wrong plug-in: $out"
    case $library in
      mpich) expect_err_lines "$count_message" 4 ;;
      *)
        expect_no_err_line "$count_message"
        grep -q -F 'An error occurred in MPI_Init' err.txt ||
          fail "no word from Open MPI of the failed start; standard error was:
$err"
        ;;
    esac
    ;;
  banners_before_values)
    # Every banner is printed before the configuration is read; the job then
    # aborts, and a banner left in a process's buffer would be lost.
    printf 'number_of_items=0;seed=10;randomize=1\n' >"$config"
    run "${srun[@]}" -n 4 "$binary"
    expect_status "$stop_status"
    expect_err_line "$values_message"
    expect_banners out.txt node1 node1 node1 node1
    ;;
  two_nodes)
    printf '%s\n' "$good" >"$config"
    detail='srun'
    run "${srun[@]}" -N 2 --ntasks-per-node=2 "$binary"
    expect_status 0
    expect_banners out.txt node1 node1 node2 node2
    [ ! -s err.txt ] || fail "standard error not empty: $err"
    detail='the example job script as it is'
    run env KESTREL="$binary" sbatch --wait "$here/../examples/$example"
    expect_status 0
    job=$(sed -n 's/^Submitted batch job //p' out.txt)
    expect_banners "kestrel-$job.out" node1 node1 node2 node2
    ;;
  two_nodes_audit)
    # Each node's group fills and sorts its own window.
    run "${srun[@]}" -N 2 --ntasks-per-node=2 "$work/sort_audit" --node-groups=2 1 2 3 10 1000 20000
    expect_status 0
    grep -q '2 node groups: .* 0 failed checks' out.txt || fail "the audit did not pass: $out
$err"
    ;;
  two_nodes_one_alone)
    # Two processes on node1, one alone on node2 (srun warns that it cannot
    # honour --ntasks-per-node for 3 tasks and places them 2 + 1).
    printf '%s\n' "$good" >"$config"
    placement=(-N 2 -n 3 --ntasks-per-node=2)
    run "${srun[@]}" "${placement[@]}" printenv SLURMD_NODENAME
    shape=$(sort out.txt | uniq -c | awk '{ printf "%s%s:%s", sep, $2, $1; sep = " " }')
    [ "$shape" = 'node1:2 node2:1' ] || fail "placement $shape, expected node1:2 node2:1"
    # The lone process stops before its banner; node1's may print theirs
    # before the abort reaches them.
    run "${srun[@]}" "${placement[@]}" "$binary"
    expect_status "$stop_status"
    expect_err_line "$count_message"
    ! grep -q -F '[node2@mpiexec]' out.txt || fail "a banner of node2's lone process: $out"
    ;;
  two_nodes_file_missing)
    # The processes of node2 cannot open the file: they say so, and the job
    # stops rather than hang.
    # srun --label puts each task's number before its lines: ranks 2 and 3
    # are node2's.
    mkdir node1 node2
    printf '%s\n' "$good" >"node1/$config"
    run "${srun[@]}" --label -N 2 --ntasks-per-node=2 "${in_node_directory[@]}"
    expect_status "$stop_status"
    grep -q -x -F -e "2: $open_message" -e "3: $open_message" err.txt ||
      fail "no open message from a process of node2; standard error was:
$err"
    ! grep -q -x -F -e "0: $open_message" -e "1: $open_message" err.txt ||
      fail "an open message from a process of node1, which could open the file"
    expect_no_err_line "$values_message"
    sed 's/^[0-9]*: //' out.txt >banners.txt
    expect_banners banners.txt node1 node1 node2 node2
    ;;
  two_nodes_files_differ)
    # The values agreed on span the whole job, not one machine.
    mkdir node1 node2
    printf '%s\n' "$good" >"node1/$config"
    printf 'number_of_items=2000;seed=100;randomize=1\n' >"node2/$config"
    run "${srun[@]}" -N 2 --ntasks-per-node=2 "${in_node_directory[@]}"
    expect_status "$stop_status"
    expect_err_line "$values_message"
    expect_no_err_line "$open_message"
    ;;
  two_nodes_job_script_rank_killed)
    # Every shipped job script is run by the builds of one library.
    for shipped in "$here"/../examples/*.sbatch; do
      case ${shipped##*/} in
        kestrel.sbatch | kestrel-mpich.sbatch) ;;
        *) fail "examples/${shipped##*/}: no library's build runs it in this test" ;;
      esac
    done
    # The job script as shipped, byte for byte, beside the configuration:
    # sbatch with no option, so that its own lines choose the nodes and its
    # own srun line starts the job. KESTREL, which the script reads, names
    # the test build whose world rank 0 holds its first pass until a signal,
    # so that the sort is under way at the kill on any machine.
    [ -n "$held_program" ] || { fail "no PATH_TO_HELD (kestrel_interposed) given"; exit 1; }
    cp "$here/../examples/$example" "$work/$example" && cp "$held_program" "$work/held" || exit 2
    cmp -s "$here/../examples/$example" "$work/$example" || fail "the copy of $example differs"
    binary=$work/held
    printf '%s\n' "$good" >"$config"
    mkdir hold
    KESTREL=$binary KESTREL_TEST_HOLD_PASS=$work/hold sbatch --wait "$work/$example" \
      >out.txt 2>err.txt </dev/null &
    submitter=$!
    # The victim is world rank 1, on node1 with rank 0, which waits for
    # rank 0's lock; node2's group sorts its own items and may have finished.
    victim=
    for ((tenth = 0; tenth < 600; tenth++)); do
      if [ -e hold/holding-pass ]; then
        for pid in $(job_ranks); do
          tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -q -x 'SLURM_PROCID=1' && victim=$pid
        done
      fi
      [ -n "$victim" ] && break
      kill -0 "$submitter" 2>/dev/null || break
      sleep 0.1
    done
    if [ -z "$victim" ]; then
      fail "the job did not start: holding-pass $([ -e hold/holding-pass ] || echo not) made," \
        "$(job_ranks | wc -l) ranks, none of them world rank 1; sbatch said:
$(cat out.txt err.txt)"
      exit 1
    fi
    job=$(squeue -h -o %i)
    kill -KILL "$victim"
    # The job has ended once the controller lists it no more as pending,
    # running or completing, and every rank of it is gone.
    start=$(date +%s%N)
    for ((tenth = 0; tenth < 100; tenth++)); do
      state=$(scontrol show job "$job" | sed -n 's/^ *JobState=\([A-Z_]*\).*/\1/p')
      left=$(job_ranks)
      case $state in PENDING | RUNNING | COMPLETING | CONFIGURING) ;; *) [ -z "$left" ] && break ;; esac
      sleep 0.1
    done
    seconds=$(awk -v ns=$(($(date +%s%N) - start)) 'BEGIN { printf "%.1f", ns / 1e9 }')
    if [ -n "$left" ] || [[ $state =~ ^(PENDING|RUNNING|COMPLETING|CONFIGURING)$ ]]; then
      fail "job $state, ranks left: '$(paste -sd' ' <<<"$left")', 10 s after one rank was" \
        "killed; expected the job to have ended with no process of it left"
      scancel "$job"
    fi
    # sbatch --wait polls the controller: give it its time to see the end.
    for ((tenth = 0; tenth < 300; tenth++)); do
      kill -0 "$submitter" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$submitter" 2>/dev/null && { fail "sbatch --wait still waiting 30 s after"; kill "$submitter"; }
    wait "$submitter"
    status=$?
    [ "$status" -ne 0 ] || fail "sbatch --wait exited 0 for a job with a killed rank, expected its failure"
    expect_nothing_left
    echo "$example: job $state ${seconds} s after one rank was killed, sbatch --wait status $status"
    ;;
  two_nodes_trace)
    # Each process writes its own file; an unusable directory is said once
    # per machine, by its node rank 0 (world ranks 0 and 2 here).
    printf '%s\n' "$good" >"$config"
    mkdir kt
    detail='a directory'
    run env KESTREL_TRACE="$work/kt" "${srun[@]}" -N 2 --ntasks-per-node=2 "$binary"
    expect_status 0
    files=$(cd kt && echo *)
    [ "$files" = 'kestrel-trace-0.json kestrel-trace-1.json kestrel-trace-2.json kestrel-trace-3.json' ] ||
      fail "trace files '$files', expected one per world rank 0 to 3"
    # Each node's group drew its own seed: each node rank 0's checksum is
    # reproduced from its file alone.
    if /usr/bin/python3 -c 'import numpy' 2>/dev/null; then
      /usr/bin/python3 "$here/../bench/trace_refill.py" kt >refill.txt ||
        fail "the refill does not match: $(cat refill.txt)"
      [ "$(grep -c ', as recorded$' refill.txt)" -eq 2 ] ||
        fail "not one reproduced checksum per node: $(cat refill.txt)"
    fi
    detail='a missing directory'
    run env KESTREL_TRACE="$work/absent" "${srun[@]}" --label -N 2 --ntasks-per-node=2 "$binary"
    expect_status 0
    said=$(sed -n 's/^ *\([0-9]*\): kestrel: no trace written: .*/\1/p' err.txt | sort | paste -sd' ')
    [ "$said" = '0 2' ] || fail "'no trace written' from world ranks '$said', expected '0 2'; standard error was:
$err"
    ;;
  scancel)
    start_long_sort 3
    scancel "$(squeue -h -o %i)"
    # srun reports the tasks ended by SIGTERM: 128 + 15, with both libraries.
    wait_launcher 143
    expect_nothing_left
    ;;
  rank_killed)
    start_long_sort 3
    kill -KILL "$(job_ranks | tail -n 1)"
    # Open MPI's srun ends the others and reports the killed task: 128 + 9.
    # Under MPICH srun ends the others (--kill-on-bad-exit) by SIGTERM: 143.
    wait_launcher "$killed_status"
    expect_nothing_left
    ;;
  time_limit)
    # A job of back-to-back sorts of a second or so each, which only its
    # limit of one minute ends. The controller checks the limits every 30 s:
    # the job ends 60 to 90 s in.
    mkdir sorts
    printf 'number_of_items=16000000;seed=30000;randomize=1\n' >"sorts/$config"
    # shellcheck disable=SC2016 # the job's shell expands it
    printf '#!/bin/sh\nprogram=$1\nshift\ncd sorts || exit 1\nwhile :; do srun "$@" "$program" || sleep 1; done\n' >loop.sh
    job=$(sbatch --parsable --time=1 -n 2 -o loop.out loop.sh "$binary" "${srun[@]:1}")
    start=$SECONDS
    while squeue -h -j "$job" 2>/dev/null | grep -q . && ((SECONDS - start <= 150)); do
      sleep 1
    done
    state=$(scontrol show job "$job" | sed -n 's/^ *JobState=\([A-Z_]*\).*/\1/p')
    [ "$state" = TIMEOUT ] || fail "job state $state after $((SECONDS - start)) s, expected TIMEOUT;
its output ended with:
$(tail -n 5 loop.out)"
    grep -q -F '[node1@mpiexec] Process 0 of 2' loop.out || fail "the job sorted nothing; its output was:
$(tail -n 5 loop.out)"
    expect_nothing_left
    ;;
  *)
    fail "unknown case"
    ;;
esac

[ "$failed" -eq 0 ] && echo "PASS [$case_name]${status:+ (status $status)}"
exit "$failed"
