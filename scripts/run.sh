#!/usr/bin/env bash
# Installs what is missing, builds kestrel and runs it under mpiexec with 4
# processes in run/, which holds the configuration file "e:\kestrel.cfg"
# (copied from config/kestrel.cfg when there is none yet). Prints how the run
# ended and exits with its status.
# Usage: scripts/run.sh [PROCESSES]
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=common.sh
. "$root/scripts/common.sh"
procs=${1:-4}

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
start=$(date +%s%N)
"$mpiexec" -n "$procs" "$root/build/kestrel"
status=$?
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
echo "kestrel exited with status $status after $elapsed_ms ms"
exit "$status"
