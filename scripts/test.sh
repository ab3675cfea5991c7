#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite
# through CTest. Extra arguments go to ctest (for example -L unit). The tests
# under Slurm (label slurm, root only) run only when the arguments name them
# (-L slurm) or choose the excluded labels themselves (-LE); otherwise -LE
# slurm is added. bash tests/variants.sh slurm installs Slurm and runs them.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=common.sh
. "$root/scripts/common.sh"

install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" || exit 1
# shellcheck disable=SC2046
configure_build build $(openmpi_cmake_args) || exit 1
cmake --build "$root/build" || exit 1
args=("$@")
[[ " $* " == *slurm* || " $* " == *" -LE "* || " $* " == *" --label-exclude "* ]] ||
  args+=(-LE slurm)
cd "$root/build" && ctest --output-on-failure -j "$(nproc)" "${args[@]}"
