# Sourced by the test scripts that start the program under mpiexec: the
# launcher comes from KESTREL_MPIEXEC, KESTREL_NUMPROC_FLAG, KESTREL_PREFLAGS
# and KESTREL_POSTFLAGS, which CTest sets from FindMPI.
mpiexec=${KESTREL_MPIEXEC:-mpiexec}
numproc_flag=${KESTREL_NUMPROC_FLAG:--n}
read -r -a preflags <<<"${KESTREL_PREFLAGS:-}"
read -r -a postflags <<<"${KESTREL_POSTFLAGS:-}"
