#!/usr/bin/env bash
# Sets up a fresh machine, builds schwarz_example (and only what it needs) and runs it on 4 processes on the
# default grid problem: once with the one-level Schwarz preconditioner, once with a GenEO coarse correction.
# Further words go to both runs, after the script's own options, so they can override them.
# The status is 1 when either run fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
. "$root/scripts/env.sh"
# The runs poll MPI at every node of MUMPS's elimination tree: a yield at each poll would slow every solve
# several times over. OpenMPI yields by itself where the ranks outnumber the cores.
unset OMPI_MCA_mpi_yield_when_idle
build=${QUORL_BUILD_DIR:-$root/build}
# A new build directory is configured for Release; an existing one keeps its settings.
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" --target schwarz_example -j "$JOBS"

status=0
run() {
  echo
  echo "\$ mpiexec -n 4 schwarz_example $*"
  mpiexec -n 4 --oversubscribe "$build/examples/schwarz_example" "$@" || status=1
}
run -quorl_verbosity 1 "$@"
run -quorl_verbosity 1 -quorl_schwarz_coarse_correction deflated -quorl_geneo_nu 10 "$@"
exit $status
