# Sourced by the scripts: environment for building and running MPI programs here.
# The core count is read first: nproc would honour OMP_NUM_THREADS below.
JOBS=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
export JOBS
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export OMPI_MCA_rmaps_base_oversubscribe=1 OMPI_MCA_mpi_yield_when_idle=1
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
# SCOTCH orders on one thread: the same ordering, hence the same rounding, from run to run.
export SCOTCH_PTHREAD_NUMBER=1
