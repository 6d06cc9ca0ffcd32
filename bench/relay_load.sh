#!/usr/bin/env bash
# Runs quillo-relay and the load driver on loopback and prints the figures.
# Usage: bench/relay_load.sh [build-dir] [channels] [relay threads]
# Build with: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLO_BUILD_TESTS=ON
#             cmake --build build-bench --target quillo-relay relay_load relay_test_pki
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
channels=${2:-10000}
relay_threads=${3:-1}

# 20,000 sockets on each side and then some.
ulimit -n 1048576 2>/dev/null || ulimit -n "$(ulimit -Hn)"
echo "file descriptor limit: $(ulimit -n)"

work=$(mktemp -d)
trap 'kill $relay 2>/dev/null || true; rm -rf "$work"' EXIT
"$build/relay/tests/relay_test_pki" "$work" >/dev/null
"$build/relay/quillo-relay" --listen 127.0.0.1:0 --cert "$work/server.pem" --key "$work/server.key" \
  --rate-new-channel 0 --threads "$relay_threads" --channel-open-timeout 600 --ws-idle-timeout 600 \
  >"$work/relay.out" &
relay=$!
until grep -q "listening on" "$work/relay.out"; do sleep 0.1; done
port=$(sed -n 's/.*:\([0-9]*\) (.*/\1/p' "$work/relay.out")

"$build/relay/relay_load" --port "$port" --ca "$work/ca.pem" --relay-pid "$relay" \
  --channels "$channels" --throughput-channels "${THROUGHPUT_CHANNELS:-1000}" --latency-rate "${LATENCY_RATE:-20000}" \
  --threads "${DRIVER_THREADS:-1}"
