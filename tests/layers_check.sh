#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Holds the sources to the project's layers: reads every include of a header
# of ours under src/, tests/, bench/ and fuzz/, in either form ("dir/x.h" or
# <dir/x.h>, which the build's -I src finds as well; spaces around the # as
# the compiler allows them) and fails on an include that the table
# below does not allow, on a header that a test-only library alone may
# reach, on mpi.h or an MPI call outside src/platform/, and on any files that
# include each other's headers, directly or through a loop. A module is a
# header and its .cc (foo.h, foo.cc); a unit test (foo_test.cc) is one of its
# own.
# Usage: layers_check.sh (from anywhere in the worktree)
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 2

# What each room may include besides its own headers: a directory of src/
# (any header there) or one header. A file's own entry, when it has one,
# stands in place of its directory's.
declare -A may_include=(
  # The recorder stands below everything that times a phase.
  [trace]=""
  # MPI itself, through mpi.h, and nothing of ours.
  [platform]=""
  # The run's records (the process group, the configuration and its text
  # rules, the messages, the fatal stop), below everything that reads them.
  [run]="platform trace"
  [items]="platform trace run"
  [sort]="platform trace run/process_group.h items/shared_items.h"
  # The top: the configuration's read and agreement, admission and main.
  # Nothing includes it.
  [driver]="platform trace run"
  # main reaches every room.
  [driver/main.cc]="platform trace run items sort"
  [fuzz]="run"
  [tests]="*"
  [bench]="*"
)
# Headers of the test-only libraries, which nothing in src/ outside their
# own module may include.
test_only_headers="platform/mpi_testing.h"

failed=0
fail() {
  echo "FAIL [layers]: $*" >&2
  failed=1
}

# room FILE: the table's key for FILE.
room() {
  local file=$1 inner
  case $file in
    src/*)
      inner=${file#src/}
      if [ -n "${may_include[$inner]+set}" ]; then echo "$inner"; else echo "${inner%%/*}"; fi
      ;;
    *) echo "${file%%/*}" ;;
  esac
}

# allowed KEY HEADER: true when the room KEY may include HEADER (dir/name.h).
allowed() {
  local key=$1 header=$2 own entry entries
  own=${key%%/*}
  [ "${header%%/*}" = "$own" ] && return 0
  read -r -a entries <<<"${may_include[$key]}"
  for entry in "${entries[@]}"; do
    [ "$entry" = "*" ] || [ "$entry" = "$header" ] || [ "$entry" = "${header%%/*}" ] && return 0
  done
  return 1
}

mapfile -t files < <(git ls-files --cached --others --exclude-standard \
  'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' 'bench/*.cc' 'bench/*.h' 'fuzz/*.cc' |
  sort -u | while read -r f; do [ -f "$f" ] && echo "$f"; done)

edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
for file in "${files[@]}"; do
  key=$(room "$file")
  [ -n "${may_include[$key]+set}" ] || { fail "$file: its room '$key' has no entry in the table"; continue; }
  module=${file%.*}
  while read -r form header; do
    [ -n "$header" ] || continue
    if [ "$form" = '<' ]; then
      # A system or library header, unless it names a room of src/.
      if [[ $header != */* ]] || [ ! -d "src/${header%%/*}" ]; then continue; fi
      shown="<$header>"
    else
      shown="\"$header\""
    fi
    if [[ $header != */* ]]; then
      # A header beside the file.
      target=$(dirname "$file")/$header
    else
      target=src/$header
      allowed "$key" "$header" ||
        fail "$file includes $shown; $key may include: ${may_include[$key]:-nothing of ours}"
      for only in $test_only_headers; do
        if [ "$header" = "$only" ] && [[ $file == src/* ]] && [ "$module" != "src/${only%.h}" ]; then
          fail "$file includes $shown, which only test programs may include"
        fi
      done
    fi
    [ -f "$target" ] || { fail "$file includes $shown, which is not $target"; continue; }
    [ "${target%.*}" = "$module" ] || echo "$module ${target%.*}" >>"$edges"
  done < <(sed -n -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^>"]*)[>"].*/\1 \2/p' "$file")

  if [[ $file != src/platform/* ]]; then
    grep -q -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]mpi\.h[>"]' "$file" &&
      fail "$file includes mpi.h; only src/platform/ may"
    # Code, not comments: what stands before any //.
    calls=$(sed 's://.*$::' "$file" | grep -n -o -E '\bP?MPI_[A-Z][a-z0-9_]*[[:space:]]*\(')
    [ -z "$calls" ] || fail "$file calls MPI outside src/platform/: $(echo "$calls" | paste -sd' ')"
  fi
done

# Loops among modules.
loops=$(sort -u "$edges" | tsort 2>&1 >/dev/null |
  awk '/input contains a loop/ { if (loop) print loop; loop = ""; next }
       { sub(/^tsort: /, ""); loop = loop (loop ? " -> " : "") $0 }
       END { if (loop) print loop }')
while read -r loop; do
  [ -n "$loop" ] && fail "modules include each other's headers: $loop"
done <<<"$loops"
[ "$failed" -eq 0 ] && echo "layers: ${#files[@]} sources, every include within its layers," \
  "no loop"
exit "$failed"
