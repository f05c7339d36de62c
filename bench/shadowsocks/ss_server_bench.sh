#!/usr/bin/env bash
# 1 GiB from nginx through three pairs, side by side per cipher, fetched by curl
# --socks5-hostname: (a) ss-local -> ss-server, (b) ss-local -> the engine's Shadowsocks server,
# (c) the engine's "ss" outbound (mixed port) -> the engine's server. Reports MB/s, CPU seconds
# per GiB of the client and of the server process, and the RSS the server adds per held
# connection (1,000 held through ss-local to nginx).
#   bench/shadowsocks/ss_server_bench.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build/release}
server_engine=$build/bench/shadowsocks/veyra_bench_ss_server_engine
client_engine=$build/bench/outbound/veyra_bench_outbound_engine
for b in ss-server ss-local nginx curl; do
  command -v "$b" >/dev/null || { echo "ss_server_bench: $b is not installed"; exit 1; }
done
for e in "$server_engine" "$client_engine"; do
  [ -x "$e" ] || { echo "ss_server_bench: build $e first"; exit 1; }
done

BENCH_NAME=ss_server_bench
source "$(dirname "$0")/../support/load.sh"
start_nginx_1g

printf '%-24s %-20s %9s %12s %12s %12s\n' cipher pair MB/s client_cpu_s/GiB server_cpu_s/GiB srv_RSS_KiB/conn
for cipher in aes-128-gcm aes-256-gcm chacha20-ietf-poly1305; do
  sp=$(free_port)
  ss-server -s 127.0.0.1 -p "$sp" -k bench-pw -m "$cipher" >/dev/null 2>&1 &
  spid=$!
  pids+=($spid)
  ep=$(free_port)
  coproc SRV { exec "$server_engine" "$ep" "$cipher" bench-pw; }
  epid=$SRV_PID
  pids+=($epid)
  read -r _ <&"${SRV[0]}"
  wait_port "$sp"
  wait_port "$ep"
  l1=$(free_port)
  ss-local -s 127.0.0.1 -p "$sp" -b 127.0.0.1 -l "$l1" -k bench-pw -m "$cipher" >/dev/null 2>&1 &
  l1pid=$!
  pids+=($l1pid)
  l2=$(free_port)
  ss-local -s 127.0.0.1 -p "$ep" -b 127.0.0.1 -l "$l2" -k bench-pw -m "$cipher" >/dev/null 2>&1 &
  l2pid=$!
  pids+=($l2pid)
  wait_port "$l1"
  wait_port "$l2"
  coproc ENG { exec "$client_engine" "{\"name\":\"ss\",\"type\":\"ss\",\"server\":\"127.0.0.1\",\"port\":$ep,\"cipher\":\"$cipher\",\"password\":\"bench-pw\"}"; }
  cpid=$ENG_PID
  pids+=($cpid)
  read -r caddr <&"${ENG[0]}"
  cp=${caddr##*:}
  for pair in ss-local/ss-server ss-local/engine engine/engine; do
    case $pair in
      ss-local/ss-server) port=$l1; cl=$l1pid; sv=$spid ;;
      ss-local/engine) port=$l2; cl=$l2pid; sv=$epid ;;
      engine/engine) port=$cp; cl=$cpid; sv=$epid ;;
    esac
    c0=$(cpu_ticks "$cl"); s0=$(cpu_ticks "$sv")
    speed=$(curl -sf --socks5-hostname "127.0.0.1:$port" "http://127.0.0.1:$np/1g" -o /dev/null -w '%{speed_download}')
    c1=$(cpu_ticks "$cl"); s1=$(cpu_ticks "$sv")
    per=-
    [ "$pair" != engine/engine ] && per=$(hold "$port" "$sv")
    awk -v c="$cipher" -v s="$pair" -v sp="$speed" -v cc=$((c1 - c0)) -v sc=$((s1 - s0)) \
        -v hz="$hz" -v r="$per" \
        'BEGIN { printf "%-24s %-20s %9.1f %12.2f %12.2f %12s\n", c, s, sp / 1e6, cc / hz, sc / hz, r }'
  done
  kill "$l1pid" "$l2pid" "$cpid" "$epid" "$spid" 2>/dev/null || true
done
