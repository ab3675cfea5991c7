#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Runs a test build of the kestrel program whose MPI calls are logged
# (src/platform/mpi_interposer.cc) and compares each process's calls, one by
# one, with the calls the program must make: the start-up, the configuration
# read on MPI_COMM_SELF and its agreement, the window of world_size * 8 *
# count bytes per process with displacement unit 8, the query of node rank
# 0's segment, the broadcast of the fill's generator seed and every writer's
# memory order of its share of the fill, the fill barrier, and in every sweep the query of node rank
# 0's segment, the exclusive lock on node rank 1 with assertion 0 and its
# unlock (two MPI_Win_sync inside unless the chunk is empty), the pass
# barrier, the check between two MPI_Win_sync in a shared MPI_MODE_NOCHECK
# epoch on node rank 0, and the agreement barrier after an unsorted check;
# then MPI_Finalize. With the trace on, the library's version is asked once
# after the processor name, and after the fill barrier node rank 0 reads the
# items for their checksum in an epoch of its own before a barrier of the
# node group; off, neither. A failure names the run, the rank, the call's
# index, the call got and the call expected.
# Usage: mpi_calls_test.sh CASE PATH_TO_LOGGED_KESTREL [LAUNCHER LINE...]
#   sequence: runs of 3 processes over 3000 descending and random items and
#             over 2 items (node rank 0's chunk is empty), and of 2 over 1,
#             with the trace off, and two of them again with it on; then 3
#             processes, one of which finds no file, that stop together: the
#             world's barrier before the abort
set -u
case_name=$1
program=$2
. "$(dirname "$0")/launcher.sh"
# shellcheck source=check_support.sh
. "$(dirname "$0")/check_support.sh"

enter_scratch_directory

# expected_calls RANK PROCS COUNT SWEEPS TRACE: the calls of node rank RANK,
# on one machine, in a run of PROCS processes over COUNT items that made
# SWEEPS sweeps, with the trace off or on.
expected_calls() {
  local rank=$1 procs=$2 count=$3 sweeps=$4 trace=$5 sweep
  local begin=$((count * rank / procs)) end=$((count * (rank + 1) / procs))
  printf '%s\n' MPI_Init 'MPI_Comm_size world' 'MPI_Comm_rank world' \
    'MPI_Comm_split_type world shared key=0' 'MPI_Comm_rank node' 'MPI_Comm_size node' \
    MPI_Get_processor_name
  [ "$trace" = on ] && echo MPI_Get_library_version
  printf '%s\n' 'MPI_File_open self /proc/self/fd/N rdonly' \
    'MPI_File_read 1024 byte' MPI_File_close 'MPI_Allreduce world band uint64 count=10 in_place' \
    "MPI_Win_allocate_shared node size=$((procs * 8 * count)) disp_unit=8" \
    'MPI_Win_shared_query items rank=0' 'MPI_Bcast node root=0 count=1 int64' \
    'MPI_Win_lock items shared rank=0 assert=nocheck' 'MPI_Win_sync items' \
    'MPI_Win_unlock items rank=0'
  echo 'MPI_Barrier node'
  if [ "$trace" = on ]; then
    ((rank == 0)) && printf '%s\n' 'MPI_Win_lock items shared rank=0 assert=nocheck' \
      'MPI_Win_sync items' 'MPI_Win_sync items' 'MPI_Win_unlock items rank=0'
    echo 'MPI_Barrier node'
  fi
  for ((sweep = 1; sweep <= sweeps; sweep++)); do
    printf '%s\n' 'MPI_Win_shared_query items rank=0' 'MPI_Win_lock items exclusive rank=1 assert=0'
    ((begin < end)) && printf '%s\n' 'MPI_Win_sync items' 'MPI_Win_sync items'
    printf '%s\n' 'MPI_Win_unlock items rank=1' 'MPI_Barrier node' \
      'MPI_Win_lock items shared rank=0 assert=nocheck' 'MPI_Win_sync items' 'MPI_Win_sync items' \
      'MPI_Win_unlock items rank=0'
    ((sweep < sweeps)) && echo 'MPI_Barrier node'
  done
  echo MPI_Finalize
}

# first_difference EXPECTED GOT: "call N: got ..., expected ..." for the first
# line where the two files differ; nothing when they agree.
first_difference() {
  awk 'NR == FNR { want[FNR] = $0; n = FNR; next }
       { got[FNR] = $0; m = FNR }
       END {
         for (i = 1; i <= (n > m ? n : m); i++) {
           if (!(i in want) || !(i in got) || want[i] != got[i]) {
             printf "call %d: got \"%s\", expected \"%s\"\n", i,
               (i in got ? got[i] : "(no more calls)"), (i in want ? want[i] : "(no more calls)")
             exit
           }
         }
       }' "$1" "$2"
}

