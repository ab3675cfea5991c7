#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite
# through CTest. Extra arguments go to ctest (for example -L unit).
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/common.sh"

install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" || exit 1
# shellcheck disable=SC2046
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release $(openmpi_cmake_args) \
  >/dev/null || exit 1
cmake --build "$root/build" || exit 1
cd "$root/build" && ctest --output-on-failure -j "$(nproc)" "$@"
