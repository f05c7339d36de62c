#!/usr/bin/env bash
# The engine to the engine, side by side in one run on loopback: (a) the "tuic" outbound (v5)
# -> the TUIC listener, (b) the "vless" outbound over TLS/TCP -> the VLESS server. Each pair is
# two processes; the server side dials nginx directly. Reports for 1 GiB from nginx (curl through
# the client's mixed port, on one stream and as 16 ranges on 16 streams side by side) the MB/s and
# the CPU seconds per GiB of the client and of the server, and for 1 KiB requests with a new
# connection each (hey -disable-keepalive) the requests per second and the CPU milliseconds per
# request of each process.
#   bench/tuic/tuic_bench.sh [BUILD_DIR]
# Then 1200-B datagrams through the tuic outbound for 5 s in each relay mode (native datagrams,
# one uni stream each), echoed by the server: datagrams sent and echoes received per second, and
# the client's CPU microseconds per datagram sent and the server's CPU seconds in the run.
# TUIC_BENCH_REQUESTS sets the number of requests (default 5000, 20 at a time).
set -euo pipefail
build=${1:-build/release}
client_engine=$build/bench/outbound/veyra_bench_outbound_engine
tuic_server=$build/bench/tuic/veyra_bench_tuic_server_engine
vless_server=$build/bench/servers/veyra_bench_servers_engine
udp_client=$build/bench/tuic/veyra_bench_tuic_udp_client
for b in nginx curl hey openssl; do
  command -v "$b" >/dev/null || { echo "tuic_bench: $b is not installed"; exit 1; }
done
for e in "$client_engine" "$tuic_server" "$vless_server" "$udp_client"; do
  [ -x "$e" ] || { echo "tuic_bench: build $e first"; exit 1; }
done
requests=${TUIC_BENCH_REQUESTS:-5000}
BENCH_NAME=tuic_bench
. "$(dirname "$0")/../support/load.sh"
ulimit -n 65536 2>/dev/null || true
start_nginx_1g
head -c 1024 /dev/urandom > "$work/www/1k"
chmod 644 "$work/www/1k"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench.test \
  -keyout "$work/v.key" -out "$work/v.crt" 2>/dev/null
uuid=00000000-0000-4000-8000-000000000070

start() {  # NAME BINARY ARGS...: runs it, its pid in ${NAME}_pid and first line in ${NAME}_addr
  local name=$1; shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  pids+=($pid)
  for _ in $(seq 1 200); do [ -s "$work/$name.out" ] && break; sleep 0.05; done
  printf -v "${name}_pid" %s "$pid"
  printf -v "${name}_addr" %s "$(head -n1 "$work/$name.out")"
}
pt=$(free_port) pv=$(free_port)
start st "$tuic_server" "$pt" bench-token "$uuid" bench-pw
start sv "$vless_server" vless "$pv" "$uuid" "$work/v.crt" "$work/v.key"
wait_port "$pv"
start ct "$client_engine" "{\"name\":\"t\",\"type\":\"tuic\",\"server\":\"127.0.0.1\",\"port\":$pt,\"uuid\":\"$uuid\",\"password\":\"bench-pw\",\"skip-cert-verify\":true,\"congestion-controller\":\"bbr\"}"
start cv "$client_engine" "{\"name\":\"v\",\"type\":\"vless\",\"server\":\"127.0.0.1\",\"port\":$pv,\"uuid\":\"$uuid\",\"tls\":true,\"skip-cert-verify\":true}"

download() {  # LABEL CLIENT_PID SERVER_PID MIXED_ADDR
  local c0 s0 t0 t1 c1 s1
  c0=$(cpu_ticks "$2"); s0=$(cpu_ticks "$3"); t0=$(date +%s.%N)
  curl -s -S -o /dev/null -x "http://$4" "http://127.0.0.1:$np/1g"
  t1=$(date +%s.%N); c1=$(cpu_ticks "$2"); s1=$(cpu_ticks "$3")
  awk -v l="$1" -v m=1024 -v t0="$t0" -v t1="$t1" -v c="$((c1 - c0))" -v s="$((s1 - s0))" \
    -v hz="$hz" 'BEGIN { g = m / 1024; printf "%-14s %8.1f MB/s   client %6.2f CPU s/GiB   server %6.2f CPU s/GiB\n",
      l, m * 1048576 / 1e6 / (t1 - t0), c / hz / g, s / hz / g }'
}
download_n() {  # LABEL CLIENT_PID SERVER_PID MIXED_ADDR N: the 1 GiB as N ranges side by side
  local c0 s0 t0 t1 c1 s1 i part=$((1073741824 / $5)) curls=()
  c0=$(cpu_ticks "$2"); s0=$(cpu_ticks "$3"); t0=$(date +%s.%N)
  for i in $(seq 0 $(($5 - 1))); do
    curl -s -S -o /dev/null -r "$((i * part))-$(((i + 1) * part - 1))" -x "http://$4" \
      "http://127.0.0.1:$np/1g" &
    curls+=($!)
  done
  wait "${curls[@]}"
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
download tuic-v5 "$ct_pid" "$st_pid" "$ct_addr"
download vless+tls "$cv_pid" "$sv_pid" "$cv_addr"
echo "== 1 GiB from nginx on 16 streams (16 ranges side by side)"
download_n tuic-v5 "$ct_pid" "$st_pid" "$ct_addr" 16
download_n vless+tls "$cv_pid" "$sv_pid" "$cv_addr" 16
echo "== $requests requests of 1 KiB, a new connection each, 20 at a time"
requests tuic-v5 "$ct_pid" "$st_pid" "$ct_addr"
requests vless+tls "$cv_pid" "$sv_pid" "$cv_addr"
echo "== 1200-B datagrams for 5 s, echoed by the server"
for mode in native quic; do
  s0=$(cpu_ticks "$st_pid")
  rate=$("$udp_client" "{\"name\":\"u\",\"type\":\"tuic\",\"server\":\"127.0.0.1\",\"port\":$pt,\"uuid\":\"$uuid\",\"password\":\"bench-pw\",\"skip-cert-verify\":true,\"udp\":true,\"udp-relay-mode\":\"$mode\",\"congestion-controller\":\"bbr\"}" 5 1200)
  s1=$(cpu_ticks "$st_pid")
  printf '%-14s %s   server %.2f CPU s\n' "tuic-$mode" "$rate" "$(awk -v c=$((s1 - s0)) -v hz="$hz" 'BEGIN { print c / hz }')"
done
