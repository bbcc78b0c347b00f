#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test: once as a plain build,
# the parallel tests again under a second OpenBLAS kernel family (other CPUs round differently), once under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the reader's fuzz target briefly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
. "$root/scripts/env.sh"

build=${QUORL_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$JOBS"
(cd "$build" && ctest --output-on-failure -j "$JOBS")

# OpenBLAS picks its kernels by CPU; Haswell (AVX2) or, where that is the machine's own, Prescott (SSE3,
# every x86-64) gives other rounding than the machine's own kernels.
# The core name is read from the OpenBLAS the tests load (the serial one when installed), not the system's.
blas=$(ldd "$build/tests/test_whole_library" 2>/dev/null | awk '$1 == "libopenblas.so.0" {print $3}')
native=$(/usr/bin/python3 -c 'import ctypes, sys; b = ctypes.CDLL(sys.argv[1]); b.openblas_get_corename.restype = ctypes.c_char_p; print(b.openblas_get_corename().decode())' "${blas:-libopenblas.so.0}" 2>/dev/null || echo unknown)
second=Prescott
if [ "$native" != Haswell ] && grep -qw avx2 /proc/cpuinfo; then
  second=Haswell
fi
echo "parallel tests again with OpenBLAS kernels $second (the machine's own: $native)"
(cd "$build" && OPENBLAS_CORETYPE=$second ctest --output-on-failure -j "$JOBS" -R '_np[0-9]+$')

asan=${QUORL_ASAN_BUILD_DIR:-$root/build-asan}
cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=Debug -DQUORL_SANITIZE=ON
cmake --build "$asan" -j "$JOBS"
# MPI keeps memory until exit: leaks are not checked under mpirun.
(cd "$asan" && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$JOBS")

if [ -x "$root/scripts/fuzz.sh" ]; then
  "$root/scripts/fuzz.sh" 10
fi
