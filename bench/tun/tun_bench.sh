#!/usr/bin/env bash
# 1 GiB from nginx (namespace srv) fetched by curl (namespace cli, joined by a veth pair) side by
# side in one run: over the bare veth, through the engine's mixed port, and through the TUN inbound
# with each stack (system with and without gso, gvisor, mixed with and without gso), the engine
# sending every connection DIRECT, and through a wireguard-go pair over the same veth (when
# installed). Reports MB/s and CPU seconds per GiB of curl, the engine (for wireguard-go: the
# client's process; the server's is printed below the table) and nginx, and the engine's RSS
# while 1,000 idle TCP flows are held through it. Needs root and /dev/net/tun.
#   bench/tun/tun_bench.sh [BUILD_DIR | ENGINE_BINARY]
# TUN_BENCH_MIB sets the file's size for a shorter run (default 1024).
set -euo pipefail
engine=${1:-build/release}
[ -d "$engine" ] && engine=$engine/bench/tun/veyra_bench_tun_engine
for b in nginx curl ip /usr/bin/python3; do
  command -v "$b" >/dev/null || { echo "tun_bench: $b is not installed"; exit 1; }
done
[ -x "$engine" ] || { echo "tun_bench: build $engine first"; exit 1; }
[ "$(id -u)" = 0 ] && [ -e /dev/net/tun ] || { echo "tun_bench: needs root and /dev/net/tun"; exit 1; }

id=$$
nss=veyra-tunb-s$id nsc=veyra-tunb-c$id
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
mib=${TUN_BENCH_MIB:-1024}
cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }

ip netns add "$nss"
ip netns add "$nsc"
ip -n "$nsc" link set lo up
ip -n "$nss" link set lo up
ip link add vtb0 netns "$nsc" type veth peer name vtb1 netns "$nss"
ip -n "$nsc" addr add 10.203.1.1/24 dev vtb0
ip -n "$nss" addr add 10.203.1.2/24 dev vtb1
ip -n "$nsc" link set vtb0 up
ip -n "$nss" link set vtb1 up
ip -n "$nsc" route add default via 10.203.1.2

mkdir -p "$work/www"
truncate -s "${mib}M" "$work/www/big"
cat >"$work/nginx.conf" <<CONF
daemon off; master_process off; pid $work/nginx.pid; error_log $work/error.log;
worker_rlimit_nofile 8192;
events { worker_connections 4096; }
http { access_log off; sendfile on; keepalive_timeout 120s;
  client_body_temp_path $work/cb; proxy_temp_path $work/px; fastcgi_temp_path $work/fc;
  uwsgi_temp_path $work/uw; scgi_temp_path $work/sc;
  server { listen 80 backlog=4096; root $work/www; } }
CONF
ip netns exec "$nss" nginx -p "$work" -c "$work/nginx.conf" &
ngx=$!
pids+=($ngx)
for _ in $(seq 1 200); do
  ip netns exec "$nsc" curl -s -o /dev/null --max-time 1 http://10.203.1.2/ && break || sleep 0.05
done

# wireguard-go at both ends of the veth, each in its namespace: 10.8.0.2 (cli) to 10.8.0.1 (srv).
wgs="" wgc=""
if command -v wireguard-go >/dev/null && command -v wg >/dev/null; then
  wait_sock() { for _ in $(seq 1 200); do [ -S "$1" ] && return 0; sleep 0.05; done; exit 1; }
  (umask 077; wg genkey >"$work/s.key"; wg genkey >"$work/c.key")
  WG_PROCESS_FOREGROUND=1 ip netns exec "$nss" wireguard-go "vtbws$id" >"$work/wgs.log" 2>&1 &
  wgs=$!; pids+=($wgs)
  WG_PROCESS_FOREGROUND=1 ip netns exec "$nsc" wireguard-go "vtbwc$id" >"$work/wgc.log" 2>&1 &
  wgc=$!; pids+=($wgc)
  wait_sock "/var/run/wireguard/vtbws$id.sock"; wait_sock "/var/run/wireguard/vtbwc$id.sock"
  ip netns exec "$nss" wg set "vtbws$id" listen-port 51820 private-key "$work/s.key" \
    peer "$(wg pubkey <"$work/c.key")" allowed-ips 10.8.0.2/32
  ip netns exec "$nsc" wg set "vtbwc$id" private-key "$work/c.key" \
    peer "$(wg pubkey <"$work/s.key")" endpoint 10.203.1.2:51820 allowed-ips 10.8.0.0/24
  ip -n "$nss" addr add 10.8.0.1/24 dev "vtbws$id"; ip -n "$nss" link set "vtbws$id" up
  ip -n "$nsc" addr add 10.8.0.2/24 dev "vtbwc$id"; ip -n "$nsc" link set "vtbwc$id" up
