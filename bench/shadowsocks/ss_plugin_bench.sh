#!/usr/bin/env bash
# 1 GiB from nginx, aes-256-gcm, through the same ss-server and plug-in: (a) ss-local with its
# plug-in (obfs-local, ss-v2ray-plugin) and (b) the engine's mixed port with the "ss" outbound
# and its own plug-in layer, fetched by curl --socks5-hostname, side by side. Reports MB/s,
# client CPU seconds per GiB (ss-local and its plug-in process together) and the RSS the
# client adds per held connection (1,000 held through SOCKS5 to nginx).
#   bench/shadowsocks/ss_plugin_bench.sh [BUILD_DIR | ENGINE_BINARY]
set -euo pipefail
engine=${1:-build/release}
[ -d "$engine" ] && engine=$engine/bench/outbound/veyra_bench_outbound_engine
for b in ss-server ss-local obfs-server obfs-local ss-v2ray-plugin nginx curl; do
  command -v "$b" >/dev/null || { echo "ss_plugin_bench: $b is not installed"; exit 1; }
done
[ -x "$engine" ] || { echo "ss_plugin_bench: build $engine first"; exit 1; }

BENCH_NAME=ss_plugin_bench
source "$(dirname "$0")/../support/load.sh"
start_nginx_1g

cipher=aes-256-gcm
printf '%-10s %-9s %9s %17s %13s\n' plugin client MB/s client_cpu_s/GiB RSS_KiB/conn
while IFS='|' read -r name splugin sopts cplugin copts eplugin eopts; do
  sp=$(free_port)
  ss-server -s 127.0.0.1 -p "$sp" -k bench-pw -m "$cipher" --plugin "$splugin" --plugin-opts "$sopts" >/dev/null 2>&1 &
  spid=$!
  pids+=($spid)
  wait_port "$sp"
  lp=$(free_port)
  ss-local -s 127.0.0.1 -p "$sp" -b 127.0.0.1 -l "$lp" -k bench-pw -m "$cipher" --plugin "$cplugin" --plugin-opts "$copts" >/dev/null 2>&1 &
  lpid=$!
  pids+=($lpid)
  wait_port "$lp"
  coproc ENG { exec "$engine" "{\"name\":\"ss\",\"type\":\"ss\",\"server\":\"127.0.0.1\",\"port\":$sp,\"cipher\":\"$cipher\",\"password\":\"bench-pw\",\"plugin\":\"$eplugin\",\"plugin-opts\":$eopts}"; }
  epid=$ENG_PID
  pids+=($epid)
  read -r eaddr <&"${ENG[0]}"
  ep=${eaddr##*:}
  for side in ss-local engine; do
    if [ "$side" = ss-local ]; then port=$lp; pid=$lpid; else port=$ep; pid=$epid; fi
    c0=$(cpu_ticks "$pid")
    speed=$(curl -sf --socks5-hostname "127.0.0.1:$port" "http://127.0.0.1:$np/1g" -o /dev/null -w '%{speed_download}')
    c1=$(cpu_ticks "$pid")
    per=$(hold "$port" "$pid")
    awk -v n="$name" -v s="$side" -v sp="$speed" -v cc=$((c1 - c0)) -v hz="$hz" -v r="$per" \
        'BEGIN { printf "%-10s %-9s %9.1f %17.2f %13.1f\n", n, s, sp / 1e6, cc / hz, r }'
  done
  pkill -P "$lpid" 2>/dev/null || true; pkill -P "$spid" 2>/dev/null || true
  kill "$lpid" "$epid" "$spid" 2>/dev/null || true
done <<'CASES'
obfs-tls|obfs-server|obfs=tls|obfs-local|obfs=tls;obfs-host=www.example.com|obfs|{"mode":"tls","host":"www.example.com"}
v2ray-ws|ss-v2ray-plugin|server;path=/ws|ss-v2ray-plugin|path=/ws;host=www.example.com|v2ray-plugin|{"mode":"websocket","path":"/ws","host":"www.example.com"}
CASES
