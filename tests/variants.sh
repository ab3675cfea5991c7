#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds one variant of Kestrel in its own build directory and runs its tests.
# Installs what is missing, as scripts/test.sh does.
# Usage: variants.sh VARIANT [ARG]
#   sanitize       build-asan: AddressSanitizer + UBSan; the unit tests, the
#                  sort audits and the program's own runs under mpiexec, with
#                  list-valued launcher pre- and post-flags
#   fuzz [SECONDS] build-fuzz: the seed corpus, then SECONDS (default 60) of
#                  libFuzzer on the configuration text
#   mpich          build-mpich: against MPICH; every test but the Slurm ones
#                  (ctest -LE slurm), the node-group tests
#                  by MPICH's clique emulation among them
#   debug          build-debug: a Debug build (no optimisation, assertions
#                  on); the whole suite but the slurm tests, as
#                  scripts/test.sh runs it
#   portable       build-portable: without the AVX2 path, as for a CPU that
#                  lacks it; the unit tests
#   slurm          build-slurm (Open MPI) and build-slurm-mpich (MPICH): the
#                  program under a Slurm of the tests' own on this machine
#                  (srun, sbatch, salloc, two simulated nodes, jobs cancelled
#                  or over their time), both builds at once; needs root
#   checks         shellcheck over every script, clang-format over the sources,
#                  the include layers (layers_check.sh), the SPDX line at the
#                  head of every source (scripts/spdx.sh --check), the README's
#                  lines kept in its chapters (readme_lines_check.py)
#   fresh [WHO]    the README's quick start in a fresh Debian 12 root, as
#                  root (default) or as an ordinary user with sudo (user);
#                  needs root; the root is tests/fresh_root.sh's (its
#                  pristine root is made once per machine, in a minute or few,
#                  in ${KESTREL_FRESH_ROOT_CACHE:-/var/tmp/kestrel-fresh-root})
#   package        the Debian packages of both MPI libraries, built, checked
#                  with lintian, installed with apt, run by an ordinary user
#                  and removed, in one fresh Debian 12 root
#                  (tests/package_fresh.sh); needs root, the same root
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/common.sh
. "$root/scripts/common.sh"
variant=${1:-}
jobs=$(nproc)

configure_and_build() {
  local dir=$1
  shift
  configure_build "$dir" "$@"
  cmake --build "$root/$dir"
}

