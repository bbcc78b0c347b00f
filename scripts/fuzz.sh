#!/usr/bin/env bash
# Builds the CSR reader's fuzz target with clang++ (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build-fuzz/ and runs it for the given number of seconds (default 10) from tests/fuzz/corpus.
# Exits 0 when no input crashed; skips (exit 0) when clang++ or libFuzzer is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
build=$root/build-fuzz
cxx=${QUORL_FUZZ_CXX:-clang++}

if ! command -v "$cxx" > /dev/null 2>&1; then
  echo "fuzz: $cxx not found, skipped"
  exit 0
fi
mkdir -p "$build/corpus"
probe=$build/probe.cpp
printf '#include <cstddef>\n#include <cstdint>\nextern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n' > "$probe"
if ! "$cxx" -fsanitize=fuzzer "$probe" -o "$build/probe" > /dev/null 2>&1; then
  echo "fuzz: libFuzzer not available with $cxx, skipped"
  exit 0
fi

"$cxx" -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$root/include" "$root/tests/fuzz/fuzz_matrix_reader.cpp" -o "$build/fuzz_matrix_reader"
# New inputs go to build-fuzz/corpus; the seed corpus in the source tree is only read.
"$build/fuzz_matrix_reader" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
  -artifact_prefix="$build/" "$build/corpus" "$root/tests/fuzz/corpus"
