#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Holds the program's MPI calls to the list the documentation gives under
# "The MPI library" (in README.md, or in its chapter under docs/ beside it):
# the MPI functions the program imports (nm) must be exactly the functions
# that list names.
# Usage: mpi_imports_test.sh PATH_TO_KESTREL PATH_TO_README
set -u
case_name=imports
program=$1
readme=$2
# shellcheck source=check_support.sh
. "$(dirname "$0")/check_support.sh"

command -v nm >/dev/null || { echo "SKIP [$case_name]: needs nm (binutils)"; exit 77; }

# MPI function names (MPI_Init, MPI_Win_lock), not constants (MPI_COMM_WORLD).
mpi_functions() { grep -o -E '\bMPI_[A-Z][a-z]+(_[a-z]+)*\b' | sort -u; }

# The list: from its opening sentence to the blank line after its last item,
# in the README or in whichever chapter beside it holds it.
documents=("$readme")
for chapter in "$(dirname "$readme")"/docs/*.md; do
  [ -f "$chapter" ] && documents+=("$chapter")
done
listed=$(awk '/^The program makes these MPI calls/ { on = 1 }
  on && /^- / { items = 1 }
  on && items && /^$/ { exit }
  on' "${documents[@]}" | mpi_functions)
imported=$(nm -D --undefined-only "$program" | awk '{ print $NF }' | mpi_functions)

[ -n "$listed" ] || fail "no list of MPI calls found in ${documents[*]}"
[ -n "$imported" ] || fail "no MPI function imported by $program"
for name in $(comm -23 <(echo "$imported") <(echo "$listed")); do
  fail "the program calls $name, which the documentation's list does not name"
done
for name in $(comm -13 <(echo "$imported") <(echo "$listed")); do
  fail "the documentation's list names $name, which the program does not call"
done

[ "$failed" -eq 0 ] && echo "PASS [$case_name]: $(echo "$imported" | wc -l) MPI functions, as listed"
exit "$failed"
