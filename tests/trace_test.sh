#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Runs the kestrel program with and without KESTREL_TRACE, in a scratch
# directory, and checks what the trace leaves behind: one valid file per rank
# that tests/trace_check.py accepts, nothing at all when off, one line on
# standard error when the directory cannot be used, a line from each process
# whose own file could not be written, the timeline script's merged trace,
# picture and summary, and the refill of a run's items from its trace.
# Usage: trace_test.sh CASE PATH_TO_KESTREL PYTHON3 [LAUNCHER LINE...]
# (the launcher line as in launcher.sh)
# The case few_inodes needs root (a tmpfs of its own in a private mount
# namespace) and exits 77, reported by CTest as skipped, where it cannot run.
set -u
case_name=$1
program=$2
python=$3
source_dir=$(cd "$(dirname "$0")/.." && pwd)
all_arguments=("$@")
set -- "$1" "$2" "${@:4}"
. "$source_dir/tests/launcher.sh"
# shellcheck source=check_support.sh
. "$source_dir/tests/check_support.sh"

skip() {
  echo "SKIP [$case_name]: $*"
  exit 77
}
if [ "$case_name" = few_inodes ] && [ -z "${KESTREL_PRIVATE_MOUNTS:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root (a tmpfs of its own)"
  unshare --mount true 2>/dev/null || skip "unshare --mount is not permitted here"
  KESTREL_PRIVATE_MOUNTS=1 exec unshare --mount --propagation private \
    bash "$0" "${all_arguments[@]}"
fi

# The fill modes of the table, beside the program: name and randomize number.
fill_modes=$(dirname "$program")/kestrel_fill_modes
mapfile -t modes < <("$fill_modes" | cut -f 1,2)
[ ${#modes[@]} -gt 0 ] || { echo "FAIL [$case_name]: $fill_modes printed no fill modes"; exit 1; }

enter_scratch_directory
config='e:\kestrel.cfg'
procs=4
count=3000

# run [ENV...]: runs the program with 4 processes and the given environment
# settings; sets status and err.
run() {
  launch_command "$procs" "$program"
  run_bounded out.txt err.txt env "$@" "${mpi_command[@]}"
  err=$(cat err.txt)
}

expect_sorted_run() {
  [ "$status" -eq 0 ] || fail "exit status $status, expected 0; standard error was:
$err"
  [ "$(grep -c -E '^\[[^@]+@mpiexec\] Process [0-9]+ of 4$' out.txt)" -eq 4 ] ||
    fail "standard output is not four banners: $(cat out.txt)"
}

# The files a run left in the scratch directory, besides the test's own.
leftovers() {
  local name
  for name in * .*; do
    case $name in
      . | .. | out.txt | err.txt | "$config" | plain) ;;
      *) [ -e "$name" ] || [ -L "$name" ] && echo "$name" ;;
    esac
  done
}

no_trace_message='kestrel: no trace written: '

# own_failure_line RANK STEP DIR: the line a process prints when its own file
# could not be written, for example after "cannot create ...".
own_failure_line() {
  echo "kestrel: world rank $1: trace file kestrel-trace-$1.json not written: cannot $2 in $3"
}

# written_ranks DIR: the ranks whose final trace file DIR holds, one a line.
written_ranks() {
  local rank
  for ((rank = 0; rank < procs; rank++)); do
    [ -f "$1/kestrel-trace-$rank.json" ] && echo "$rank"
  done
  return 0
}

case $case_name in
  on)
    # Every fill mode of the table. Descending items are replayed by the
    # checker in the lock order the trace shows; the others are checked for
    # structure. A link planted under a file's name is replaced, and what it
    # points to is left alone.
    for fill_mode in "${modes[@]}"; do
      read -r fill mode <<<"$fill_mode"
      detail="fill mode $fill"
      printf 'number_of_items=%s;seed=1000;randomize=%s\n' "$count" "$mode" >"$config"
      rm -rf trace victim && mkdir trace && echo keep >victim
      ln -s "$work/victim" trace/kestrel-trace-0.json
      run KESTREL_TRACE="$work/trace"
      expect_sorted_run
      [ ! -s err.txt ] || fail "standard error not empty: $err"
      [ "$(cat victim)" = keep ] || fail "the link's target was written"
      "$python" "$source_dir/tests/trace_check.py" trace "$procs" "$count" "$fill" ||
        fail "trace_check.py refused the files"
    done
    # One process of the node group with a seed of its own is found.
    sed -i 's/"generator_seed": [0-9]*/"generator_seed": 12345/' trace/kestrel-trace-2.json
    detail='one seed changed'
    "$python" "$source_dir/tests/trace_check.py" trace "$procs" "$count" random >check.txt &&
      fail "trace_check.py accepted a node group with two seeds"
    grep -q '^FAIL: the ranks of the node group differ in generator_seed' check.txt ||
      fail "trace_check.py did not name the seed: $(cat check.txt)"
    # A fill mode's name that the files' table does not hold is refused.
    detail='an unknown fill mode'
    "$python" "$source_dir/tests/trace_check.py" trace "$procs" "$count" no_such_mode \
      >check.txt 2>&1
    check_status=$?
    [ "$check_status" -eq 2 ] || fail "status $check_status, expected 2: $(cat check.txt)"
    grep -q "no fill mode is named 'no_such_mode'; the files' table holds: " check.txt ||
      fail "trace_check.py did not refuse the name: $(cat check.txt)"
    ;;
  refill)
    # The items refilled from node rank 0's trace alone, by the definition of
    # its fill mode that the trace records, have the checksum the run took of
    # its fill, in every mode of the table, over counts that split the fill
    # among the writers; the line names the mode and the values the items
    # hold (a seed above 32768 gives values up to 32768 only). A trace whose
    # fields disagree is refused, and another rank's file, which has no
    # checksum, says where it is.
    "$python" -c 'import numpy' 2>/dev/null || skip "needs numpy (python3-numpy)"
    for fill_mode in "${modes[@]}"; do
      read -r fill mode <<<"$fill_mode"
      for run in '100000 1000' '70001 40000' '5000 7'; do
        read -r items bound <<<"$run"
        detail="$items items, seed=$bound, fill mode $fill (randomize=$mode)"
        printf 'number_of_items=%s;seed=%s;randomize=%s\n' "$items" "$bound" "$mode" >"$config"
        rm -rf trace && mkdir trace
        run KESTREL_TRACE="$work/trace"
        expect_sorted_run
        "$python" "$source_dir/bench/trace_refill.py" trace/kestrel-trace-0.json \
          --items items.bin >refill.txt 2>&1 || fail "the refill does not match: $(cat refill.txt)"
        range=$("$python" -c 'import numpy, sys; a = numpy.fromfile(sys.argv[1], "<i8")
print(a.min(), "to", a.max())' items.bin)
        grep -q "^trace/kestrel-trace-0.json: $items items of fill mode $fill (randomize=$mode: .*, seed $bound, .*), from $range: checksum [0-9a-f]*, as recorded$" \
          refill.txt || fail "unexpected report (the items hold $range): $(cat refill.txt)"
        [ "$(stat -c %s items.bin)" -eq $((8 * items)) ] ||
          fail "items.bin holds $(stat -c %s items.bin) bytes, expected $((8 * items))"
        if [ "$fill" = random ] && [ "$bound" -gt 32768 ]; then
          [ "${range##* }" -le 32768 ] || fail "random items up to ${range##* }, above 32768"
        fi
      done
    done
    # The last run's trace, changed one field at a time: refused with a line
    # naming the field, or, for values the items depend on, a checksum that
    # does not match.
    mv trace good
    refusals=(
      'count|"count": 5000|"count": 4999|refused: count 4999 disagrees with the configuration'"'"'s number_of_items 5000'
      'randomize|"randomize": [0-9-]*}|"randomize": 12345}|refused: config randomize 12345 names 0 fill modes of the file'"'"'s table'
      'seed 0|"seed": 7,|"seed": 0,|refused: config {"number_of_items": 5000, "seed": 0,'
      'generator seed|"generator_seed": [0-9]*|"generator_seed": 4294967296|refused: generator_seed 4294967296 is not a 32-bit seed'
      'checksum form|"items_checksum": "[0-9a-f]*"|"items_checksum": "12345"|refused: items_checksum '"'"'12345'"'"' is not 16 hexadecimal digits'
      'definition|"definition": "[^"]*"}|"definition": "__import__(1)"}|refused: the definition '"'"'__import__(1)'"'"' holds Call'
      'checksum|"items_checksum": "[0-9a-f]*"|"items_checksum": "0123456789abcdef"|but the trace recorded 0123456789abcdef$'
    )
    for refusal in "${refusals[@]}"; do
      IFS='|' read -r detail from to line <<<"$refusal"
      rm -rf trace && cp -r good trace
      sed -i "s/$from/$to/g" trace/kestrel-trace-0.json
      cmp -s good/kestrel-trace-0.json trace/kestrel-trace-0.json && fail "the change left the file as it was"
      "$python" "$source_dir/bench/trace_refill.py" trace/kestrel-trace-0.json >refill.txt 2>&1
      refill_status=$?
      [ "$refill_status" -eq 1 ] || fail "status $refill_status, expected 1: $(cat refill.txt)"
      grep -q -F -- "${line%$}" refill.txt || fail "no line '$line': $(cat refill.txt)"
    done
    # Given the directory, the files must agree with each other as well.
    for refusal in 'count|"count": 5000|"count": 4999|count 4999 disagrees with trace/kestrel-trace-0.json'"'"'s 5000' \
      'config|"randomize": \([0-9-]*\)}|"randomize": 99}|config {"number_of_items": 5000, "seed": 7, "randomize": 99} disagrees' \
      'generator seed|"generator_seed": [0-9]*|"generator_seed": 12345|generator_seed 12345 is that of no node rank 0 on'; do
      IFS='|' read -r detail from to line <<<"$refusal"
      detail="rank 2's $detail"
      rm -rf trace && cp -r good trace
      sed -i "s/$from/$to/" trace/kestrel-trace-2.json
      "$python" "$source_dir/bench/trace_refill.py" trace >refill.txt 2>&1
      refill_status=$?
      [ "$refill_status" -eq 1 ] || fail "status $refill_status, expected 1: $(cat refill.txt)"
      grep -q -F -- "trace/kestrel-trace-2.json: refused: $line" refill.txt ||
        fail "no line 'trace/kestrel-trace-2.json: refused: $line': $(cat refill.txt)"
    done
    detail='the whole directory'
    "$python" "$source_dir/bench/trace_refill.py" good >refill.txt 2>&1 ||
      fail "the directory is refused: $(cat refill.txt)"
    detail='node rank 1'
    "$python" "$source_dir/bench/trace_refill.py" good/kestrel-trace-1.json 2>refill.txt
    refill_status=$?
    [ "$refill_status" -eq 2 ] || fail "status $refill_status, expected 2"
    grep -q 'node rank 0' refill.txt || fail "unexpected report: $(cat refill.txt)"
    ;;
  off)
    # Unset or empty, nothing is written anywhere the run can be seen from.
    printf 'number_of_items=%s;seed=1000;randomize=1\n' "$count" >"$config"
    for detail in unset empty; do
      if [ "$detail" = unset ]; then run -u KESTREL_TRACE; else run KESTREL_TRACE=; fi
      expect_sorted_run
      [ ! -s err.txt ] || fail "standard error not empty: $err"
      [ -z "$(leftovers)" ] || fail "the run left files: $(leftovers)"
    done
    ;;
  unwritable)
    # Root writes anywhere, so the directories are ones that cannot exist: a
    # path under a regular file, a regular file itself, a missing directory.
    printf 'number_of_items=%s;seed=1000;randomize=1\n' "$count" >"$config"
    echo 'a regular file' >plain
    for detail in 'under a regular file' 'a regular file' 'a missing directory'; do
      case $detail in
        'under a regular file') dir=$work/plain/trace reason='Not a directory' ;;
        'a regular file') dir=$work/plain reason='Not a directory' ;;
        'a missing directory') dir=$work/absent reason='No such file or directory' ;;
      esac
      run KESTREL_TRACE="$dir"
      expect_sorted_run
      n=$(grep -c -F -- "$no_trace_message" err.txt)
      [ "$n" -eq 1 ] || fail "standard error has $n lines saying no trace was written, expected 1:
