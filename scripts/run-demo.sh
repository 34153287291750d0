#!/usr/bin/env bash
# Builds Tavro and the simulated Velora server, starts the server on
# 127.0.0.1:8642 and, once it answers, the client, whose Server field names it.
set -euo pipefail
cd "$(dirname "$0")/.."
port=8642
bash scripts/build.sh tavro velora-sim

# Something accepts connections on the port (bash's own /dev/tcp).
listening() {
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null
}
# An HTTP server answers on the port within two seconds.
answers() {
  (
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf 'GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
    IFS= read -r -t 2 status <&3
    [[ $status == HTTP/* ]]
  ) 2>/dev/null
}

if listening; then
  echo "Port $port on 127.0.0.1 is already taken by another program (perhaps a velora-sim" >&2
  echo "left running by an earlier demo). Tavro's Server field names 127.0.0.1:$port, so the" >&2
  echo "demo needs that port: stop that program, then run this again." >&2
  exit 1
fi

./build/tools/velora-sim/velora-sim --port "$port" &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT

# The simulator ends at once, with its reason, when it cannot listen.
deadline=$((SECONDS + 30))
until answers; do
  if ! kill -0 "$sim" 2>/dev/null; then
    echo "velora-sim did not start (its message is above); Tavro is not opened." >&2
    exit 1
  fi
  if [ $SECONDS -ge $deadline ]; then
    echo "velora-sim did not answer on 127.0.0.1:$port within 30 seconds; Tavro is not opened." >&2
    exit 1
  fi
  sleep 0.1
done
./build/src/tavro
