#!/usr/bin/env bash
# 1 GiB from nginx through (a) ss-local -> ss-server and (b) the engine's mixed port with the
# "ss" outbound -> the same ss-server, fetched by curl --socks5-hostname, side by side per
# cipher. Reports MB/s, CPU seconds per GiB of each client and of ss-server, and the RSS each
# client adds per held connection (1,000 held through SOCKS5 to nginx).
#   bench/shadowsocks/ss_bench.sh [BUILD_DIR | ENGINE_BINARY]
set -euo pipefail
engine=${1:-build/release}
# A build folder names the engine binary inside it.
[ -d "$engine" ] && engine=$engine/bench/outbound/veyra_bench_outbound_engine
for b in ss-server ss-local nginx curl; do
  command -v "$b" >/dev/null || { echo "ss_bench: $b is not installed"; exit 1; }
done
[ -x "$engine" ] || { echo "ss_bench: build $engine first"; exit 1; }

BENCH_NAME=ss_bench
source "$(dirname "$0")/../support/load.sh"
start_nginx_1g

printf '%-24s %-7s %9s %12s %12s %12s\n' cipher client MB/s client_cpu_s/GiB server_cpu_s/GiB RSS_KiB/conn
for cipher in aes-128-gcm aes-256-gcm chacha20-ietf-poly1305; do
  sp=$(free_port)
  ss-server -s 127.0.0.1 -p "$sp" -k bench-pw -m "$cipher" >/dev/null 2>&1 &
  spid=$!
  pids+=($spid)
  wait_port "$sp"
  lp=$(free_port)
  ss-local -s 127.0.0.1 -p "$sp" -b 127.0.0.1 -l "$lp" -k bench-pw -m "$cipher" >/dev/null 2>&1 &
  lpid=$!
  pids+=($lpid)
  wait_port "$lp"
  coproc ENG { exec "$engine" "{\"name\":\"ss\",\"type\":\"ss\",\"server\":\"127.0.0.1\",\"port\":$sp,\"cipher\":\"$cipher\",\"password\":\"bench-pw\"}"; }
  epid=$ENG_PID
  pids+=($epid)
  read -r eaddr <&"${ENG[0]}"
  ep=${eaddr##*:}
  for side in ss-local engine; do
    if [ "$side" = ss-local ]; then port=$lp; pid=$lpid; else port=$ep; pid=$epid; fi
    c0=$(cpu_ticks "$pid"); s0=$(cpu_ticks "$spid")
    speed=$(curl -sf --socks5-hostname "127.0.0.1:$port" "http://127.0.0.1:$np/1g" -o /dev/null -w '%{speed_download}')
    c1=$(cpu_ticks "$pid"); s1=$(cpu_ticks "$spid")
    per=$(hold "$port" "$pid")
    awk -v c="$cipher" -v s="$side" -v sp="$speed" -v cc=$((c1 - c0)) -v sc=$((s1 - s0)) \
        -v hz="$hz" -v r="$per" \
        'BEGIN { printf "%-24s %-7s %9.1f %12.2f %12.2f %12.1f\n", c, s, sp / 1e6, cc / hz, sc / hz, r }'
  done
  kill "$lpid" "$epid" "$spid" 2>/dev/null || true
done