$err"
      [ "$(wc -l <err.txt)" -eq 1 ] || fail "standard error has more than that line:
$err"
      grep -q -x -F -- "${no_trace_message}cannot open the directory KESTREL_TRACE=$dir ($reason)" \
        err.txt || fail "unexpected message: $err"
      [ "$(cat plain)" = 'a regular file' ] || fail "the regular file changed"
      [ -z "$(leftovers)" ] || fail "the run left files: $(leftovers)"
    done
    ;;
  not_writable)
    # A directory this user may not make files in is the same for every
    # process of the machine: one line, node rank 0's, says so. Root may make
    # files anywhere, so as root the run is user nobody's.
    printf 'number_of_items=%s;seed=1000;randomize=1\n' "$count" >"$config"
    mkdir trace
    prefix=()
    if [ "$(id -u)" -eq 0 ]; then
      command -v setpriv >/dev/null || skip "needs setpriv (util-linux) to run as nobody"
      chmod 0755 "$work" && cp "$program" "$work/kestrel" && chmod 0755 "$work/kestrel"
      program=$work/kestrel
      mkdir home && chown 65534:65534 home
      prefix=(setpriv --reuid=65534 --regid=65534 --clear-groups env "HOME=$work/home")
    else
      chmod 0555 trace
    fi
    launch_command "$procs" "$program"
    run_bounded out.txt err.txt "${prefix[@]}" env KESTREL_TRACE="$work/trace" "${mpi_command[@]}"
    err=$(cat err.txt)
    expect_sorted_run
    [ "$(wc -l <err.txt)" -eq 1 ] || fail "standard error is not one line:
