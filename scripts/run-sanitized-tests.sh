#!/usr/bin/env bash
# Builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-sanitize/ and runs them: reply readers and views must never read out of
# bounds or compute undefined results, whatever a server sends.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_BUILD_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cmake --build build-sanitize
export QT_QPA_PLATFORM=offscreen
# Qt itself is not instrumented; its own allocations are not ours to judge.
export ASAN_OPTIONS=detect_leaks=0
cd build-sanitize
ctest --output-on-failure -j "$(nproc)"
