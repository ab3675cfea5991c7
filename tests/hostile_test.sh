#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Runs the kestrel program under conditions a careless or unlucky user meets:
# processes that read different files, counts whose window would wrap, another
# user's leftovers in /dev/shm, and shared memory that runs out in the fill.
# Usage: hostile_test.sh CASE PATH_TO_KESTREL [LAUNCHER LINE...] (see launcher.sh)
#   ranks_read_different_values   each rank opens the name in its own working
#                                 directory, with different counts: values message
#   open_fails_in_some_ranks      ranks in a directory without the file beside
#                                 ranks that have it: the open message from
#                                 those without it only, never a hang
#   unreadable_in_one_directory   the file of mode 0000 in one directory, as an
#                                 ordinary user (nobody when run as root)
#   file_replaced_while_starting  the file unlinked and made again, rewritten and
#                                 renamed over while 8-rank jobs start: each ends
#   ranks_read_same_values        texts that differ after the last number only: sorted
#   window_total_wraps            counts whose node-group window passes 2^63 - 1
#   sharedfp_components           the open makes nothing beside the file; Open
#                                 MPI loads neither sm nor lockedfile for it,
#                                 unless the user chooses them
#   other_users_semaphore         (root) a leftover root-owned 0644 semaphore of
#                                 Open MPI's file-open name; user nobody's run succeeds
#   read_only_shm                 (root) user nobody's run with /dev/shm read-only:
#                                 sorted (Open MPI), the library's stop (MPICH)
#   shared_memory_runs_out        (root) a few MB of /dev/shm, a window whose
#                                 backing the library does not check: our message
# The root cases run in a private mount namespace with a tmpfs of their own on
# /dev/shm, so that nothing they put there reaches other jobs of the machine.
# They exit 77 (reported by CTest as skipped) when they cannot run here.
set -u
case_name=$1
program=$2
. "$(dirname "$0")/launcher.sh"
# shellcheck source=check_support.sh
. "$(dirname "$0")/check_support.sh"

skip_status=77
skip() {
  echo "SKIP [$case_name]: $*"
  exit "$skip_status"
}

# Root cases: re-run this script inside a private mount namespace first.
case $case_name in
  other_users_semaphore | read_only_shm | shared_memory_runs_out)
    [ "$(id -u)" -eq 0 ] || skip "needs root (a private /dev/shm and a second user)"
    if ! command -v unshare >/dev/null || ! command -v setpriv >/dev/null; then
      skip "needs unshare and setpriv (util-linux)"
    fi
    if [ -z "${KESTREL_PRIVATE_SHM:-}" ]; then
      unshare --mount true 2>/dev/null || skip "unshare --mount is not permitted here"
      KESTREL_PRIVATE_SHM=1 exec unshare --mount --propagation private bash "$0" "$@"
    fi
    size=64m
    if [ "$case_name" = shared_memory_runs_out ]; then
      size=8m
      [ "$mpi_library" = mpich ] && size=16m
    fi
    mount -t tmpfs -o "size=$size,mode=1777" kestrel-shm /dev/shm ||
      skip "cannot mount a tmpfs on /dev/shm in a private mount namespace"
    ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
# A copy of the program that any user may run, whatever the build's path.
cp "$program" "$work/kestrel" || exit 2
chmod 0755 "$work/kestrel"
program=$work/kestrel
cd "$work" || exit 2
config='e:\kestrel.cfg'
err_file=$work/err.txt

# run_command [PREFIX...]: runs mpi_command, behind PREFIX (for example
# setpriv), bounded; sets status and err.
run_command() {
  run_bounded "$work/out.txt" "$work/err.txt" "$@" "${mpi_command[@]}"
  err=$(cat "$work/err.txt")
}

# As user nobody, in a scratch directory it owns, with a home there.
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups env "HOME=$work/home")
prepare_for_nobody() {
  mkdir -p "$work/home" && chown 65534:65534 "$work/home" "$work"
}