# sweep_bound COUNT PROCS: the most sweeps a run may make.
sweep_bound() {
  if (($1 > $2)); then echo "$2"; elif (($1 > 2)); then echo $(($1 - 1)); else echo 1; fi
}

case $case_name in
  sequence)
    for run in '3 3000 0 off' '3 3000 1 off' '3 2 1 off' '2 1 1 off' '3 3000 1 on' '2 1 1 on'; do
      read -r procs count randomize trace <<<"$run"
      detail="$procs processes, $count items, randomize=$randomize, trace $trace"
      printf 'number_of_items=%s;seed=1000;randomize=%s\n' "$count" "$randomize" >'e:\kestrel.cfg'
      rm -rf calls trace && mkdir calls trace
      trace_setting=(-u KESTREL_TRACE)
      [ "$trace" = on ] && trace_setting=("KESTREL_TRACE=$work/trace")
      launch_command "$procs" "$program"
      run_bounded out.txt err.txt env "${trace_setting[@]}" KESTREL_TEST_CALL_LOG="$work/calls" \
        "${mpi_command[@]}"
      expect_status 0
      first_sweeps=
      for ((rank = 0; rank < procs; rank++)); do
        log=calls/calls-$rank.txt
        [ -f "$log" ] || { fail "rank $rank wrote no call log"; continue; }
        # One query before the fill, then one at the head of every sweep.
        sweeps=$(($(grep -c -x 'MPI_Win_shared_query items rank=0' "$log") - 1))
        bound=$(sweep_bound "$count" "$procs")
        ((sweeps >= 1 && sweeps <= bound)) ||
          fail "rank $rank: $sweeps sweeps (queries of node rank 0's segment), expected 1 to $bound"
        first_sweeps=${first_sweeps:-$sweeps}
        [ "$sweeps" -eq "$first_sweeps" ] ||
          fail "rank $rank: $sweeps sweeps, expected $first_sweeps as rank 0 made"
        expected_calls "$rank" "$procs" "$count" "$sweeps" "$trace" >expected.txt
        # The configuration is opened through the process's own descriptor of
        # it, whose number may vary.
        sed -E 's#^(MPI_File_open self /proc/self/fd/)[0-9]+ #\1N #' "$log" >calls.txt
        difference=$(first_difference expected.txt calls.txt)
        [ -z "$difference" ] || fail "rank $rank, $difference"
      done
    done

    # The file missing for world rank 1 alone: after the agreement each rank
    # writes what it met, then all meet at the world's barrier before any
    # aborts, so that no abort can end a rank before its line is out. The
    # first abort ends the others, so a rank's calls may stop after the
    # barrier; none may abort before it. A rank that finds no file opens
    # nothing through MPI.
    detail='3 processes, the file missing for world rank 1, trace off'
    mkdir has none
    printf 'number_of_items=3000;seed=1000;randomize=1\n' >'has/e:\kestrel.cfg'
    rm -rf calls && mkdir calls
    mpmd_command "$program" "$work/has" "$work/none" "$work/has"
    run_bounded out.txt err.txt env -u KESTREL_TRACE KESTREL_TEST_CALL_LOG="$work/calls" \
      "${mpi_command[@]}"
    [ "$status" -ne 0 ] || fail "exit status 0, expected non-zero"
    aborted=0
    for rank in 0 1 2; do
      log=calls/calls-$rank.txt
      [ -f "$log" ] || { fail "rank $rank wrote no call log"; continue; }
      sed -E 's#^(MPI_File_open self /proc/self/fd/)[0-9]+ #\1N #' "$log" >calls.txt
      {
        printf '%s\n' MPI_Init 'MPI_Comm_size world' 'MPI_Comm_rank world' \
          'MPI_Comm_split_type world shared key=0' 'MPI_Comm_rank node' 'MPI_Comm_size node' \
          MPI_Get_processor_name
        [ "$rank" -eq 1 ] ||
          printf '%s\n' 'MPI_File_open self /proc/self/fd/N rdonly' 'MPI_File_read 1024 byte' \
            MPI_File_close
        printf '%s\n' 'MPI_Allreduce world band uint64 count=10 in_place' 'MPI_Barrier world'
        if [ "$(tail -n 1 calls.txt)" = 'MPI_Abort world 1' ]; then
          echo 'MPI_Abort world 1'
          aborted=$((aborted + 1))
        fi
      } >expected.txt
      difference=$(first_difference expected.txt calls.txt)
      [ -z "$difference" ] || fail "rank $rank, $difference"
    done
    [ "$aborted" -ge 1 ] || fail "no rank's calls end in MPI_Abort world 1, expected at least one"
    ;;
  *)
    fail "unknown case"
    ;;
esac

[ "$failed" -eq 0 ] && echo "PASS [$case_name]"
exit "$failed"
