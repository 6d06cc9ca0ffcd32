#!/usr/bin/env bash
# Runs quillo-relay and the load driver on loopback and prints the figures.
# Usage: bench/relay_load.sh [build-dir] [channels] [relay threads, 0 = one per core]
# Build with: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLO_BUILD_BENCH=ON
#             cmake --build build-bench --target quillo-relay relay_load relay_test_pki
#
# Figures from hand runs on the 2-core development VM, shared with other work (the relay and
# the driver got about one core between them, so rates say more about the share than about
# the relay; "CPU used" per frame is the load-independent figure):
#
#                          asio::ssl::stream relay       relay on its own TLS socket
#   channels paired        9,977 of 10,000 (fd limit)    9,900 (fd limit, see below)
#   relay RSS per channel  153 KB (76.5 KB per socket)   38 KB (19 KB per socket)
#   forwarding             3.6-4.1k frames/s             10.8-20.7k frames/s, 44-55 us relay CPU
#                                                        per frame (about a third of it in system
#                                                        calls, which are dear on this VM)
#   latency at 20k/s       p50 1.6-2.8 s, p99 2.4-4.2 s  p50 0.6-1.2 s, p99 1.8-2.4 s
#                          (both overloaded: 20k frames/s is above what the CPU share
#                          forwards, so queues grow and most sends find the phone busy)
#   latency at 2k/s        -                             p50 0.3 ms, p99 3.4 ms (1,000 channels,
#                                                        LATENCY_RATE=2000: not overloaded)
#
# Of an idle socket's 19 KB, OpenSSL holds about 11 KB (7 KB is the SSL object itself). Each
# process may hold at most 20,000 descriptors here (hard limit, not raisable without
# CAP_SYS_RESOURCE), so the channel count is capped below it: 9,900 channels = 19,800 sockets.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
channels=${2:-10000}
relay_threads=${3:-0}

# 20,000 sockets on each side and then some.
ulimit -n 1048576 2>/dev/null || ulimit -n "$(ulimit -Hn)"
limit=$(ulimit -n)
echo "file descriptor limit: $limit"
# Each side holds two sockets a channel plus a few of its own.
fit=$(( (limit - 200) / 2 ))
if [ "$channels" -gt "$fit" ]; then
  echo "only $fit channels fit under the descriptor limit of $limit"
  channels=$fit
fi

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
