#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Runs a test command under mpiexec with the environment Open MPI's launcher
# needs, decided when the test runs, for whoever runs it: leave to run as
# root only when the effective user is root, oversubscription and yielding
# always (scripts/common.sh export_openmpi_environment). MPICH ignores them:
# its launcher runs as root and oversubscribes without being told.
# Usage: mpi_env.sh COMMAND [ARGS...]
set -u
# shellcheck source=../scripts/common.sh
. "$(dirname "$0")/../scripts/common.sh"
export_openmpi_environment
exec "$@"
