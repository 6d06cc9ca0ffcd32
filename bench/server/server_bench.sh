#!/usr/bin/env bash
# Load figures of the local server, run by hand:
#   bench/server/server_bench.sh [port]
# Builds the server alone, optimised and without sanitizers, starts it on
# 127.0.0.1:<port> (default 18899) and drives it with wrk: /api/info, and the
# largest embedded file with and without gzip. Reports the resident size and
# the CPU time used while idle, before and after the load.
#
# Figures from a hand run on the 2-core development VM (2026-12-15, wrk -t2 -c64 -d10s):
#   GET /api/info                            54,058 req/s, p50 1.18 ms, p99 3.42 ms
#   GET /css/bootstrap.min.css, gzip         33,096 req/s, p50 1.95 ms, p99 5.07 ms
#   GET /css/bootstrap.min.css, identity      1,169 req/s, p50 58.8 ms, p99 292 ms
#   resident size 8.7 MB after start, 12.0 MB after the load; 0 CPU ticks over 5 s idle
set -euo pipefail
cd "$(dirname "$0")/../.."
port=${1:-18899}

out=build-server/bench-release
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLO_SANITIZE=OFF -DQUILLO_BUILD_TESTS=OFF \
  -DQUILLO_BUILD_BENCH=ON >/dev/null
cmake --build "$out" -j2 --target server_bench_main >/dev/null
bin=$out/bench/server/server_bench_main
command -v wrk >/dev/null || { echo "wrk is missing (scripts/deps installs it)"; exit 1; }

work=$(mktemp -d)
"$bin" "$port" "$work" 2>"$work/log" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  grep -q "main: running" "$work/log" 2>/dev/null && break
  sleep 0.1
done
grep -q "Listening" "$work/log" || { cat "$work/log"; exit 1; }

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
idle() {
  local t0 t1
  t0=$(ticks); sleep 5; t1=$(ticks)
  echo "RSS $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status), CPU ticks (1/100 s) over 5 s idle: $((t1 - t0))"
}
echo "== idle after start: $(idle)"

# The largest file of the set: the theme stylesheet, copied in from npm at build time.
largest=css/bootstrap.min.css
curl -sf -o /dev/null "http://127.0.0.1:$port/$largest" ||
  largest=$(cd web && find . -type f -not -path './node_modules/*' -printf '%s %P\n' | sort -n | tail -1 | cut -d' ' -f2)
run() {
  echo "== $1"
  shift
  wrk -t2 -c64 -d10s --latency "$@" | grep -E "Requests/sec|Latency  |  99%|Non-2xx"
}
run "GET /api/info, 64 connections" "http://127.0.0.1:$port/api/info"
run "GET /$largest, identity, 64 connections" "http://127.0.0.1:$port/$largest"
run "GET /$largest, gzip, 64 connections" -H "Accept-Encoding: gzip" "http://127.0.0.1:$port/$largest"
echo "== idle after load: $(idle)"
