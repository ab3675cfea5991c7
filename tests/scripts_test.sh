#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The project's own scripts as a user meets them, on stand-ins for the tools
# they call (cmake, mpiexec, apt-get, sudo), so that nothing is built,
# installed or launched: scripts/run.sh's argument and a reader of its output
# that goes away, and install_packages as root, through sudo, and without it.
# Usage: scripts_test.sh CASE
set -u
case_name=$1
source_root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=check_support.sh
. "$(dirname "$0")/check_support.sh"

enter_scratch_directory

# stub NAME BODY: a command NAME in bin/ that runs the shell text BODY.
mkdir bin
stub() {
  printf '#!/bin/bash\n%s\n' "$2" >"bin/$1"
  chmod +x "bin/$1"
}

# A copy of the scripts and the example configuration: run.sh builds in and
# runs from the tree it stands in, here tree/build and tree/run.
mkdir -p tree/scripts tree/config
cp "$source_root/scripts/run.sh" "$source_root/scripts/common.sh" tree/scripts/
cp "$source_root/config/kestrel.cfg" tree/config/
stub cmake 'exit 0'
stub dpkg-query "echo 'install ok installed'"
# The launcher notes its arguments; MPIEXEC_WAIT_FOR names a file to wait for
# before it writes its line; it then notes that it lived through the write and
# exits with 3.
stub mpiexec "echo \"\$*\" >'$work/launched'
if [ -n \"\${MPIEXEC_WAIT_FOR:-}\" ]; then
  for _ in \$(seq 100); do [ -e \"\$MPIEXEC_WAIT_FOR\" ] && break; sleep 0.1; done
fi
echo '[host@mpiexec] Process 0 of 2'
echo written >'$work/after_write'
exit 3"
export PATH="$work/bin:$PATH"
usage_start='Usage: scripts/run.sh [PROCESSES]'

case $case_name in
  run_arguments)
    # A process count of 2 or more, or a usage line and nothing run.
    for args in 0 1 -n abc 04 2x ' 2' '' 1234567890 '2 3' '--help 2'; do
      detail="arguments '$args'"
      rm -f launched
      if [ "$args" = '2 3' ] || [ "$args" = '--help 2' ]; then
        read -r -a words <<<"$args"
      else
        words=("$args")
      fi
      bash tree/scripts/run.sh "${words[@]}" >out.txt 2>err.txt
      status=$?
      expect_status 2
      grep -q -F -- "$usage_start" err.txt || fail "no usage line on standard error: $(cat err.txt)"
      [ ! -e launched ] || fail "the launcher ran: $(cat launched)"
    done
    for flag in --help -h; do
      detail=$flag
      rm -f launched
      bash tree/scripts/run.sh "$flag" >out.txt 2>err.txt
      status=$?
      expect_status 0
      grep -q -F -- "$usage_start" out.txt || fail "no usage line on standard output: $(cat out.txt)"
      [ ! -s err.txt ] || fail "standard error not empty: $(cat err.txt)"
      [ ! -e launched ] || fail "the launcher ran: $(cat launched)"
    done
    for args in '' 2 16; do
      detail="arguments '$args'"
      rm -f launched
      read -r -a words <<<"$args"
      bash tree/scripts/run.sh "${words[@]}" >out.txt 2>err.txt
      status=$?
      expect_status 3
      expected="-n ${args:-4} $work/tree/build/kestrel"
      [ "$(cat launched 2>/dev/null)" = "$expected" ] ||
        fail "launcher arguments '$(cat launched 2>/dev/null)', expected '$expected'"
      grep -q -x -E 'kestrel exited with status 3 after [0-9]+ ms' out.txt ||
        fail "no closing line on standard output: $(cat out.txt)"
    done
    ;;
  run_reader_gone)
    # The reader takes the first line and closes the pipe before the launcher
    # writes: the launcher must see a failed write, not die of SIGPIPE, and the
    # script must exit with the launcher's status.
    MPIEXEC_WAIT_FOR=$work/reader_gone bash tree/scripts/run.sh 2 2>err.txt |
      {
        head -n 1 >/dev/null
        exec 0<&-
        touch reader_gone
      }
    status=${PIPESTATUS[0]}
    expect_status 3
    [ -e after_write ] || fail "the launcher died in its write to the closed pipe"
    ;;
  install_packages)
    # As root: apt-get itself. As another user: through sudo, or, where sudo is
    # missing, a line saying what to do, status 1, and nothing run.
    stub dpkg-query 'exit 1'
    ln -s "$(command -v grep)" "$(command -v env)" bin/
    stub apt-get "echo \"apt-get \$*\" >>'$work/ran'"
    for who in root user user_without_sudo; do
      detail=$who
      rm -f ran bin/sudo
      uid=1000
      [ "$who" = root ] && uid=0
      stub id "echo $uid"
      [ "$who" = user ] && stub sudo "echo sudo >>'$work/ran'; exec \"\$@\""
      # Only bin/ on the path, so that the machine's own sudo is not found.
      env PATH="$work/bin" /bin/bash -c ". tree/scripts/common.sh; install_packages g++ cmake" \
        >out.txt 2>err.txt
      status=$?
      case $who in
        root | user)
          expect_status 0
          last=$(tail -n 1 ran 2>/dev/null)
          [[ $last == 'apt-get install '*' g++ cmake' ]] ||
            fail "last command run '$last', expected apt-get install ... g++ cmake"
          if [ "$who" = user ]; then
            grep -q -x sudo ran || fail "apt-get not run through sudo: $(cat ran)"
          else
            ! grep -q -x sudo ran || fail "sudo used as root"
          fi
          ;;
        user_without_sudo)
          expect_status 1
          grep -q -F 'Cannot install g++ cmake: not root, and sudo is not installed.' err.txt ||
            fail "no line saying sudo is missing; standard error was: $(cat err.txt)"
          [ ! -e ran ] || fail "commands ran: $(cat ran)"
          ;;
      esac
    done
    ;;
  *)
    fail "unknown case"
    ;;
esac

[ "$failed" -eq 0 ] && echo "PASS [$case_name]"
exit "$failed"
