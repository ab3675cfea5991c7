#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Runs COMMAND pinned to one CPU of KESTREL_PIN_CPUS (CPU numbers split at
# commas), the one at this process's rank on its machine, as the launcher
# gives it (Open MPI: OMPI_COMM_WORLD_LOCAL_RANK; MPICH's hydra:
# MPI_LOCALRANKID), modulo the list's length. bench/compare_e2e.sh starts
# each rank through it, under a launcher told not to bind, so that the ranks
# keep to the CPUs the user gave (a launcher's own binding counts cores from
# 0, whatever the affinity it was started with).
#   KESTREL_PIN_CPUS=4,5,6,7 mpiexec --bind-to none -n 4 bench/pin_rank.sh COMMAND...
set -u
rank=${OMPI_COMM_WORLD_LOCAL_RANK:-${MPI_LOCALRANKID:-}}
[ -n "$rank" ] || { echo "pin_rank.sh: the launcher gave no local rank" >&2; exit 2; }
IFS=, read -r -a cpus <<<"${KESTREL_PIN_CPUS:?}"
exec taskset -c "${cpus[rank % ${#cpus[@]}]}" "$@"
