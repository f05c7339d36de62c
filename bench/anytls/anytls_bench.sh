#!/usr/bin/env bash
# The engine to the engine, side by side in one run: (a) the "anytls" outbound -> the AnyTLS
# listener, (b) the "http" outbound over TLS -> a mixed port behind TLS. Each pair is two
# processes; the server side dials nginx directly. Reports for 1 GiB from nginx (curl through the
# client's mixed port) the MB/s and the CPU seconds per GiB of the client and of the server, and
# for 1 KiB requests with a new connection each (hey -disable-keepalive) the requests per second
# and the CPU milliseconds per request of each process.
#   bench/anytls/anytls_bench.sh [BUILD_DIR]
# ANYTLS_BENCH_REQUESTS sets the number of requests (default 5000, 20 at a time).
set -euo pipefail
build=${1:-build/release}
client_engine=$build/bench/outbound/veyra_bench_outbound_engine
server_engine=$build/bench/anytls/veyra_bench_anytls_server_engine
for b in nginx curl hey ss; do
  command -v "$b" >/dev/null || { echo "anytls_bench: $b is not installed"; exit 1; }
done
for e in "$server_engine" "$client_engine"; do
  [ -x "$e" ] || { echo "anytls_bench: build $e first"; exit 1; }
done
requests=${ANYTLS_BENCH_REQUESTS:-5000}
BENCH_NAME=anytls_bench
. "$(dirname "$0")/../support/load.sh"
ulimit -n 65536 2>/dev/null || true
start_nginx_1g
head -c 1024 /dev/urandom > "$work/www/1k"
chmod 644 "$work/www/1k"

start() {  # NAME BINARY ARGS...: runs it, its pid in ${NAME}_pid and first line in ${NAME}_addr
  local name=$1; shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  pids+=($pid)
  for _ in $(seq 1 200); do [ -s "$work/$name.out" ] && break; sleep 0.05; done
  printf -v "${name}_pid" %s "$pid"
  printf -v "${name}_addr" %s "$(head -n1 "$work/$name.out")"
}
pa=$(free_port) ph=$(free_port)
start sa "$server_engine" anytls "$pa" bench-pw
start sh "$server_engine" https "$ph"
wait_port "$pa"; wait_port "$ph"
start ca "$client_engine" "{\"name\":\"anytls\",\"type\":\"anytls\",\"server\":\"127.0.0.1\",\"port\":$pa,\"password\":\"bench-pw\",\"skip-cert-verify\":true}"
start ch "$client_engine" "{\"name\":\"http\",\"type\":\"http\",\"server\":\"127.0.0.1\",\"port\":$ph,\"tls\":true,\"skip-cert-verify\":true}"

download() {  # LABEL CLIENT_PID SERVER_PID MIXED_ADDR
  local c0 s0 t0 t1 c1 s1
  c0=$(cpu_ticks "$2"); s0=$(cpu_ticks "$3"); t0=$(date +%s.%N)
  curl -s -S -o /dev/null -x "http://$4" "http://127.0.0.1:$np/1g"
  t1=$(date +%s.%N); c1=$(cpu_ticks "$2"); s1=$(cpu_ticks "$3")
  awk -v l="$1" -v m=1024 -v t0="$t0" -v t1="$t1" -v c="$((c1 - c0))" -v s="$((s1 - s0))" \
    -v hz="$hz" 'BEGIN { g = m / 1024; printf "%-14s %8.1f MB/s   client %6.2f CPU s/GiB   server %6.2f CPU s/GiB\n",
      l, m * 1048576 / 1e6 / (t1 - t0), c / hz / g, s / hz / g }'
}
requests() {  # LABEL CLIENT_PID SERVER_PID MIXED_ADDR
  local c0 s0 c1 s1 rps
  c0=$(cpu_ticks "$2"); s0=$(cpu_ticks "$3")
  rps=$(hey -n "$requests" -c 20 -disable-keepalive -x "http://$4" "http://127.0.0.1:$np/1k" |
    awk '/Requests\/sec/ { print $2 }')
  c1=$(cpu_ticks "$2"); s1=$(cpu_ticks "$3")
  awk -v l="$1" -v r="$rps" -v n="$requests" -v c="$((c1 - c0))" -v s="$((s1 - s0))" -v hz="$hz" \
    'BEGIN { printf "%-14s %8.0f req/s   client %6.3f CPU ms/req   server %6.3f CPU ms/req\n",
      l, r, c / hz * 1000 / n, s / hz * 1000 / n }'
}
echo "== 1 GiB from nginx"
download anytls "$ca_pid" "$sa_pid" "$ca_addr"
download http+tls "$ch_pid" "$sh_pid" "$ch_addr"
echo "== $requests requests of 1 KiB, a new connection each, 20 at a time"
requests anytls "$ca_pid" "$sa_pid" "$ca_addr"
requests http+tls "$ch_pid" "$sh_pid" "$ch_addr"
