#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The job's shared memory beside other users, and shared memory that runs out
# after the banners.
# Usage: shared_memory_test.sh CASE PATH_TO_PROGRAM [LAUNCHER LINE...] (see launcher.sh)
#   runs_out_at_start_up   the test build's hook (kestrel_fault_hook) fills
#   runs_out_in_fill       /dev/shm at that point of every run: each ends
#   runs_out_in_sweeps     with a line of the program's (or, at start-up,
#   runs_out_at_check      the library's refusal of the window), never a signal
#   planted_names          another user plants the names of the victim's
#                          directory and of every file the job makes (a
#                          symlink to a file of the victim's, a read-only
#                          file, a file it cuts short): every job sorts or
#                          stops with a line of the program's, and the
#                          victim's file is never written
#   directory_after_kill   what jobs killed by SIGKILL leave: the launcher
#                          killed, Open MPI's segments in the user's one
#                          directory and its session directory under TMPDIR;
#                          one rank or every rank killed, nothing; MPICH,
#                          nothing (or its window's file, mode 0600)
#   exposed_shm            /dev/shm not sticky and writable by others (0777,
#                          0757), another user renaming whatever it finds:
#                          with the user's runtime directory on a tmpfs, the
#                          job's files go there (Open MPI) and the job sorts
#                          out of reach; without one, with one too small for
#                          the window, or under MPICH, node rank 0 says once
#                          that the shared memory is reachable by other
#                          users
#   one_directory_chosen   the user names one of Open MPI's two backing
#                          directories (each way): the other still goes to
#                          the private directory
#   few_inodes             a /dev/shm whose inodes another user's files took:
#                          the library's stop, after the banners (Open MPI,
#                          status 16) or before them (MPICH, status 15)
#   posix_names_planted    another user's open_mpi.0000 to open_mpi.0255 in
#                          /dev/shm: with OMPI_MCA_shmem=posix, Open MPI's
#                          launcher stops (status 1, no banner); under the
#                          default settings the job sorts
# Every case needs root: it runs in a private mount namespace with a tmpfs of
# its own on /dev/shm (and, where a case needs one, on /run/user), with the
# jobs as user nobody and the other user as a user id no one has (65533). The
# cases that see where the library makes its files read strace's log of the
# job. It exits 77 (reported by CTest as skipped) when it cannot run here.
set -u
case_name=$1
program=$2
. "$(dirname "$0")/launcher.sh"
# shellcheck source=check_support.sh
. "$(dirname "$0")/check_support.sh"
attacker_script=$(cd "$(dirname "$0")" && pwd)/shm_attacker.py

skip() {
  echo "SKIP [$case_name]: $*"
  exit 77
}

[ "$(id -u)" -eq 0 ] || skip "needs root (a private /dev/shm and two other users)"
if ! command -v unshare >/dev/null || ! command -v setpriv >/dev/null; then
  skip "needs unshare and setpriv (util-linux)"
fi
# The other user's python: the system's, which every user may run.
python=/usr/bin/python3
[ -x "$python" ] || skip "needs $python (the other user's watcher)"
if [ -z "${KESTREL_PRIVATE_SHM:-}" ]; then
  unshare --mount true 2>/dev/null || skip "unshare --mount is not permitted here"
  KESTREL_PRIVATE_SHM=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
# Room for the window of a sort that runs for seconds where jobs are killed;
# a tmpfs takes memory only for what is written.
size=256m options=
case $case_name in
  directory_after_kill) size=4g ;;
  # Room for the directory and a few files: another user takes the rest.
  few_inodes) options=,nr_inodes=64 ;;
esac
mount -t tmpfs -o "size=$size,mode=1777$options" kestrel-shm /dev/shm ||
  skip "cannot mount a tmpfs on /dev/shm in a private mount namespace"
case $case_name in
  exposed_shm | one_directory_chosen)
    command -v strace >/dev/null || skip "needs strace (to see where the library makes its files)"
    ;;
esac