$err"
    grep -q -x -F -- "${no_trace_message}cannot create a file in KESTREL_TRACE=$work/trace (Permission denied)" \
      err.txt || fail "unexpected message: $err"
    [ -z "$(ls -A trace)" ] || fail "the run wrote: $(ls -A trace)"
    ;;
  own_file_fails)
    # A directory standing under one process's temporary name: that process
    # alone says, with its rank, that its file is missing; the others write
    # theirs, and nobody says that no trace was written.
    printf 'number_of_items=%s;seed=1000;randomize=1\n' "$count" >"$config"
    for rank in 2 0; do
      detail="rank $rank"
      rm -rf trace && mkdir -p "trace/kestrel-trace-$rank.json.tmp"
      run KESTREL_TRACE="$work/trace"
      expect_sorted_run
      [ "$(wc -l <err.txt)" -eq 1 ] || fail "standard error is not one line:
$err"
      grep -q -x -F -- "$(own_failure_line "$rank" "create kestrel-trace-$rank.json.tmp" \
        "$work/trace") (File exists)" err.txt || fail "unexpected message: $err"
      written=$(written_ranks trace | tr '\n' ' ')
      expected=$(for ((r = 0; r < procs; r++)); do [ "$r" -eq "$rank" ] || echo "$r"; done |
        tr '\n' ' ')
      [ "$written" = "$expected" ] || fail "files of ranks $written written, expected $expected"
    done
    ;;
  few_inodes)
    # A trace directory with room for two files: the processes that find no
    # inode left each say so with their rank; nobody says no trace was written.
    printf 'number_of_items=%s;seed=1000;randomize=1\n' "$count" >"$config"
    mkdir trace
    mount -t tmpfs -o size=1m,nr_inodes=3,mode=0755 kestrel-trace "$work/trace" ||
      skip "cannot mount a tmpfs in a private mount namespace"
    run KESTREL_TRACE="$work/trace"
    expect_sorted_run
    written=$(written_ranks trace | wc -l)
    said=$(grep -c -E "^kestrel: world rank [0-3]: trace file kestrel-trace-[0-3]\.json not written: cannot create kestrel-trace-[0-3]\.json\.tmp in $work/trace \(No space left on device\)$" err.txt)
    [ "$written" -eq 2 ] || fail "$written files written, expected 2"
    [ "$said" -eq $((procs - written)) ] || fail "$said processes said their file is missing, expected $((procs - written)):
