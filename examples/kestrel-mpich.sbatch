#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# A Slurm batch job of kestrel built against MPICH: two machines, two
# processes on each. Each machine's processes share one window and sort their
# own array. (examples/kestrel.sbatch is the same job for a build against
# Open MPI.)
#
# Submit it from a directory that holds the configuration file e:\kestrel.cfg,
# with the same values, on every machine of the job (a shared file system, or
# a copy at the same path on each); the job runs there:
#   sbatch examples/kestrel-mpich.sbatch
# It runs kestrel from PATH, or the program that KESTREL names (sbatch passes
# the environment it is called from on to the job):
#   KESTREL=$PWD/build-mpich/kestrel sbatch examples/kestrel-mpich.sbatch
# Options on sbatch's command line win over the lines below, for example
#   sbatch --nodes=1 --ntasks-per-node=4 examples/kestrel-mpich.sbatch
# The output, one banner per process, goes to kestrel-<job id>.out; the job's
# exit status is kestrel's.
#SBATCH --job-name=kestrel
#SBATCH --nodes=2
#SBATCH --ntasks-per-node=2
#SBATCH --time=00:10:00
#SBATCH --output=kestrel-%j.out

# At least two processes on every machine: a machine with one process of the
# job stops it with "Incorrect number of processes...". Debian's MPICH is
# started through PMI-2, whatever the cluster's default plug-in is: under
# --mpi=pmix or --mpi=none each process would start as a job of its own and
# stop with that message. MPICH's own mpiexec, inside the allocation, starts
# the same job too: mpiexec.mpich "${KESTREL:-kestrel}".
# --kill-on-bad-exit=1: a process of MPICH's killed from outside leaves the
# others waiting for ever in the next lock or barrier; with it srun ends
# them at once, and the job ends (status 143) instead of running on to its
# --time.
srun --mpi=pmi2 --kill-on-bad-exit=1 "${KESTREL:-kestrel}"
