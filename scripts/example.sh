#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs the main example on 4 ranks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
. "$root/scripts/env.sh"
build=${QUORL_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$JOBS"
if [ -x "$build/examples/schwarz_example" ]; then
  mpiexec -n 4 --oversubscribe "$build/examples/schwarz_example" "$@"
else
  echo "schwarz_example is not built yet: the library, its tests and benchmarks were built."
fi
