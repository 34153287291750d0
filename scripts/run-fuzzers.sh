#!/usr/bin/env bash
# Builds the libFuzzer targets of the reply readers in build-fuzz/ (clang,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs them with CTest.
#
#   run-fuzzers.sh                  each target for a bounded number of inputs
#                                   (what CI runs)
#   run-fuzzers.sh SECONDS [NAME..] each target (or the named ones: cwt,
#                                   marks, ...) for SECONDS
#
# New inputs that reach new code collect in build-fuzz/tests/fuzz/corpus/, so
# a later run goes on from them; an input that fails is saved in
# build-fuzz/tests/fuzz/failed/ and its path printed.
set -euo pipefail
cd "$(dirname "$0")/.."
# Bounded: the build's own defaults, also after a timed run.
limits=(-UTAVRO_FUZZ_RUNS -UTAVRO_FUZZ_SECONDS -UTAVRO_FUZZ_MAX_LEN)
only=()
if [ $# -gt 0 ]; then
  limits=(-DTAVRO_FUZZ_RUNS=-1 "-DTAVRO_FUZZ_SECONDS=$1" -DTAVRO_FUZZ_MAX_LEN=0)
  shift
  only=("$@")
fi

bash scripts/setup-deps.sh --fuzz
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DTAVRO_BUILD_FUZZ=ON -DTAVRO_BUILD_TESTS=OFF -DTAVRO_BUILD_BENCH=OFF -DTAVRO_BUILD_SIM=OFF \
  "${limits[@]}"
cmake --build build-fuzz

cd build-fuzz
select=(-L fuzz)
if [ ${#only[@]} -gt 0 ]; then
  select+=(-R "^fuzz_($(IFS='|'; echo "${only[*]}"))\$")
fi
status=0
ctest --output-on-failure -j "$(nproc)" "${select[@]}" || status=$?

# Executions per target, from the statistics each run prints at its end.
awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 }
     /stat::number_of_executed_units:/ { printf "%-22s %12d inputs\n", name, $2 }' \
  Testing/Temporary/LastTest.log
exit $status
