# SPDX-License-Identifier: BSD-3-Clause
# shellcheck shell=bash
# Sourced by the test scripts that start a program under mpiexec. The script's
# arguments after CASE and PROGRAM are FindMPI's launcher line, in its order:
#   MPIEXEC_EXECUTABLE MPIEXEC_NUMPROC_FLAG @PROCS@ MPIEXEC_PREFLAGS... @PROGRAM@
#   MPIEXEC_POSTFLAGS...
# with placeholders for the process count and the program. Each flag arrives
# as its own argument, so list-valued flags reach mpiexec whole.
launcher_line=("${@:3}")

# What Open MPI's launcher needs for whoever runs the test, root or not.
# shellcheck source=../scripts/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
export_openmpi_environment
if [ ${#launcher_line[@]} -eq 0 ]; then
  launcher_line=(mpiexec -n @PROCS@ @PROGRAM@)
fi

# The MPI library the build uses, openmpi or mpich (tests/CMakeLists.txt sets
# KESTREL_TEST_MPI_LIBRARY from the build's mpi.h), for the few checks where
# the two differ; each such check says how beside it.
# shellcheck disable=SC2034 # read by the sourcing scripts
mpi_library=${KESTREL_TEST_MPI_LIBRARY:-openmpi}

# launch_command NPROCS PROGRAM [ARGS...]: sets the array `mpi_command` to the
# launcher line for NPROCS processes of PROGRAM, followed by ARGS.
launch_command() {
  local procs=$1 exe=$2 word
  shift 2
  mpi_command=()
  for word in "${launcher_line[@]}"; do
    case $word in
      @PROCS@) mpi_command+=("$procs") ;;
      @PROGRAM@) mpi_command+=("$exe") ;;
      *) mpi_command+=("$word") ;;
    esac
  done
  mpi_command+=("$@")
}

# mpmd_command PROGRAM DIR...: sets `mpi_command` to one launcher line with one
# process per DIR, each started in its own working directory (-wdir), so that
# each opens the built-in name in a directory of its own. Open MPI's mpiexec
# and MPICH's (hydra) take the same form: programs apart by ":", each with
# its own -n and -wdir.
mpmd_command() {
  local exe=$1 dir j
  shift
  mpi_command=("${launcher_line[0]}")
  for dir in "$@"; do
    [ ${#mpi_command[@]} -eq 1 ] || mpi_command+=(:)
    for ((j = 1; j < ${#launcher_line[@]}; j++)); do
      case ${launcher_line[j]} in
        @PROCS@) mpi_command+=(1) ;;
        @PROGRAM@) mpi_command+=(-wdir "$dir" "$exe") ;;
        *) mpi_command+=("${launcher_line[j]}") ;;
      esac
    done
  done
}
