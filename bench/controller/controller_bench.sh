#!/usr/bin/env bash
# GET /connections with 10,000 tracked connections (the bench binary) beside haproxy's
# "show sess" over its stats socket with 8,000 held connections: milliseconds and CPU
# milliseconds per request, and microseconds per connection, for each.
#   bench/controller/controller_bench.sh [BUILD_DIR]
set -euo pipefail
BENCH_NAME=controller_bench
dir=${1:-build/release}
source "$(dirname "$0")/../support/load.sh"
"$dir/bench/controller/veyra_bench_controller" --benchmark_min_time=2 2>&1 | grep -v "^time="
command -v haproxy >/dev/null || { echo "$BENCH_NAME: haproxy is not installed"; exit 1; }
command -v socat >/dev/null || { echo "$BENCH_NAME: socat is not installed"; exit 1; }
ulimit -n "$(ulimit -Hn)"  # 16,000 sockets in each of haproxy and the Python holder
held=8000
front=$(free_port)
sink=$(free_port)
cat > "$work/haproxy.cfg" <<CFG
global
  maxconn 9000
  stats socket $work/stats.sock mode 600 level admin
defaults
  mode tcp
  timeout connect 5s
  timeout client 1h
  timeout server 1h
frontend f
  bind 127.0.0.1:$front
  default_backend b
backend b
  server s 127.0.0.1:$sink
CFG
haproxy -f "$work/haproxy.cfg" -db >"$work/haproxy.log" 2>&1 &
hp=$!
pids+=($hp)
wait_port "$front"
# The sink accepts and holds; the clients open $held connections through haproxy and wait.
/usr/bin/python3 - "$sink" "$front" "$held" > "$work/hold.out" <<'PY' &
import asyncio, sys
sink, front, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
held = []
async def accept(r, w):
    held.append(w)
async def main():
    srv = await asyncio.start_server(accept, "127.0.0.1", sink, backlog=4096)
    for i in range(0, n, 500):
        conns = await asyncio.gather(*[asyncio.open_connection("127.0.0.1", front)
                                       for _ in range(min(500, n - i))])
        held.extend(conns)
    while len(held) < 2 * n:
        await asyncio.sleep(0.05)
    print("ready", flush=True)
    await asyncio.Event().wait()
asyncio.run(main())
PY
pids+=($!)
for _ in $(seq 1 600); do grep -q ready "$work/hold.out" && break; sleep 0.1; done
grep -q ready "$work/hold.out" || { echo "$BENCH_NAME: the held connections did not open"; exit 1; }
runs=20
sessions=$(echo "show sess" | socat - "UNIX-CONNECT:$work/stats.sock" | grep -c '^0x' || true)
t0=$(date +%s%N)
c0=$(cpu_ticks "$hp")
for _ in $(seq 1 $runs); do echo "show sess" | socat - "UNIX-CONNECT:$work/stats.sock" >/dev/null; done
c1=$(cpu_ticks "$hp")
t1=$(date +%s%N)
awk -v ns=$((t1 - t0)) -v ticks=$((c1 - c0)) -v hz="$hz" -v runs=$runs -v n="$sessions" 'BEGIN {
  ms = ns / 1e6 / runs; cpu = ticks * 1000 / hz / runs
  printf "haproxy show sess: %d sessions, %.1f ms and %.1f CPU ms per request, %.2f us per session\n",
         n, ms, cpu, ms * 1000 / n }'
