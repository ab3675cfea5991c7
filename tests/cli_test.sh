#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Runs the kestrel program as a user would, in a scratch directory, and checks
# its standard output, standard error and exit status.
# Usage: cli_test.sh CASE PATH_TO_KESTREL [LAUNCHER LINE...] (see launcher.sh)
set -u
case_name=$1
program=$2
# shellcheck source=launcher.sh
. "$(dirname "$0")/launcher.sh"
# shellcheck source=check_support.sh
. "$(dirname "$0")/check_support.sh"

enter_scratch_directory
config='e:\kestrel.cfg'

# run NPROCS [ARGS...]: runs the program, bounded; sets status, out, err.
run() {
  local procs=$1
  shift
  launch_command "$procs" "$program" "$@"
  run_bounded out.txt err.txt "${mpi_command[@]}"
  out=$(cat out.txt)
  err=$(cat err.txt)
}

# expect_banners N: standard output is exactly one banner per world rank.
expect_banners() {
  local n=$1 rank lines
  lines=$(wc -l <out.txt)
  [ "$lines" -eq "$n" ] || fail "standard output has $lines lines, expected $n banners; it was:
$out"
  for ((rank = 0; rank < n; rank++)); do
    grep -q -x -E "\[[^@]+@mpiexec\] Process $rank of $n" out.txt ||
      fail "no banner 'Process $rank of $n'; standard output was:
$out"
  done
}

good='number_of_items=100;seed=10;randomize=1'

# expect_writer_waiting: the process `writer` is waiting in its open of a FIFO
# for a reader (the kernel's wait_for_partner); fails after 10 s otherwise.
expect_writer_waiting() {
  local tries
  for ((tries = 0; tries < 1000; tries++)); do
    [ "$(cat "/proc/$writer/wchan" 2>/dev/null)" = wait_for_partner ] && return 0
    sleep 0.01
  done
  fail "the FIFO's writer is not waiting in its open: wait channel $(cat "/proc/$writer/wchan")"
}

