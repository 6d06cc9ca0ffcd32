#!/usr/bin/env bash
# Runs quillo-relay and the load driver on loopback and prints the figures.
# Usage: bench/relay_load.sh [build-dir] [channels] [relay threads, 0 = one per core]
# Build with: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLO_BUILD_BENCH=ON
#             cmake --build build-bench --target quillo-relay relay_load relay_test_pki
#
# Figures from hand runs on the 2-core development VM (Release build). The relay and the driver
# share the two cores, and the driver needs about as much CPU per frame as the relay, so the
# rates are bounded by the machine, not by the relay; "CPU used" per frame is the figure that
# says most about the relay itself. The VM's speed varies by about 30% from hour to hour.
#
#                          asio::ssl::stream relay       own TLS socket, one io_context per thread
#                          (shared io_context)           (both sockets of a channel on one thread)
#   channels paired        9,977 of 10,000 (fd limit)    9,900 of 9,900 (fd limit, see below)
#   relay RSS per channel  153 KB (76.5 KB per socket)   38 KB (19 KB per socket)
#   forwarding, 1 thread   -                             29.8-47.1k frames/s, 20.9-32.6 us relay
#                                                        CPU per frame
#   forwarding, 2 threads  3.6-4.1k frames/s             24.8-31.6k frames/s, 38-46 us per frame
#   latency at 20k/s       p50 1.6-2.8 s, p99 2.4-4.2 s  1 thread: p50 0.6-0.8 ms; p99 3.7-12 ms
#                          (overloaded)                  with 2,000 channels, 69-151 ms with 9,900
#                                                        2 threads: overloaded with 9,900 channels
#                                                        (p50 0.1-0.3 s)
#
# With the driver on the same two cores, one relay thread (--threads 1, or the third argument
# here) costs the least per frame: two threads wait and wake more often, each with fewer frames
# to do per wake-up. On a host of its own the relay's threads do not compete with the driver.
# About a third of the relay's CPU goes to system calls (recv, send, epoll), which are dear on
# this VM.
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
