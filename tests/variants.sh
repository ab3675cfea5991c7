#!/usr/bin/env bash
# Builds one variant of Kestrel in its own build directory and runs its tests.
# Installs what is missing, as scripts/test.sh does.
# Usage: variants.sh VARIANT [ARG]
#   sanitize       build-asan: AddressSanitizer + UBSan; the unit tests, the
#                  sort audits and the program's own runs under mpiexec
#   fuzz [SECONDS] build-fuzz: the seed corpus, then SECONDS (default 60) of
#                  libFuzzer on the configuration text
#   mpich          build-mpich: against MPICH; the unit tests, the sort audits,
#                  the lock test, the node-group tests by clique emulation
#                  and the check that MPICH refuses the file name
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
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
    configure_and_build build-asan -DKESTREL_SANITIZE=ON $(openmpi_cmake_args)
    cd "$root/build-asan"
    ctest --output-on-failure --no-tests=error -j "$jobs" -L 'unit|audit|cli'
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
    ctest --output-on-failure --no-tests=error -j "$jobs" -L 'unit|portable' -LE stress
    ;;
  *)
    echo "usage: $0 sanitize | fuzz [SECONDS] | mpich" >&2
    exit 2
    ;;
esac