enter_scratch_directory
chmod 0755 "$work"
# A copy of the program that any user may run, whatever the build's path.
cp "$program" "$work/kestrel" || exit 2
chmod 0755 "$work/kestrel"
binary=$work/kestrel
# And of the attacker's script, which the other user must be able to read
# wherever the checkout lies (under a home of mode 0700, say).
cp "$attacker_script" "$work/shm_attacker.py" || exit 2
chmod 0644 "$work/shm_attacker.py"
attacker_script=$work/shm_attacker.py
config='e:\kestrel.cfg'
err_file=$work/err.txt
window_message='It appears as if there is not enough space for /dev/shm/kestrel-65534/osc_sm'
library_message='Not enough shared memory for the MPI library...'
victim=65534
attacker=65533
as_victim=(setpriv --reuid="$victim" --regid="$victim" --clear-groups env
  -u OMPI_MCA_osc_sm_backing_directory -u OMPI_MCA_btl_vader_backing_directory "HOME=$work/home")
as_attacker=(setpriv --reuid="$attacker" --regid="$attacker" --clear-groups)
mkdir -p "$work/home" && chown "$victim:$victim" "$work/home" "$work"
# The library the program runs with (launcher.sh): Open MPI's files go to the
# user's own directory, MPICH's stay in /dev/shm under names of mkstemp's.
library=$mpi_library

# run_job PROCS [ENV...]: the job as the victim, bounded, behind `tracer`
# when a case sets it; sets status.
tracer=()
run_job() {
  local procs=$1
  shift
  launch_command "$procs" "$binary"
  run_bounded "$work/out.txt" "$err_file" "${tracer[@]}" "${as_victim[@]}" "$@" \
    "${mpi_command[@]}"
}

# created_files: every file the traced job made (open with O_CREAT) whose name
# is one of the libraries' shared-memory files, one path a line.
trace_log=$work/trace.txt
created_files() {
  grep -E 'open(at)?\(.*O_CREAT' "$trace_log" |
    grep -o -E '"[^"]*(vader_segment|osc_sm|mpich_shar_tmp|ucx_shm_posix)[^"]*"' | tr -d '"'
  return 0
}

# The user's runtime directory, as systemd makes it: a tmpfs of its own, mode
# 0700, under a /run/user that only root may write (here a tmpfs of the
# namespace, so that nothing reaches the machine's /run).
# make_runtime_directory [SIZE]: of SIZE (default 256m).
runtime=/run/user/$victim
make_runtime_directory() {
  # A minimal root without systemd has no /run/user: make the mount point.
  [ -d /run/user ] || mkdir -m 0755 /run/user || exit 2
  mountpoint -q /run/user || mount -t tmpfs -o mode=0755 kestrel-run /run/user || exit 2
  mkdir -p "$runtime" &&
    mount -t tmpfs -o "size=${1:-256m},mode=0700,uid=$victim,gid=$victim" kestrel-runtime \
      "$runtime" || exit 2
}
remove_runtime_directory() {
  if mountpoint -q "$runtime"; then umount "$runtime" || exit 2; fi
  rmdir "$runtime" 2>/dev/null
  return 0
}

# The lines of standard error that say the job's shared memory is reachable
# by other users (src/platform/private_directory.h).
openmpi_notice='Shared memory reachable by other users: set OMPI_MCA_osc_sm_backing_directory and OMPI_MCA_btl_vader_backing_directory to a directory of your own...'
mpich_notice='Shared memory reachable by other users: MPICH keeps it in /dev/shm and has no parameter to move it...'
notice=$openmpi_notice
[ "$library" = mpich ] && notice=$mpich_notice

# expect_fault_status: the status of a job one of whose processes took the
# fault and ended with status 1: 1, or under MPICH's launcher also 9, the
# SIGKILL it sends the other processes, when it reports one of those.
expect_fault_status() {
  if [ "$library" = mpich ] && [ "$status" -eq 9 ]; then
    return 0
  fi
  expect_status 1
}

