#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Installs what is missing, builds everything and runs the whole test suite
# through CTest, then the format and layer checks. Extra arguments go to
# ctest (for example -L unit). The tests under Slurm (label slurm, root only)
# run only when the arguments name them (-L slurm) or choose the excluded
# labels themselves (-LE); otherwise -LE slurm is added. bash
# tests/variants.sh slurm installs Slurm and runs them.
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
(cd "$root/build" && ctest --output-on-failure -j "$(nproc)" "${args[@]}")
status=$?

# The format and layer checks take a second or two, so every run holds a
# change to them and says at its end what they found, or that they did not
# run and how to run them (bash tests/variants.sh checks installs what they
# need and adds shellcheck).
echo "=== format and layer checks"
if ! git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "NOT RUN: the format and layer checks read the files git tracks, and" \
    "$root is not a git checkout; run bash tests/variants.sh checks in a clone" >&2
elif ! clang-format --version 2>/dev/null | grep -q 'version 14\.'; then
  bash "$root/tests/layers_check.sh" || status=1
  echo "NOT RUN: the format check needs clang-format 14, found:" \
    "$(clang-format --version 2>/dev/null || echo none); bash tests/variants.sh checks" \
    "installs it and runs it" >&2
else
  format_check || status=1
  bash "$root/tests/layers_check.sh" || status=1
fi
exit "$status"
