# SPDX-License-Identifier: BSD-3-Clause
# shellcheck shell=bash
# Shared by the project's scripts: package installs, the MPI to build with,
# and the environment Open MPI's launcher needs on small or root-run machines.

# install_packages PKG...: installs the Debian packages that are missing, through
# sudo when not root; fails with a message saying what to do when sudo is missing.
install_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    # A minimal Debian has no sudo: say what to do rather than fail with 127.
    if ! command -v sudo >/dev/null; then
      echo "Cannot install ${missing[*]}: not root, and sudo is not installed." \
        "As root, run: apt-get update && apt-get install ${missing[*]}" \
        "(or install sudo and add yourself to group sudo), then run this again." >&2
      return 1
    fi
    sudo=(sudo)
  fi
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq &&
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${missing[@]}"
}

# The package lists, for the scripts that source this file.
# shellcheck disable=SC2034
{
  # Packages every build needs: a compiler, CMake, Ninja and Open MPI.
  BUILD_PACKAGES=(g++ cmake ninja-build libopenmpi-dev openmpi-bin)
  TEST_PACKAGES=(googletest libgtest-dev libbenchmark-dev)
  # The trace tests check the files and draw the timeline with python3.
  TEST_PACKAGES+=(python3 python3-matplotlib)
  # The installed files' tests: the manual page (man-db brings groff) and the
  # module file under Debian's Lmod.
  TEST_PACKAGES+=(man-db lmod)
  # The shared-memory tests read where the library makes its files from
  # strace's log.
  TEST_PACKAGES+=(strace)
  # The fuzz build (clang with libFuzzer's runtime) and the second MPI library.
  # The sanitizer build needs nothing more: g++ brings ASan and UBSan.
  FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)
  MPICH_PACKAGES=(mpich libmpich-dev)
  # A one-machine Slurm (scripts/slurm.sh): controller, node daemon, the
  # user commands and the authentication service.
  SLURM_PACKAGES=(slurmctld slurmd slurm-client munge)
  # The Debian package: CPack's dependency list (dpkg-shlibdeps, file),
  # lintian, and git for the release archive (cmake --build BUILD --target
  # dist).
  PACKAGE_PACKAGES=(dpkg-dev file lintian git)
  # The reviewer's checks: shell scripts, source format, the README's lines.
  CHECK_PACKAGES=(shellcheck clang-format git python3)
}

# configure_build DIR [CMAKE_ARGS...]: configures a Release build with Ninja in
# DIR, a directory of the project's top level.
configure_build() {
  local top dir=$1
  shift
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  cmake -S "$top" -B "$top/$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
}

# format_check: clang-format's verdict, in the repository's style, on every
# C++ source of the worktree, git's and those not yet added to it (but what
# .gitignore leaves out, the build directories); prints how many there were.
# The style is clang-format 14's.
format_check() {
  local top sources
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  # A file deleted but not yet committed is listed and gone: left out.
  mapfile -t sources < <(git -C "$top" ls-files --cached --others --exclude-standard '*.cc' '*.h' |
    sort -u | while read -r f; do [ -f "$top/$f" ] && echo "$f"; done)
  (cd "$top" && clang-format --dry-run -Werror "${sources[@]}") || return 1
  echo "clang-format: ${#sources[@]} sources clean"
}

# CMake arguments that pin Open MPI even when MPICH is installed beside it.
openmpi_cmake_args() {
  if [ -x /usr/bin/mpicxx.openmpi ] && [ -x /usr/bin/mpiexec.openmpi ]; then
    echo "-DMPI_CXX_COMPILER=/usr/bin/mpicxx.openmpi -DMPIEXEC_EXECUTABLE=/usr/bin/mpiexec.openmpi"
  fi
}

# build_if_missing PROGRAM TARGET: builds TARGET in build/ (Open MPI pinned)
# unless PROGRAM, its output, is there already.
build_if_missing() {
  local top
  [ -x "$1" ] && return 0
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  # shellcheck disable=SC2046
  configure_build build $(openmpi_cmake_args) && cmake --build "$top/build" --target "$2" >/dev/null
}