case $variant in
  sanitize)
    install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    # shellcheck disable=SC2046
    # The launcher flags are lists: each element must reach mpiexec as one
    # argument. Post-flags stand after the program, which ignores them.
    configure_and_build build-asan -DKESTREL_SANITIZE=ON $(openmpi_cmake_args) \
      "-DMPIEXEC_PREFLAGS=--bind-to;none;--mca;btl_base_warn_component_unused;0" \
      "-DMPIEXEC_POSTFLAGS=--launcher-postflag;ignored"
    cd "$root/build-asan"
    ctest --output-on-failure --no-tests=error -j "$jobs" -L 'unit|audit|cli|trace'
    ;;
  fuzz)
    seconds=${2:-60}
    install_packages "${FUZZ_PACKAGES[@]}"
    configure_and_build build-fuzz -DKESTREL_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14
    cd "$root/build-fuzz"
    ctest --output-on-failure --no-tests=error
    # New inputs go to the build directory's corpus, the seeds stay as they are;
    # a failing input is written to the build directory as crash-*. The log of
    # every new input goes to fuzz.log; its end is shown.
    mkdir -p corpus
    if ! ./fuzz/run_config_fuzz -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      corpus "$root/fuzz/corpus" >fuzz.log 2>&1; then
      tail -n 60 fuzz.log
      echo "run_config_fuzz failed; its log is $root/build-fuzz/fuzz.log" >&2
      exit 1
    fi
    tail -n 7 fuzz.log
    ;;
  mpich)
    install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${MPICH_PACKAGES[@]}"
    configure_and_build build-mpich -DMPI_CXX_COMPILER=/usr/bin/mpicxx.mpich \
      -DMPIEXEC_EXECUTABLE=/usr/bin/mpiexec.mpich
    cd "$root/build-mpich"
    ctest --output-on-failure --no-tests=error -j "$jobs" -LE slurm
    ;;
  debug)
    install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    # shellcheck disable=SC2046
    configure_and_build build-debug -DCMAKE_BUILD_TYPE=Debug $(openmpi_cmake_args)
    cd "$root/build-debug"
    ctest --output-on-failure --no-tests=error -j "$jobs" -LE slurm
    ;;
  portable)
    install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    # shellcheck disable=SC2046
    configure_and_build build-portable -DKESTREL_PORTABLE_ONLY=ON $(openmpi_cmake_args)
    cd "$root/build-portable"
    ctest --output-on-failure --no-tests=error -j "$jobs" -L unit
    ;;
  slurm)
    install_packages "${BUILD_PACKAGES[@]}" "${SLURM_PACKAGES[@]}" "${MPICH_PACKAGES[@]}"
    # The program and the audit built against each library, and the Slurm
    # tests of both builds run side by side (the time-limit case of each
    # waits about 90 s for the controller).
    # shellcheck disable=SC2046
    configure_build build-slurm $(openmpi_cmake_args)
    configure_build build-slurm-mpich -DMPI_CXX_COMPILER=/usr/bin/mpicxx.mpich \
      -DMPIEXEC_EXECUTABLE=/usr/bin/mpiexec.mpich
    pids=()
    for dir in build-slurm build-slurm-mpich; do
      cmake --build "$root/$dir" --target kestrel kestrel_sort_audit kestrel_interposed
      (cd "$root/$dir" && ctest --output-on-failure --no-tests=error -j "$jobs" -L slurm \
        >slurm-tests.log 2>&1) &
      pids+=($!)
    done
    failures=0
    for i in 0 1; do
      wait "${pids[i]}" || failures=$((failures + 1))
    done
    for dir in build-slurm build-slurm-mpich; do
      echo "=== $dir"
      cat "$root/$dir/slurm-tests.log"
      # The point of the variant is to run them: a skipped test fails it.
      if grep -q '(Skipped)' "$root/$dir/slurm-tests.log"; then
        echo "variants.sh slurm: tests were skipped in $dir (root, unshare and Slurm are needed)" >&2
        failures=$((failures + 1))
      fi
    done
    [ "$failures" -eq 0 ]
    ;;
  checks)
    install_packages "${CHECK_PACKAGES[@]}"
    cd "$root"
    # The scripts git tracks and those not yet added to it.
    mapfile -t scripts < <(git ls-files --cached --others --exclude-standard '*.sh' '*.sbatch' .ci/run |
      sort -u | while read -r f; do [ -f "$f" ] && echo "$f"; done)
    shellcheck -x "${scripts[@]}"
    echo "shellcheck: ${#scripts[@]} scripts clean"
    format_check
    bash "$root/tests/layers_check.sh"
    # The licence's line at the head of every source (scripts/spdx.sh adds it).
    bash "$root/scripts/spdx.sh" --check
    # 77: a shallow clone, without the commit the check holds the README to.
    python3 "$root/tests/readme_lines_check.py" "$root" || [ $? -eq 77 ]
    ;;
  fresh | package)
    # A copy of a pristine Debian 12 root, cached once per machine, holding
    # a clone of this checkout's committed HEAD (tests/fresh_root.sh).
    fresh=$root/tests/fresh_root.sh
    ;;&
  package)
    cd "$root"
    "$fresh" "bash tests/package_fresh.sh"
    ;;
  fresh)
    # The first code block of the README, line by line, as a new user types
    # it, in a fresh Debian root holding a clean clone of the committed HEAD:
    # as root, or (fresh user) as an ordinary user who may use sudo.
    who=${2:-root}
    quick_start=$(awk '/^```/ { if (++fence == 2) exit; next } fence == 1' "$root/README.md")
    [ -n "$quick_start" ] || { echo "no code block in README.md" >&2; exit 1; }
    printf 'Quick start, as %s:\n%s\n' "$who" "$quick_start"
    cd "$root"
    case $who in
      root) "$fresh" "set -ex
$quick_start" ;;
      user)
        # The machine's owner gives the user sudo; the rest is the user's.
        "$fresh" "set -e
apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq sudo >/dev/null
useradd -m -s /bin/bash kestrel-user
echo 'kestrel-user ALL=(ALL) NOPASSWD: ALL' >/etc/sudoers.d/kestrel-user
cp -a /root/project /home/kestrel-user/project
chown -R kestrel-user: /home/kestrel-user/project
cd /home/kestrel-user/project
su kestrel-user -c 'set -ex
$quick_start'" ;;
      *) echo "usage: $0 fresh [root|user]" >&2; exit 2 ;;
    esac
    ;;
  *)
    echo "usage: $0 sanitize | fuzz [SECONDS] | mpich | debug | portable | slurm | checks | fresh [root|user] | package" >&2
    exit 2
    ;;
esac
