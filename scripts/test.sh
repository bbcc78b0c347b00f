#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test: once as a plain build,
# once under AddressSanitizer and UndefinedBehaviorSanitizer, then the reader's fuzz target briefly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
. "$root/scripts/env.sh"

build=${QUORL_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$JOBS"
(cd "$build" && ctest --output-on-failure -j "$JOBS")

asan=${QUORL_ASAN_BUILD_DIR:-$root/build-asan}
cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=Debug -DQUORL_SANITIZE=ON
cmake --build "$asan" -j "$JOBS"
# MPI keeps memory until exit: leaks are not checked under mpirun.
(cd "$asan" && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$JOBS")

if [ -x "$root/scripts/fuzz.sh" ]; then
  "$root/scripts/fuzz.sh" 10
fi