case $case_name in
  one_process)
    # No configuration file: had it been opened, the open message would show.
    run 1
    expect_status 1
    expect_err_line "$count_message" 1
    [ "$(grep -c -x -F -- "$count_message" err.txt)" -eq 1 ] || fail "count message not exactly once"
    expect_no_err_line "$open_message"
    [ ! -s out.txt ] || fail "standard output not empty: $out"
    ;;
  two_processes | three_processes)
    procs=2
    [ "$case_name" = three_processes ] && procs=3
    printf '%s\n' "$good" >"$config"
    run "$procs"
    expect_status 0
    expect_banners "$procs"
    [ ! -s err.txt ] || fail "standard error not empty: $err"
    ;;
  missing_file)
    for detail in 'no file' 'dangling symbolic link'; do
      [ "$detail" = 'no file' ] || ln -s "$work/absent" "$config"
      run 2
      expect_status 1
      expect_err_line "$open_message" 1
      expect_no_err_line "$values_message"
      expect_banners 2
    done
    ;;
  not_a_configuration)
    # Files that hold no configuration text: the values message.
    for detail in 'empty file' 'binary file' 'white space only' \
      'several megabytes of garbage'; do
      rm -rf "$config"
      case $detail in
        'empty file') : >"$config" ;;
        'binary file') cp "$program" "$config" ;;
        'white space only') for ((i = 0; i < 400; i++)); do printf ' \t\r\n\v\f'; done >"$config" ;;
        'several megabytes of garbage') yes 'number_of_items=x;seed=1;randomize=1' |
          head -c 5000000 >"$config" ;;
      esac
      run 2
      expect_status 1
      expect_err_line "$values_message" 1
      expect_no_err_line "$open_message"
    done
    ;;
  not_a_file)
    # Only a regular file is opened: a FIFO would block the open until a
    # writer came, a directory or a device holds no text (and opening a
    # terminal device makes one). Each is refused as a file that cannot be
    # opened, under every MPI-IO alike.
    # The FIFO has a writer waiting in its open, which any open for reading
    # would release (even a non-blocking one, refused afterwards): it must
    # still be waiting once the run is over. Once released it never waits in
    # the open again, so the kernel's wait channel tells, whatever the timing.
    for detail in directory FIFO 'link to /dev/ptmx' 'link to /dev/null'; do
      rm -rf "$config"
      writer=
      case $detail in
        directory) mkdir "$config" ;;
        FIFO)
          mkfifo "$config"
          bash -c 'exec 3>"$1"; : >released' writer "$config" &
          writer=$!
          # Not left waiting for ever should the case end early (a hung run).
          trap 'kill "$writer" 2>/dev/null; rm -rf "$work"' EXIT
          expect_writer_waiting
          ;;
        'link to /dev/ptmx') ln -s /dev/ptmx "$config" ;;
        'link to /dev/null') ln -s /dev/null "$config" ;;
      esac
      run 2
      expect_status 1
      expect_err_line "$open_message" 1
      expect_no_err_line "$values_message"
      if [ -n "$writer" ]; then
        if [ "$(cat "/proc/$writer/wchan" 2>/dev/null)" != wait_for_partner ] || [ -e released ]; then
          fail "the FIFO's writer was released: the run opened the FIFO"
        fi
        kill "$writer" 2>/dev/null
        wait "$writer" 2>/dev/null
      fi
    done
    ;;
  fifo_swapped_in)
    # The test build's hook puts a FIFO in the file's place between the look
    # at the name and the open (KESTREL_FAULT_AT=config-open), in every
    # process: the look at the opened descriptor refuses it, with the open
    # message, before the library is handed a FIFO whose open would wait for
    # a writer for ever.
    printf '%s\n' "$good" >"$config"
    export KESTREL_FAULT_AT=config-open
    run 2
    expect_status 1
    expect_err_line "$open_message" 2
    expect_no_err_line "$values_message"
    [ -p "$config" ] || fail "no FIFO in the file's place: the hook did not run"
    ;;
  slow_stderr_reader)
    # Four processes stop, each with its line, their standard error a FIFO
    # whose reader (kestrel_slow_stderr_reader) reads nothing for 500 ms after
    # the first byte, as a launcher's proxy on a busy machine: the stop must
    # wait until its lines are read (a second at most) before the abort that
    # would end such a reader with them. The reader fails when every process
    # had gone first, leaving its lines unread; it reads them anyway, to show
    # which. fatal_stop: the values message from every process;
    # fatal_stop_together: the open message from every process.
    reader=${KESTREL_TEST_STDERR_READER:?the tests set it to kestrel_slow_stderr_reader}
    printf '#!/bin/sh\nexec %q "$@" 2>%q\n' "$program" "$work/stderr.fifo" >stderr_to_fifo
    chmod +x stderr_to_fifo
    kestrel=$program
    program=$work/stderr_to_fifo
    err_file=read.txt
    for detail in fatal_stop fatal_stop_together; do
      rm -f "$config" stderr.fifo read.txt
      line=$open_message
      if [ "$detail" = fatal_stop ]; then
        printf '%s\n' 'number_of_items=0;seed=10;randomize=1' >"$config"
        line=$values_message
      fi
      mkfifo stderr.fifo
      timeout 60 "$reader" stderr.fifo 500 read.txt 2>reader.txt &
      reader_pid=$!
      run 4
      wait "$reader_pid"
      reader_status=$?
      [ "$reader_status" -eq 0 ] || fail "the lines were not read before the processes ended" \
        "(reader's status $reader_status): $(cat reader.txt)"
      expect_status 1
      expect_err_lines "$line" 4
    done
    program=$kestrel
    err_file=err.txt
    ;;
  romio_names)
    # Names that ROMIO (MPICH's MPI-IO, Open MPI's romio321) would read as
    # the built-in name behind its own "ufs:" prefix, and a "ufs:" tree in the
    # working directory: none of them is ever read. Each planted text would
    # change the outcome if it were: the valid one would sort, the refused one
    # would give the values message.
    mkdir -p 'ufs:/dev'
    : >'ufs:/dev/null'
    for detail in 'valid ufs: name, no file' 'refused ufs: name, valid file'; do
      rm -f "$config"
      case $detail in
        'valid ufs: name, no file')
          printf '%s\n' "$good" >"ufs:$config"
          run 2
          expect_status 1
          expect_err_line "$open_message" 1
          expect_no_err_line "$values_message"
          ;;
        'refused ufs: name, valid file')
          printf '%s\n' 'number_of_items=0;seed=0;randomize=7' >"ufs:$config"
          printf '%s\n' "$good" >"$config"
          run 2
          expect_status 0
          expect_banners 2
          [ ! -s err.txt ] || fail "standard error not empty: $err"
          ;;
      esac
    done
    ;;
  large_valid_file)
    # Only the first 1024 bytes count: a valid line there is accepted.
    { printf '%s\n' "$good"; head -c 5000000 /dev/urandom; } >"$config"
    run 2
    expect_status 0
    expect_banners 2
    [ ! -s err.txt ] || fail "standard error not empty: $err"
    ;;
  bad_values)
    # Two randomize numbers that name no fill mode of the table: one above its
    # greatest and one below its least.
    mapfile -t numbers < <("$(dirname "$program")/kestrel_fill_modes" | cut -f 2 | sort -n)
    [ ${#numbers[@]} -gt 0 ] || fail "kestrel_fill_modes beside $program printed no fill modes"
    for text in 'number_of_items=0;seed=10;randomize=1' \
      "number_of_items=5;seed=10;randomize=$((numbers[-1] + 1))" \
      "number_of_items=5;seed=10;randomize=$((numbers[0] - 1))" 'number_of_items=5;seed=10' ''; do
      printf '%s' "$text" >"$config"
      run 2
      expect_status 1
      expect_err_line "$values_message" 1
      expect_no_err_line "$open_message"
    done
    ;;
  good_run | good_run_descending)
    mode=1
    [ "$case_name" = good_run_descending ] && mode=0
    printf 'number_of_items=2000;seed=1000;randomize=%s\r\n' "$mode" >"$config"
    run 3
    expect_status 0
    expect_banners 3
    [ ! -s err.txt ] || fail "standard error not empty: $err"
    ;;
  extra_arguments)
    printf '%s' "$good" >"$config"
    run 2 --help -n 7 'number_of_items=0;seed=0;randomize=9'
    expect_status 0
    expect_banners 2
    [ ! -s err.txt ] || fail "standard error not empty: $err"
    ;;
  *)
    fail "unknown case"
    ;;
esac

[ "$failed" -eq 0 ] && echo "PASS [$case_name]"
exit "$failed"