$err"
    [ "$(wc -l <err.txt)" -eq "$said" ] || fail "standard error has other lines:
$err"
    umount "$work/trace"
    ;;
  fatal_stop)
    # A run that ends through a fatal stop writes no trace.
    mkdir trace
    run KESTREL_TRACE="$work/trace"
    [ "$status" -eq 1 ] || fail "exit status $status, expected 1"
    [ -z "$(ls -A trace)" ] || fail "the stopped run wrote: $(ls -A trace)"
    ;;
  timeline)
    # The script beside the benchmarks merges, draws and summarises.
    printf 'number_of_items=%s;seed=1000;randomize=0\n' "$count" >"$config"
    mkdir trace
    run KESTREL_TRACE="$work/trace"
    expect_sorted_run
    "$python" "$source_dir/bench/trace_timeline.py" trace --merged merged.json \
      --png timeline.png >summary.txt 2>script_err.txt ||
      fail "trace_timeline.py failed: $(cat script_err.txt)"
    [ "$(head -c 8 timeline.png | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
      fail "timeline.png is not a PNG"
    "$python" - "$procs" <<'EOF' || fail "merged.json is not the ranks' events together"
import json, sys
events = json.load(open("merged.json"))["traceEvents"]
procs = int(sys.argv[1])
pids = {e["pid"] for e in events if e["ph"] == "X"}
holds = [e for e in events if e["name"] == "lock hold"]
assert pids == set(range(procs)), pids
assert len(holds) >= procs, len(holds)
EOF
    sweeps=$(sed -n 's/^kestrel trace: 4 ranks, 3000 items, \([0-9]*\) sweeps$/\1/p' summary.txt)
    [ -n "$sweeps" ] || fail "no summary line; the summary was: $(cat summary.txt)"
    [ "$(grep -c -E '^sweep [0-9]+: [0-9.]+ ms, lock order [0-3] [0-3] [0-3] [0-3], sorted (yes|no)$' summary.txt)" \
      -eq "${sweeps:-0}" ] || fail "not one line per sweep: $(cat summary.txt)"
    [ "$(grep -c -E '^  rank [0-3]: +[0-9.]+ % \(lock' summary.txt)" -eq 4 ] ||
      fail "not one waiting share per rank: $(cat summary.txt)"
    grep -q -E '^build: kestrel [0-9]+\.[0-9]+\.[0-9]+, .+$' summary.txt ||
      fail "no version and library in the summary: $(cat summary.txt)"
    ;;
  *)
    fail "unknown case"
    ;;
esac

[ "$failed" -eq 0 ] && echo "PASS [$case_name]"
exit "$failed"