# fill_randomize NAME: prints the randomize number of the fill mode NAME, from
# the program's table of fill modes as build/kestrel_fill_modes prints it
# (built when missing). For a name the table does not hold, the tool's line
# naming the modes goes to standard error and the status is not zero.
fill_randomize() {
  local top
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build_if_missing "$top/build/kestrel_fill_modes" kestrel_fill_modes || return 1
  "$top/build/kestrel_fill_modes" "$1"
}

# fill_mode_names: every fill mode's name, in the table's order, one a line.
fill_mode_names() {
  local top
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build_if_missing "$top/build/kestrel_fill_modes" kestrel_fill_modes || return 1
  "$top/build/kestrel_fill_modes" | cut -f 1
}

# mpiexec_of BUILD_DIR: the launcher that CMake's FindMPI chose for the build
# in BUILD_DIR (a directory of the project's top level), or plain mpiexec.
mpiexec_of() {
  local top cache launcher
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  cache=$top/$1/CMakeCache.txt
  launcher=$(sed -n 's/^MPIEXEC_EXECUTABLE:[A-Z]*=//p' "$cache" 2>/dev/null)
  echo "${launcher:-mpiexec}"
}

# launcher_of_program PROGRAM: the launcher that CMake's FindMPI chose for the
# build PROGRAM belongs to (a CMakeCache.txt beside it or one directory up),
# or that of build/ when neither is there.
launcher_of_program() {
  local dir launcher=
  for dir in "$(dirname "$1")" "$(dirname "$(dirname "$1")")"; do
    [ -f "$dir/CMakeCache.txt" ] || continue
    launcher=$(sed -n 's/^MPIEXEC_EXECUTABLE:[A-Z]*=//p' "$dir/CMakeCache.txt")
    break
  done
  echo "${launcher:-$(mpiexec_of build)}"
}

# programs_and_launchers PROGRAM...: sets the arrays `programs` (each
# PROGRAM's absolute path) and `launchers` (the launcher of its build), for
# the benchmark scripts that run builds side by side.
programs_and_launchers() {
  local program
  programs=()
  launchers=()
  for program in "$@"; do
    program=$(realpath "$program")
    programs+=("$program")
    launchers+=("$(launcher_of_program "$program")")
  done
}

# allowed_cpus: the CPUs this shell may use, one number a line: its affinity
# as the user set it (taskset, a cgroup's cpuset).
allowed_cpus() {
  local range ranges cpu
  IFS=, read -r -a ranges <<<"$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/$$/status)"
  for range in "${ranges[@]}"; do
    for ((cpu = ${range%-*}; cpu <= ${range#*-}; ++cpu)); do echo "$cpu"; done
  done
}

# shm_free_bytes: the free bytes of /dev/shm now, or nothing without one.
shm_free_bytes() {
  df -P -B1 /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }'
}

# window_fits_shm WHO COUNT PROCS: true when the window of COUNT items over
# PROCS processes on one machine (PROCS^2 x 8 x COUNT bytes) fits the free
# /dev/shm as Open MPI checks it: it refuses a window whose size plus 5 % is
# more than the space left (about 95 % of it) after its own segments, which
# take up to 1 MiB per process here. Otherwise says on standard error that
# WHO skips it. True without a /dev/shm: the library has its say then.
window_fits_shm() {
  local who=$1 count=$2 procs=$3 free window need
  free=$(shm_free_bytes)
  [ -n "$free" ] || return 0
  window=$((procs * procs * 8 * count))
  need=$((window + window / 20 + (procs << 20)))
  [ "$need" -le "$free" ] && return 0
  echo "$who: skipping $count items over $procs processes: their window of" \
    "$((window >> 20)) MiB needs $(((need >> 20) + 1)) MiB free in /dev/shm, which has" \
    "$((free >> 20)) MiB free" >&2
  return 1
}

# Open MPI refuses to run as root unless told, and needs leave to place more
# ranks than there are cores; yielding keeps waiting ranks from starving the
# others. MPICH ignores all of these.
export_openmpi_environment() {
  export OMPI_MCA_rmaps_base_oversubscribe=1
  export OMPI_MCA_mpi_yield_when_idle=1
  if [ "$(id -u)" -eq 0 ]; then
    export OMPI_ALLOW_RUN_AS_ROOT=1
    export OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
  fi
}
