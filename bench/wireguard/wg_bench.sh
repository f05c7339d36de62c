#!/usr/bin/env bash
# 1 GiB from nginx behind one wireguard-go server (its TUN in a namespace, 10.7.0.1), fetched by
# curl (a) through the engine's mixed port with the "wireguard" outbound and (b) inside a second
# namespace whose TUN is a second wireguard-go acting as the client, side by side, 1 and 4 curls in
# parallel (each 1 GiB). Reports MB/s (all curls together) and CPU seconds per GiB of the client
# (engine or client wireguard-go) and of the server wireguard-go. Needs root and /dev/net/tun.
#   bench/wireguard/wg_bench.sh [BUILD_DIR | ENGINE_BINARY]
# WG_BENCH_MIB sets the file's size for a shorter run (default 1024); WG_BENCH_WORKERS the
# outbound's "workers" (default 0: one per hardware thread).
set -euo pipefail
engine=${1:-build/release}
[ -d "$engine" ] && engine=$engine/bench/outbound/veyra_bench_outbound_engine
for b in wireguard-go wg nginx curl ip; do
  command -v "$b" >/dev/null || { echo "wg_bench: $b is not installed"; exit 1; }
done
[ -x "$engine" ] || { echo "wg_bench: build $engine first"; exit 1; }
[ "$(id -u)" = 0 ] && [ -e /dev/net/tun ] || { echo "wg_bench: needs root and /dev/net/tun"; exit 1; }

id=$$
srv=vwbs$id cli=vwbc$id nss=veyra-wgb-s$id nsc=veyra-wgb-c$id
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$nss" 2>/dev/null || true
  ip netns del "$nsc" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
hz=$(getconf CLK_TCK)
mib=${WG_BENCH_MIB:-1024}
cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
wait_file() {  # waits for a file another process makes
  for _ in $(seq 1 200); do [ -e "$1" ] && return 0; sleep 0.05; done
  echo "wg_bench: $1 did not appear"; exit 1
}
start_wg() {  # NAME: a wireguard-go in the foreground; its pid in $wgpid
  WG_PROCESS_FOREGROUND=1 wireguard-go "$1" >"$work/$1.log" 2>&1 &
  wgpid=$!
  pids+=($wgpid)
  wait_file "/var/run/wireguard/$1.sock"
}

key() { wg genkey; }
pub() { echo "$1" | wg pubkey; }
ks=$(key) kc=$(key) ke=$(key)
echo "$ks" >"$work/s.key"; echo "$kc" >"$work/c.key"; chmod 600 "$work"/*.key

ip netns add "$nss"
ip netns add "$nsc"
start_wg "$srv"; spid=$wgpid
wg set "$srv" listen-port 0 private-key "$work/s.key" \
  peer "$(pub "$ke")" allowed-ips 10.7.0.2/32 peer "$(pub "$kc")" allowed-ips 10.7.0.3/32
sport=$(wg show "$srv" listen-port)
ip link set "$srv" netns "$nss"
ip -n "$nss" link set lo up
ip -n "$nss" addr add 10.7.0.1/24 dev "$srv"
ip -n "$nss" link set "$srv" up

start_wg "$cli"; cpid=$wgpid
wg set "$cli" private-key "$work/c.key" \
  peer "$(pub "$ks")" endpoint "127.0.0.1:$sport" allowed-ips 10.7.0.0/24
ip link set "$cli" netns "$nsc"
ip -n "$nsc" link set lo up
ip -n "$nsc" addr add 10.7.0.3/24 dev "$cli"
ip -n "$nsc" link set "$cli" up

# nginx serving the file (sparse: the page cache serves zeros).
mkdir -p "$work/www" "$work/nginx"
truncate -s "${mib}M" "$work/www/1g"
chmod 755 "$work" "$work/www"; chmod 644 "$work/www/1g"  # nginx workers drop root
cat >"$work/nginx.conf" <<CONF
daemon off; worker_processes 1; error_log $work/nginx/error.log; pid $work/nginx/pid;
events { worker_connections 1024; }
http { access_log off; sendfile on;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 10.7.0.1:80; root $work/www; } }
CONF
ip netns exec "$nss" nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
wait_file "$work/nginx/pid"

opts=$(printf '{"name":"wg","type":"wireguard","server":"127.0.0.1","port":%s,"ip":"10.7.0.2","private-key":"%s","public-key":"%s","udp":true,"workers":%s}' \
  "$sport" "$ke" "$(pub "$ks")" "${WG_BENCH_WORKERS:-0}")
coproc ENG { exec "$engine" "$opts"; }
epid=$ENG_PID
pids+=($epid)
read -r eaddr <&"${ENG[0]}"

fetch() {  # SIDE N: N curls of the file at once; prints the bytes per second of them all
  local side=$1 n=$2 cmd
  if [ "$side" = engine ]; then cmd=(curl -sf -x "http://$eaddr")
  else cmd=(ip netns exec "$nsc" curl -sf); fi
  local t0 t1
  t0=$(date +%s.%N)
  for _ in $(seq "$n"); do "${cmd[@]}" http://10.7.0.1/1g -o /dev/null & done
  wait_curls
  t1=$(date +%s.%N)
  awk -v n="$n" -v m="$mib" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", n * m * 1048576 / (b - a) }'
}
wait_curls() {  # waits for the curls just started (not the servers in $pids)
  local j
  for j in $(jobs -p); do
    case " ${pids[*]} " in *" $j "*) ;; *) wait "$j" || { echo "wg_bench: a curl failed" >&2; exit 1; } ;; esac
  done
}

# One fetch each first so the handshakes are done before anything is measured.
fetch engine 1 >/dev/null
fetch client-wg 1 >/dev/null
# Packets the client sent per MiB fetched (ACKs mostly), as the server's TUN received them.
up_packets() { ip netns exec "$nss" cat "/sys/class/net/$srv/statistics/rx_packets"; }
printf '%-10s %-9s %9s %16s %16s %13s\n' client parallel MB/s client_cpu_s/GiB server_cpu_s/GiB up_pkts/MiB
for n in 1 4; do
  for side in engine client-wg; do
    if [ "$side" = engine ]; then pid=$epid; else pid=$cpid; fi
    c0=$(cpu_ticks "$pid"); s0=$(cpu_ticks "$spid"); u0=$(up_packets)
    speed=$(fetch "$side" "$n")
    c1=$(cpu_ticks "$pid"); s1=$(cpu_ticks "$spid"); u1=$(up_packets)
    awk -v s="$side" -v n="$n" -v sp="$speed" -v cc=$((c1 - c0)) -v sc=$((s1 - s0)) -v hz="$hz" \
      -v g="$(awk -v n="$n" -v m="$mib" 'BEGIN { print n * m / 1024 }')" -v up=$((u1 - u0)) \
      'BEGIN { printf "%-10s %-9s %9.1f %16.2f %16.2f %13.1f\n", s, n, sp / 1e6, cc / hz / g, sc / hz / g, up / (g * 1024) }'
  done
done
