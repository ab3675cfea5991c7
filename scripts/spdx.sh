#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The licence's SPDX line at the head of every C++, CMake, shell, Python and
# Lua-template file that git tracks: `SPDX-License-Identifier: BSD-3-Clause`
# in the file's own comment form (// for C++, -- for Lua, # for the rest), as
# its first line, or as its second after a #! line.
# Usage: spdx.sh          adds the line where it is missing (running it again
#                         changes nothing)
#        spdx.sh --check  changes nothing; names every file that lacks the
#                         line and exits 1 if any does
# (tests/variants.sh checks runs the second.)
set -eu
cd "$(dirname "$0")/.."
identifier='SPDX-License-Identifier: BSD-3-Clause'
mode=add
case ${1:-} in
  '') ;;
  --check) mode=check ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

# comment_of FILE: the comment marker of FILE's language.
comment_of() {
  case $1 in
    *.cc | *.h) echo '//' ;;
    *.lua.in) echo '--' ;;
    *) echo '#' ;;
  esac
}

mapfile -t files < <(git ls-files '*.cc' '*.h' 'CMakeLists.txt' '*/CMakeLists.txt' '*.cmake' \
  '*.sh' '*.sbatch' '.ci/run' '*.py' '*.lua.in')
lacking=0
for file in "${files[@]}"; do
  line="$(comment_of "$file") $identifier"
  first=$(sed -n 1p "$file")
  where=1
  [[ $first == '#!'* ]] && where=2
  [ "$(sed -n "${where}p" "$file")" = "$line" ] && continue
  case $mode in
    check)
      echo "$file: line $where is not '$line'" >&2
      lacking=$((lacking + 1))
      ;;
    add)
      # GNU sed -i keeps the file's mode.
      if [ "$where" = 1 ]; then
        sed -i "1i $line" "$file"
      else
        sed -i "1a $line" "$file"
      fi
      echo "added to $file"
      ;;
  esac
done
if [ "$mode" = check ]; then
  if [ "$lacking" -ne 0 ]; then
    echo "spdx: $lacking of ${#files[@]} files lack the line; run bash scripts/spdx.sh" >&2
    exit 1
  fi
  echo "spdx: ${#files[@]} files carry '$identifier'"
fi