# expect_no_signal: the run ended by a status of its own, with no report of
# a signal from the library or the launcher.
expect_no_signal() {
  [ "$status" -lt 128 ] || fail "exit status $status, a signal; standard error was:
$(cat "$err_file")"
  ! grep -q -i -E 'bus error|segmentation fault|signal 7|signal 11' "$err_file" ||
    fail "a rank died of a signal; standard error was:
$(cat "$err_file")"
}

case $case_name in
  runs_out_at_start_up | runs_out_in_fill | runs_out_in_sweeps | runs_out_at_check)
    # Four ranks of 200000 descending items (two sweeps): a 25.6 MB window
    # in 256 MB.
    point=${case_name#runs_out_}
    point=${point#at_}
    point=${point#in_}
    point=${point//_/-}
    printf 'number_of_items=200000;seed=100;randomize=0\n' >"$config"
    # MPICH writes all of its own shared memory inside MPI_Init and makes the
    # window without a check of the room: there the items alone can run out.
    for detail in 'run 1' 'run 2' 'run 3'; do
      run_job 4 KESTREL_FAULT_AT="$point"
      rm -f /dev/shm/kestrel-fault-fill.*
      expect_no_signal
      case $library:$point in
        mpich:start-up | mpich:fill)
          expect_status 1
          expect_err_line "$memory_message"
          ;;
        mpich:sweeps)
          expect_status 0
          ;;
        openmpi:start-up)
          # The window is made after the fill of /dev/shm: the library checks
          # its room and refuses it, with status 17 (its launcher loses the
          # help text at times, "ORTE_ERROR_LOG: ... show_help.c", and
          # leaves the error report of the window's call).
          if [ "$status" -eq 17 ]; then
            grep -q -F -e "$window_message" -e 'error occurred in MPI_Win_allocate_shared' \
              -e 'ORTE_ERROR_LOG: ' "$err_file" ||
              fail "status 17 without the library's window message; standard error was:
$(cat "$err_file")"
          else
            expect_status 1
            expect_err_line "$library_message"
          fi
          ;;
        openmpi:fill)
          # The writers back their pages before writing: no signal at all.
          expect_status 1
          expect_err_line "$memory_message"
          ;;
        openmpi:sweeps)
          # The items were backed in the fill; the library's next page is not.
          expect_status 1
          expect_err_line "$library_message"
          ;;
        *:check)
          # The hook gave the items' pages back: the check's reads fault,
          # unless a page of the library's faulted first in another process.
          expect_fault_status
          grep -q -x -F -e "$memory_message" -e "$library_message" "$err_file" ||
            fail "neither '$memory_message' nor '$library_message'; standard error was:
$(cat "$err_file")"
          ;;
      esac
    done
    ;;
  planted_names)
    # The victim's file, which the other user can neither read nor write.
    mkdir -m 0700 "$work/victim" && chown "$victim:$victim" "$work/victim"
    victim_file=$work/victim/private.dat
    head -c 4096 /dev/urandom >"$victim_file" && chown "$victim:$victim" "$victim_file" &&
      chmod 0600 "$victim_file" || exit 2
    before=$(sha256sum <"$victim_file")
    # The attacker's log and stop file, in a directory it may write.
    mkdir -m 0777 "$work/attacker"
    printf 'number_of_items=1000000;seed=100;randomize=1\n' >"$config"
    for mode in symlink read-only truncate; do
      for procs in 2 3; do
        detail="$mode, $procs ranks"
        rm -rf /dev/shm/* "$work/attacker"/*
        log=$work/attacker/log.txt
        stop=$work/attacker/stop
        "${as_attacker[@]}" "$python" "$attacker_script" "$mode" "$victim" "$victim_file" \
          "$procs" "$stop" 60 "$log" &
        spy=$!
        for ((tenth = 0; tenth < 50; tenth++)); do
          [ -e "/dev/shm/kestrel-$victim" ] && break
          sleep 0.1
        done
        [ -e "/dev/shm/kestrel-$victim" ] || fail "the other user planted nothing"
        run_job "$procs"
        touch "$stop"
        wait "$spy"
        if [ "$status" -eq 0 ]; then
          [ ! -s "$err_file" ] || fail "sorted, but standard error was: $(cat "$err_file")"
        else
          fail "exit status $status, expected the sort; standard error was:
$(cat "$err_file")"
        fi
        ! grep -q -E '^(listed|opened|removed) ' "$log" ||
          fail "the other user reached in: $(grep -E '^(listed|opened|removed) ' "$log")"
        ! grep -q -E '^(planted|truncated) .*(vader_segment|osc_sm)' "$log" ||
          fail "the other user saw the job's names: $(grep -c '^planted ' "$log") plants"
        if [ "$(sha256sum <"$victim_file")" != "$before" ] ||
          [ "$(stat -c %s "$victim_file")" -ne 4096 ]; then
          fail "the victim's file was written"
        fi
        # The fresh directory the job made beside the taken name is gone.
        left=$(find /dev/shm -mindepth 1 -maxdepth 1 -name "kestrel-$victim.*")
        [ -z "$left" ] || fail "left in /dev/shm: $left"
      done
    done
    ;;
  directory_after_kill)
    # 2 x 6 x 10^7 items: a 1.9 GB window, 480 MB of it written, seconds of
    # sweeps.
    printf 'number_of_items=60000000;seed=100;randomize=1\n' >"$config"
    # Open MPI's session directory goes under TMPDIR: here one of the case's
    # own, so that other jobs of the machine's user nobody do not enter it.
    sessions=$work/tmp
    mkdir -m 0700 "$sessions" && chown "$victim:$victim" "$sessions"
    for detail in 'launcher killed' 'one rank killed' 'every rank killed' 'sorted after all'; do
      launch_command 2 "$binary"
      case $detail in
        'sorted after all')
          printf 'number_of_items=20000;seed=100;randomize=1\n' >"$config"
          run_job 2 "TMPDIR=$sessions"
          expect_status 0
          ;;
        *)
          "${as_victim[@]}" "TMPDIR=$sessions" "${mpi_command[@]}" >"$work/out.txt" \
            2>"$err_file" </dev/null &
          job=$!
          for ((tenth = 0; tenth < 300; tenth++)); do
            [ "$(grep -c 'Process ' "$work/out.txt")" -eq 2 ] && break
            sleep 0.1
          done
          sleep 0.5
          case $detail in
            'launcher killed') kill -KILL "$job" ;;
            'one rank killed') kill -KILL "$(job_ranks | head -n 1)" ;;
            *) for rank in $(job_ranks); do kill -KILL "$rank" 2>/dev/null; done ;;
          esac
          wait "$job"
          ! grep -q 'Incorrect\|Not enough\|not enough space' "$err_file" ||
            fail "the job stopped by itself before it was killed: $(cat "$err_file")"
          for ((tenth = 0; tenth < 100; tenth++)); do
            [ -z "$(job_ranks)" ] && break
            sleep 0.1
          done
          [ -z "$(job_ranks)" ] || fail "ranks still running: $(job_ranks | paste -sd' ')"
          ;;
      esac
      entries=$(ls -A /dev/shm)
      sessions_left=$(find "$sessions" -mindepth 1 -maxdepth 1 -printf '%f\n')
      if [ "$library" = mpich ]; then
        # MPICH has no session directory. A job killed while it makes its
        # window may leave the file, of its own user and mode 0600: no other
        # user can open it.
        others=$(find /dev/shm -mindepth 1 ! \( -user "$victim" -perm 0600 -name 'mpich_shar_tmp*' \))
        [ -z "$others" ] || fail "/dev/shm holds: $(paste -sd' ' <<<"$others")"
        [ -z "$sessions_left" ] || fail "left under TMPDIR: $(paste -sd' ' <<<"$sessions_left")"
        [ -z "$entries" ] || echo "[$detail] left in /dev/shm: $(paste -sd' ' <<<"$entries")"
        rm -f /dev/shm/mpich_shar_tmp*
        continue
      fi
      # One directory, the user's, reused by every job; no fresh one beside it.
      [ "$entries" = "kestrel-$victim" ] || fail "/dev/shm holds: $(paste -sd' ' <<<"$entries")"
      [ "$(stat -c '%a %u' "/dev/shm/kestrel-$victim")" = "700 $victim" ] ||
        fail "the directory is $(stat -c '%a %u' "/dev/shm/kestrel-$victim")"
      files=$(find "/dev/shm/kestrel-$victim" -mindepth 1 -printf '%f\n')
      windows=$(grep '^osc_sm\.' <<<"$files")
      [ -z "$windows" ] || fail "a window's file is left: $windows"
      if [ "$detail" = 'launcher killed' ]; then
        # The ranks die with their launcher before they remove anything: each
        # one's transport segment stays, and the launcher's session
        # directory.
        segments=$(grep -c '^vader_segment\.' <<<"$files")
        [ "$segments" -eq 2 ] || fail "$segments segments left, expected the 2 ranks': $files"
        [ "$sessions_left" = "ompi.$(hostname).$victim" ] ||
          fail "under TMPDIR: '$sessions_left', expected the session directory"
      else
        # A killed rank's launcher ends the others and removes what they made.
        [ -z "$files" ] || fail "left in the directory: $(paste -sd' ' <<<"$files")"
        [ -z "$sessions_left" ] || fail "left under TMPDIR: $(paste -sd' ' <<<"$sessions_left")"
      fi
      # Each kill on its own: what one left is not counted again.
      rm -rf "${sessions:?}"/* "/dev/shm/kestrel-$victim"/*
    done
    ;;
  exposed_shm)
    # Another user renames whatever of the victim's it finds in /dev/shm and
    # in any directory under it it may enter. 0757 lets others write but not
    # the group: the parent's test must ask for both bits.
    mkdir -m 0777 "$work/attacker"
    printf 'number_of_items=1000000;seed=100;randomize=1\n' >"$config"
    tracer=(strace -f -qq -e 'trace=open,openat' -o "$trace_log")
    for shm_mode in 0777 0757; do
      for place in 'runtime directory' 'no runtime directory'; do
        detail="/dev/shm $shm_mode, $place"
        chmod "$shm_mode" /dev/shm
        rm -rf /dev/shm/* "$work/attacker"/*
        if [ "$place" = 'runtime directory' ]; then
          make_runtime_directory
        else
          remove_runtime_directory
        fi
        log=$work/attacker/log.txt
        stop=$work/attacker/stop
        "${as_attacker[@]}" "$python" "$attacker_script" rename "$victim" /nonexistent 3 "$stop" \
          60 "$log" &
        spy=$!
        run_job 3
        touch "$stop"
        wait "$spy"
        made=$(created_files)
        [ -n "$made" ] || fail "strace saw no shared-memory file made; its log is $(wc -l <"$trace_log") lines"
        if [ "$library" = openmpi ] && [ "$place" = 'runtime directory' ]; then
          # Every file of the job in the runtime directory, none where the
          # other user looks: the job sorts and prints nothing.
          # The sort, and no notice. Open MPI's posix probe of /dev/shm, renamed
          # away before the library removed it, may give its warning about
          # shm_unlink(2) (1 run of 12 here); nothing else may show.
          expect_status 0
          expect_no_err_line "$notice"
          if [ -s "$err_file" ] && ! grep -q -F 'shm_unlink(2)' "$err_file"; then
            fail "sorted, but standard error was: $(cat "$err_file")"
          fi
          elsewhere=$(grep -v -F "$runtime/kestrel-$victim/" <<<"$made")
          [ -z "$elsewhere" ] || fail "files made out of the runtime directory: $elsewhere"
          # Open MPI's posix component tries shm_open in /dev/shm in every
          # process (open_mpi.NNNN, made and removed at once, holding
          # nothing): the other user may see and rename that probe only.
          reached=$(grep -E '^(seen|opened|removed) ' "$log" | grep -v -E ' /dev/shm/open_mpi\.[0-9]{4}$')
          [ -z "$reached" ] || fail "the other user reached the job's files: $reached"
          left=$(find /dev/shm -mindepth 1 -maxdepth 1 -printf '%f\n' |
            grep -v -E '^open_mpi\.[0-9]{4}\.taken$')
          [ -z "$left" ] || fail "/dev/shm holds: $(paste -sd' ' <<<"$left")"
        else
          # No safe place (or one the library cannot use): the run goes on,
          # and node rank 0 says so once after its banner. What the renames
          # do to the run is the library's (a stop in MPICH's MPI_Init before
          # any banner, Open MPI's segments gone): it is reported, not judged.
          if [ "$(grep -c '@mpiexec] Process ' "$work/out.txt")" -eq 3 ]; then
            expect_err_lines "$notice" 1
          fi
          [ "$status" -ne 0 ] && echo "[$detail] under the renames: status $status"
          grep -q -E '^removed ' "$log" &&
            echo "[$detail] the other user renamed $(grep -c '^removed ' "$log") names"
          # The program made no directory of its own in the exposed /dev/shm.
          [ ! -e "/dev/shm/kestrel-$victim" ] || fail "a directory made in the exposed /dev/shm"
          # Without the other user: the sort, and the notice once.
          rm -rf /dev/shm/*
          run_job 3
          expect_status 0
          expect_err_lines "$notice" 1
          [ "$(wc -l <"$err_file")" -eq 1 ] || fail "more than the notice: $(cat "$err_file")"
        fi
      done
    done
    tracer=()
    if [ "$library" = openmpi ]; then
      # A runtime directory too small for the window (28.8 MB and the 5 %
      # Open MPI keeps free, in 16 MB) is no safe place, as none is: the job
      # sorts where the library chooses, node rank 0 says so once, and
      # nothing of the job's is made in the runtime directory.
      detail='runtime directory of 16 MB, a window of 28.8 MB'
      rm -rf /dev/shm/*
      make_runtime_directory 16m
      printf 'number_of_items=400000;seed=100;randomize=1\n' >"$config"
      tracer=(strace -f -qq -e 'trace=open,openat' -o "$trace_log")
      run_job 3
      tracer=()
      expect_status 0
      expect_err_lines "$notice" 1
      [ "$(wc -l <"$err_file")" -eq 1 ] || fail "more than the notice: $(cat "$err_file")"
      made=$(created_files)
      [ -n "$made" ] || fail "strace saw no shared-memory file made; its log is $(wc -l <"$trace_log") lines"
      inside=$(grep -F "$runtime/" <<<"$made")
      [ -z "$inside" ] || fail "files made in the runtime directory too small for the window: $inside"
      remove_runtime_directory
    fi
    remove_runtime_directory
    chmod 1777 /dev/shm
    # And where /dev/shm keeps its entries, nothing is said.
    detail='/dev/shm 1777'
    rm -rf /dev/shm/*
    printf 'number_of_items=20000;seed=100;randomize=1\n' >"$config"
    run_job 3
    expect_status 0
    [ ! -s "$err_file" ] || fail "sorted, but standard error was: $(cat "$err_file")"
    ;;
  one_directory_chosen)
    # A directory of the victim's own for the one the user names.
    own=$work/own
    mkdir -m 0700 "$own" && chown "$victim:$victim" "$own"
    printf 'number_of_items=20000;seed=100;randomize=1\n' >"$config"
    tracer=(strace -f -qq -e 'trace=open,openat' -o "$trace_log")
    for chosen in window transport; do
      detail="the user chose the $chosen's directory"
      rm -rf /dev/shm/* "${own:?}"/*
      case $chosen in
        window) run_job 3 "OMPI_MCA_osc_sm_backing_directory=$own" ;;
        transport) run_job 3 "OMPI_MCA_btl_vader_backing_directory=$own" ;;
      esac
      expect_status 0
      [ ! -s "$err_file" ] || fail "sorted, but standard error was: $(cat "$err_file")"
      # MPICH reads neither parameter: its files stay where it makes them.
      [ "$library" = openmpi ] || continue
      made=$(created_files)
      windows=$(grep -F '/osc_sm.' <<<"$made")
      segments=$(grep -F '/vader_segment.' <<<"$made")
      if [ -z "$windows" ] || [ -z "$segments" ]; then
        fail "strace saw windows '$windows' and segments '$segments'"
      fi
      if [ "$chosen" = window ]; then
        user_files=$windows other_files=$segments
      else
        user_files=$segments other_files=$windows
      fi
      wrong=$(grep -v -F "$own/" <<<"$user_files")
      [ -z "$wrong" ] || fail "the user's directory was not used for: $wrong"
      wrong=$(grep -v -F "/dev/shm/kestrel-$victim/" <<<"$other_files")
      [ -z "$wrong" ] || fail "not in the private directory: $wrong"
    done
    ;;
  few_inodes)
    # The other user takes every inode but none; the victim's job cannot make
    # its directory nor any file.
    for ((i = 0; i < 64; i++)); do
      "${as_attacker[@]}" touch "/dev/shm/taken.$i" 2>/dev/null || break
    done
    [ "$(stat -f -c %d /dev/shm)" -eq 0 ] || fail "inodes left: $(stat -f -c %d /dev/shm)"
    printf 'number_of_items=20000;seed=100;randomize=1\n' >"$config"
    for detail in 'run 1' 'run 2' 'run 3'; do
      run_job 3
      expect_no_signal
      banners=$(grep -c '@mpiexec] Process ' "$work/out.txt")
      case $library in
        openmpi)
          # The transport falls back; the window's file cannot be made.
          expect_status 16
          [ "$banners" -eq 3 ] || fail "$banners banners, expected 3 before the library's stop"
          if ! grep -q -F 'open(2)' "$err_file" ||
            ! grep -q -F 'No space left on device' "$err_file"; then
            fail "no word of open(2) and its error from the library; standard error was:
$(cat "$err_file")"
          fi
          ;;
        mpich)
          # UCX writes its lines to standard output; MPICH's "Fatal error in
          # internal_Init" reaches standard error in some runs only (7 of 12
          # here), as the launcher ends the processes.
          expect_status 15
          [ "$banners" -eq 0 ] || fail "$banners banners before the library's stop in MPI_Init"
          # Under load the launcher's end of the processes can lose every
          # line of theirs, UCX's too (1 of 6 runs at load 32 here): the
          # status and the missing banners are the stop, the words a note.
          grep -q -F 'No space left on device' "$work/out.txt" "$err_file" ||
            echo "[$detail] NOTE: no 'No space left on device' from the library (its lines lost); standard output was: $(cat "$work/out.txt")"
          ;;
      esac
      for line in "$count_message" "$open_message" "$values_message" "$memory_message"; do
        expect_no_err_line "$line"
      done
    done
    ;;
  posix_names_planted)
    # Every name Open MPI's posix component tries, made first by another user.
    for ((i = 0; i < 256; i++)); do
      "${as_attacker[@]}" touch "$(printf '/dev/shm/open_mpi.%04d' "$i")" || exit 2
    done
    printf 'number_of_items=20000;seed=100;randomize=1\n' >"$config"
    choices=('default settings')
    [ "$library" = openmpi ] && choices+=('OMPI_MCA_shmem=posix')
    for choice in "${choices[@]}"; do
      for run in 1 2 3; do
        detail="$choice, run $run"
        if [ "$choice" = 'default settings' ]; then
          run_job 3
          expect_status 0
          [ "$(grep -c '@mpiexec] Process ' "$work/out.txt")" -eq 3 ] || fail "not 3 banners"
        else
          run_job 3 OMPI_MCA_shmem=posix
          # The launcher's own start fails: no process starts.
          expect_status 1
          ! grep -q '@mpiexec] Process ' "$work/out.txt" || fail "a banner: $(cat "$work/out.txt")"
          grep -q -F 'posix: file name search - max attempts exceeded' "$err_file" ||
            fail "no word of the posix component's names; standard error was:
$(cat "$err_file")"
        fi
      done
    done
    ;;
  *)
    fail "unknown case"
    ;;
esac

[ "$failed" -eq 0 ] && echo "PASS [$case_name]"
exit "$failed"
