#!/usr/bin/env bash
# Builds Tavro and the simulated Velora server, starts the server on
# 127.0.0.1:8642 and then the client, whose Server field names it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh tavro velora-sim

./build/tools/velora-sim/velora-sim --port 8642 &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT
sleep 1
./build/src/tavro