case $case_name in
  ranks_read_different_values)
    # What a file replaced while the job starts does: the ranks' individual
    # reads see different files. Rank by rank, each opens its own directory's.
    mkdir a b
    printf 'number_of_items=10;seed=100;randomize=1\n' >"a/$config"
    printf 'number_of_items=2000000;seed=100;randomize=1\n' >"b/$config"
    for detail in 'two ranks, two counts' 'three ranks, the last differs' \
      'three ranks, the first differs' 'randomize differs'; do
      case $detail in
        'two ranks, two counts') dirs=(a b) ;;
        'three ranks, the last differs') dirs=(a a b) ;;
        'three ranks, the first differs') dirs=(b a a) ;;
        'randomize differs')
          mkdir -p c
          printf 'number_of_items=10;seed=100;randomize=0\n' >"c/$config"
          dirs=(a c)
          ;;
      esac
      mpmd_command "$program" "${dirs[@]/#/$work/}"
      run_command
      expect_status 1
      expect_err_line "$values_message"
    done
    ;;
  open_fails_in_some_ranks)
    # Opens that succeed in some processes and fail in others, as a file
    # present on one machine and missing on another gives.
    mkdir has none
    printf 'number_of_items=20000;seed=100;randomize=1\n' >"has/$config"
    for split in '2 2' '1 3' '3 1' '7 1'; do
      read -r with without <<<"$split"
      detail="$with with the file, $without without"
      dirs=()
      for ((i = 0; i < with + without; i++)); do
        if ((i < with)); then dirs+=("$work/has"); else dirs+=("$work/none"); fi
      done
      mpmd_command "$program" "${dirs[@]}"
      run_command
      expect_status 1
      expect_err_lines "$open_message" "$without"
      expect_no_err_line "$values_message"
    done
    ;;
  unreadable_in_one_directory)
    # An ordinary user, for whom the file in one directory is mode 0000: the
    # ranks there cannot open it. Root opens anything, so as root the run is
    # user nobody's.
    prefix=()
    if [ "$(id -u)" -eq 0 ]; then
      command -v setpriv >/dev/null || skip "needs setpriv (util-linux) to run as nobody"
      prepare_for_nobody
      prefix=("${as_nobody[@]}")
    fi
    # Beside the locked file, a readable one under the name ROMIO would take
    # for it behind its "ufs:" prefix: never read, so the ranks there still
    # cannot open the configuration.
    mkdir readable locked
    printf 'number_of_items=20000;seed=100;randomize=1\n' |
      tee "readable/$config" "locked/ufs:$config" >"locked/$config"
    chmod 0000 "locked/$config"
    mpmd_command "$program" "$work/readable" "$work/locked" "$work/readable" "$work/locked"
    run_command "${prefix[@]}"
    expect_status 1
    expect_err_lines "$open_message" 2
    expect_no_err_line "$values_message"
    ;;
  file_replaced_while_starting)
    # What editors do when they save: unlink and create, rewrite in place,
    # write a new file and rename it over. Done without pause while jobs
    # start, each process may meet any state of the file, none of which may
    # leave a job waiting: each ends sorted or with one of our messages.
    text='number_of_items=3000;seed=100;randomize=1'
    printf '%s\n' "$text" >"$config"
    touch replacing
    (
      while [ -e replacing ]; do
        rm -f "$config" && printf '%s\n' "$text" >"$config"
        printf '%s\n' "$text" >"$config"
        printf '%s\n' "$text" >new.cfg && mv -f new.cfg "$config"
      done
    ) &
    replacer=$!
    # 20 jobs, or as many as start in 60 s where jobs are slow (at least 5),
    # so that the case ends well within its time limit on any machine.
    sorted=0 open_stops=0 values_stops=0 started=$SECONDS
    for ((job = 1; job <= 20 && (job <= 5 || SECONDS - started < 60); job++)); do
      detail="job $job"
      launch_command 8 "$program"
      run_command
      if [ "$status" -eq 0 ]; then
        sorted=$((sorted + 1))
      elif [ "$status" -eq 1 ] && grep -q -x -F -- "$open_message" "$work/err.txt"; then
        open_stops=$((open_stops + 1))
      elif [ "$status" -eq 1 ] && grep -q -x -F -- "$values_message" "$work/err.txt"; then
        values_stops=$((values_stops + 1))
      else
        fail "exit status $status without one of the program's messages; standard error was:
$err"
      fi
    done
    rm -f replacing
    wait "$replacer"
    echo "$((job - 1)) jobs: $sorted sorted, $open_stops open messages, $values_stops values messages"
    ;;
  ranks_read_same_values)
    # Different bytes, the same values: the ranks agree and sort.
    mkdir a b
    printf 'number_of_items=3000;seed=100;randomize=1\n' >"a/$config"
    printf 'number_of_items=3000;seed=100;randomize=1 written by another editor\r\n' >"b/$config"
    mpmd_command "$program" "$work/a" "$work/b" "$work/b"
    run_command
    expect_status 0
    [ ! -s "$work/err.txt" ] || fail "standard error not empty: $err"
    ;;
  window_total_wraps)
    # Each segment fits, the window of all of them does not.
    for detail in '4 ranks 2^57' '2 ranks 2^59-1' '3 ranks just past the limit'; do
      case $detail in
        '4 ranks 2^57') procs=4 count=144115188075855872 ;;
        '2 ranks 2^59-1') procs=2 count=576460752303423487 ;;
        '3 ranks just past the limit') procs=3 count=128102389400760776 ;;
      esac
      printf 'number_of_items=%s;seed=100;randomize=1\n' "$count" >"$config"
      launch_command "$procs" "$program"
      run_command
      expect_status 1
      expect_err_line "$values_message"
    done
    ;;
  sharedfp_components)
    # Open MPI's own report of the shared-file-pointer components each process
    # loads: neither sm nor lockedfile unless the user asks for them. MPICH's
    # MPI-IO has no such components (it makes a shared file pointer's file
    # only when one is used), so there only the first check applies: with
    # either library the open leaves nothing beside the file.
    printf 'number_of_items=100;seed=10;randomize=1\n' >"$config"
    details=('no choice')
    [ "$mpi_library" = openmpi ] && details+=('the user chose sm')
    for detail in "${details[@]}"; do
      launch_command 2 "$program"
      if [ "$detail" = 'no choice' ]; then
        run_command env -u OMPI_MCA_sharedfp OMPI_MCA_sharedfp_base_verbose=100
        expect_status 0
        left=
        for name in * .*; do
          case $name in
            . | .. | kestrel | "$config" | out.txt | err.txt) ;;
            *) [ -e "$name" ] && left+="$name " ;;
          esac
        done
        [ -z "$left" ] || fail "the run made files beside the configuration: $left"
        [ "$mpi_library" = openmpi ] || continue
        ! grep -q -E 'found loaded component (sm|lockedfile)$' "$work/out.txt" "$work/err.txt" ||
          fail "a process loaded sm or lockedfile: $(grep -h 'found loaded component' "$work"/*.txt)"
        grep -q 'found loaded component individual$' "$work/out.txt" "$work/err.txt" ||
          fail "no report of the components loaded; standard error was:
