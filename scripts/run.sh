#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Installs what is missing, builds kestrel and runs it under mpiexec with 4
# processes, or PROCESSES (2 or more), in run/, which holds the configuration
# file "e:\kestrel.cfg" (copied from config/kestrel.cfg when there is none
# yet). Prints how the run ended and exits with its status.
# Usage: scripts/run.sh [PROCESSES]
set -u
usage='Usage: scripts/run.sh [PROCESSES]: builds kestrel and runs it in run/ with PROCESSES processes (2 or more, default 4)'
if [ $# -eq 1 ] && { [ "$1" = --help ] || [ "$1" = -h ]; }; then
  echo "$usage"
  exit 0
fi
procs=${1-4}
# At most 9 digits, so that the comparison cannot overflow; one process would
# only end with the count message.
if [ $# -gt 1 ] || [[ ! $procs =~ ^[1-9][0-9]{0,8}$ ]] || [ "$procs" -lt 2 ]; then
  echo "scripts/run.sh: expected one process count of 2 or more, got: $*" >&2
  echo "$usage" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=common.sh
. "$root/scripts/common.sh"

install_packages "${BUILD_PACKAGES[@]}" || exit 1
# shellcheck disable=SC2046
configure_build build $(openmpi_cmake_args) || exit 1
cmake --build "$root/build" --target kestrel || exit 1

mkdir -p "$root/run"
cd "$root/run" || exit 1
[ -e 'e:\kestrel.cfg' ] || cp "$root/config/kestrel.cfg" 'e:\kestrel.cfg'
mpiexec=$(mpiexec_of build)
export_openmpi_environment
echo "Running: $mpiexec -n $procs kestrel in $root/run with $(cat 'e:\kestrel.cfg')"
# A reader of standard output that has gone (| head) would kill Open MPI's
# launcher with SIGPIPE after the job, with status 141 and its session
# directory left behind. Ignored, the write fails instead, and the launcher
# cleans up and exits with the job's status; so does this script.
trap '' PIPE
start=$(date +%s%N)
"$mpiexec" -n "$procs" "$root/build/kestrel"
status=$?
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
# Lost, not an error, when the reader has gone.
echo "kestrel exited with status $status after $elapsed_ms ms" 2>/dev/null
exit "$status"
