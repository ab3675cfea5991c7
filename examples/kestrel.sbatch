#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# A Slurm batch job of kestrel built against Open MPI: two machines, two
# processes on each. Each machine's processes share one window and sort their
# own array. (examples/kestrel-mpich.sbatch is the same job for a build
# against MPICH.)
#
# Submit it from a directory that holds the configuration file e:\kestrel.cfg,
# with the same values, on every machine of the job (a shared file system, or
# a copy at the same path on each); the job runs there:
#   sbatch examples/kestrel.sbatch
# It runs kestrel from PATH, or the program that KESTREL names (sbatch passes
# the environment it is called from on to the job):
#   KESTREL=$PWD/build/kestrel sbatch examples/kestrel.sbatch
# Options on sbatch's command line win over the lines below, for example
#   sbatch --nodes=1 --ntasks-per-node=4 examples/kestrel.sbatch
# The output, one banner per process, goes to kestrel-<job id>.out in the
# directory it is submitted from; the job's exit status is kestrel's. Where
# that directory cannot be written, the job fails before it starts
# (JobLaunchFailure): give the output another place,
#   sbatch --output=$HOME/kestrel-%j.out examples/kestrel.sbatch
#SBATCH --job-name=kestrel
#SBATCH --nodes=2
#SBATCH --ntasks-per-node=2
#SBATCH --time=00:10:00
#SBATCH --output=kestrel-%j.out

# At least two processes on every machine: a machine with one process of the
# job stops it with "Incorrect number of processes...". Debian's Open MPI is
# started through PMIx, whatever the cluster's default plug-in is.
srun --mpi=pmix "${KESTREL:-kestrel}"