$err"
      else
        run_command env OMPI_MCA_sharedfp=sm OMPI_MCA_sharedfp_base_verbose=100
        expect_status 0
        grep -q 'found loaded component sm$' "$work/out.txt" "$work/err.txt" ||
          fail "the user's choice of sm was not loaded; standard error was:
$err"
      fi
    done
    ;;
  other_users_semaphore)
    # The semaphore Open MPI's shared file pointer would open for this name,
    # left by another user (root here) with mode 0644: its owner alone may
    # open it for writing. A zero-filled sem_t is a semaphore of value 0.
    # With mode 0666 anyone may open it, and its value 0 is that of a
    # semaphore whose holder was killed: a waiter would wait for ever.
    # MPICH's MPI-IO never opens this semaphore: there the run must succeed
    # beside it all the same.
    semaphore='/dev/shm/sem.OMPIO_e:\kestrel.cfg'
    printf 'number_of_items=3000;seed=100;randomize=1\n' >"$config"
    prepare_for_nobody
    for detail in 'mode 0644' 'mode 0666'; do
      head -c 32 /dev/zero >"$semaphore" && chmod "${detail#mode }" "$semaphore" || exit 2
      launch_command 3 "$program"
      run_command "${as_nobody[@]}"
      expect_status 0
      expect_no_err_line "$open_message"
      [ -f "$semaphore" ] || fail "the other user's semaphore is gone"
    done
    ;;
  read_only_shm)
    mount -o remount,ro /dev/shm || skip "cannot remount the private /dev/shm read-only"
    printf 'number_of_items=3000;seed=100;randomize=1\n' >"$config"
    prepare_for_nobody
    launch_command 2 "$program"
    run_command "${as_nobody[@]}"
    case $mpi_library in
      openmpi)
        # The open needs nothing in /dev/shm, and Open MPI's own segments
        # fall back to other places: the run sorts.
        expect_status 0
        expect_no_err_line "$open_message"
        ;;
      mpich)
        # MPICH's transport (UCX) cannot start without /dev/shm: MPI_Init
        # stops every process with the library's own lines ("shm_open ...
        # failed: Read-only file system", then "Fatal error in
        # internal_Init"; UCX writes its lines to standard output), before any
        # banner; status 15 was measured. None of the program's messages may
        # show.
        [ "$status" -ne 0 ] || fail "exit status 0, expected the library's stop in MPI_Init"
        ! grep -q -F '@mpiexec] Process ' "$work/out.txt" ||
          fail "banners before the library's stop: $(cat "$work/out.txt")"
        for line in "$count_message" "$open_message" "$values_message" "$memory_message"; do
          expect_no_err_line "$line"
        done
        # Under load the launcher's end of the processes can lose every line
        # of theirs, UCX's too (twice in about ten suites here): the status
        # and the missing banners are the stop, the words a note.
        grep -q 'Read-only file system' "$work/out.txt" "$work/err.txt" ||
          echo "NOTE [read_only_shm]: no word of the read-only /dev/shm from the library (its lines lost); standard error was: $err"
        ;;
    esac
    ;;
  shared_memory_runs_out)
    # 8 MB of /dev/shm and 9.6 MB of items. Open MPI's posix component makes
    # the window's backing without checking the free space, as a window made
    # while other jobs still had room is: the room runs out in the fill.
    # MPICH makes its window's file without a check too, but its transport
    # takes part of /dev/shm in MPI_Init and stops there with 8 MB ("No
    # resources are available"): its /dev/shm has 16 MB (set above).
    printf 'number_of_items=1200000;seed=100;randomize=1\n' >"$config"
    launch_command 2 "$program"
    run_command env OMPI_MCA_shmem=posix
    [ "$status" -ne 0 ] || fail "exit status 0, expected a non-zero status"
    [ "$status" -lt 128 ] || fail "exit status $status, a signal; expected the program's own stop"
    expect_err_line "$memory_message"
    ! grep -q -i 'bus error' "$work/err.txt" || fail "a rank died of SIGBUS: $err"
    ;;
  *)
    fail "unknown case"
    ;;
esac

[ "$failed" -eq 0 ] && echo "PASS [$case_name]"
exit "$failed"