fi

# Holds N idle TCP flows to nginx for as long as it reads its standard input.
cat >"$work/hold.py" <<'PY'
import resource, socket, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
n = int(sys.argv[1]); socks = []
try:
    for _ in range(n):
        socks.append(socket.create_connection(("10.203.1.2", 80), timeout=10))
except OSError:
    pass  # a stack that holds fewer: its count is reported
print(len(socks), flush=True)
sys.stdin.read()
PY

# RSS in MiB with 1,000 flows held (a smaller count in brackets when the stack held fewer).
printf '%-12s %9s %12s %12s %12s %14s\n' mode MB/s "curl s/GiB" "engine s/GiB" "nginx s/GiB" "RSS@1000 MiB"
run() {  # MODE: one 1 GiB fetch, through the engine unless MODE is veth
  local mode=$1 epid="" proxy=() rss="-" url=http://10.203.1.2/big
  if [ "$mode" = wireguard-go ]; then
    epid=$wgc url=http://10.8.0.1/big
  elif [ "$mode" != veth ]; then
    coproc ENG { exec ip netns exec "$nsc" "$engine" "$mode" 2>"$work/engine.log"; }
    epid=$ENG_PID
    pids+=($epid)
    read -r line <&"${ENG[0]}" || { echo "tun_bench: $mode did not start: $(cat "$work/engine.log")"; exit 1; }
    [ "$mode" = mixed-port ] && proxy=(-x "http://$line")
  fi
  local e0=0 n0 t0 t1
  [ -n "$epid" ] && e0=$(cpu_ticks "$epid")
  n0=$(cpu_ticks "$ngx")
  [ -n "$wgs" ] && w0=$(cpu_ticks "$wgs")
  TIMEFORMAT='%U %S'
  t0=$(date +%s.%N)
  { time ip netns exec "$nsc" curl -s -o /dev/null "${proxy[@]}" "$url"; } 2>"$work/time"
  t1=$(date +%s.%N)
  local e1=0 n1
  [ -n "$epid" ] && e1=$(cpu_ticks "$epid")
  n1=$(cpu_ticks "$ngx")
  [ -n "$wgs" ] && w1=$(cpu_ticks "$wgs")
  local gib secs curl_cpu
  gib=$(echo "$mib / 1024" | bc -l)
  secs=$(echo "$t1 - $t0" | bc -l)
  curl_cpu=$(awk '{print $1+$2}' "$work/time")
  if [ -n "$epid" ] && [ "$mode" != mixed-port ] && [ "$mode" != wireguard-go ]; then
    coproc HOLD { exec ip netns exec "$nsc" /usr/bin/python3 "$work/hold.py" 1000; }
    local held
    read -r held <&"${HOLD[0]}"
    rss=$(awk '/VmRSS/ {printf "%.1f", $2/1024}' "/proc/$epid/status")
    [ "$held" = 1000 ] || rss="$rss($held)"

    eval "exec ${HOLD[1]}>&-"
    wait "$HOLD_PID" 2>/dev/null || true
  fi
  printf '%-12s %9.1f %12.2f %12s %12.2f %14s\n' "$mode" "$(echo "$mib * 1.048576 / $secs" | bc -l)" \
    "$(echo "$curl_cpu / $gib" | bc -l)" \
    "$([ -n "$epid" ] && printf '%.2f' "$(echo "($e1 - $e0) / $hz / $gib" | bc -l)" || echo -)" \
    "$(echo "($n1 - $n0) / $hz / $gib" | bc -l)" "$rss"
  if [ "$mode" = wireguard-go ]; then
    wg_server=$(echo "($w1 - $w0) / $hz / $gib" | bc -l)
  elif [ -n "$epid" ]; then
    kill "$epid" 2>/dev/null || true
    wait "$epid" 2>/dev/null || true
  fi
}
# One unreported fetch first: the file's pages and nginx's first connection are not measured.
ip netns exec "$nsc" curl -s -o /dev/null http://10.203.1.2/big
modes=(veth mixed-port system system-gso gvisor mixed mixed-gso)
if [ -n "$wgs" ]; then
  ip netns exec "$nsc" curl -s -o /dev/null http://10.8.0.1/  # the handshake, unmeasured
  modes+=(wireguard-go)
fi
w0=0 w1=0 wg_server=""
for m in "${modes[@]}"; do run "$m"; done
[ -n "$wg_server" ] && printf 'wireguard-go server: %.2f CPU s/GiB\n' "$wg_server"
true
