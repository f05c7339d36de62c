#!/usr/bin/env bash
# 1 GiB from nginx (a) through tinyproxy by CONNECT and (b) by CONNECT to the engine's mixed port
# with the http outbound to the same tinyproxy; likewise (c) through dante and (d) through the
# engine's socks5 outbound to the same dante. curl is the client each time. Reports MB/s, the
# engine/direct ratio, and CPU seconds per GiB of the engine and of the peer (all its processes).
# (e) goes through the engine's mieru outbound to a bench-only server on the same codec, beside
# the socks5 road (its goal: at least half of (d)'s MB/s).
#   bench/proxy_outbounds/proxy_bench.sh [BUILD_DIR [RUNS]]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build/release}
engine=$build/bench/outbound/veyra_bench_outbound_engine
runs=${2:-2}
for b in nginx tinyproxy danted curl setsid; do
  command -v "$b" >/dev/null || { echo "proxy_bench: $b is not installed"; exit 1; }
done
[ -x "$engine" ] || { echo "proxy_bench: build $engine first"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
# CPU ticks of process group $1 (peers run in groups of their own): each live member's own and
# its reaped children's, so a child that ended keeps counting.
cpu_group() {
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | sed 's/^.*) //' |
    awk -v g="$1" '$3 == g { t += $12 + $13 + $14 + $15 } END { print t + 0 }'
}
wait_port() {  # waits for a listener by asking the kernel, not by sleeping a fixed time
  for _ in $(seq 1 200); do
    ss -ltn "sport = :$1" | grep -q LISTEN && return 0
    sleep 0.05
  done
  echo "proxy_bench: nothing listens on $1"; exit 1
}
hz=$(getconf CLK_TCK)

np=$(free_port)
mkdir -p "$work/www" "$work/nginx"
truncate -s 1G "$work/www/1g"
chmod 755 "$work" "$work/www"; chmod 644 "$work/www/1g"  # nginx workers drop root
cat > "$work/nginx.conf" <<CONF
daemon off; worker_processes 1; error_log $work/nginx/error.log; pid $work/nginx/pid;
events { worker_connections 1024; }
http { access_log off; sendfile on;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$np; root $work/www; } }
CONF
setsid nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
wait_port "$np"

tp=$(free_port)
printf 'Port %s\nListen 127.0.0.1\nTimeout 600\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Error\n' \
  "$tp" > "$work/tinyproxy.conf"
setsid tinyproxy -d -c "$work/tinyproxy.conf" >/dev/null 2>&1 &
tpid=$!
pids+=($tpid)
wait_port "$tp"

dp=$(free_port)
mkdir -p "$work/dante"
setsid bash "$root/tests/interop/socks/dante.sh" "$work/dante" "$dp" none >/dev/null 2>&1 &
dpid=$!
pids+=($dpid)
wait_port "$dp"

mserver=$build/bench/proxy_outbounds/veyra_mieru_bench_server
setsid "$mserver" >"$work/mieru.port" 2>"$work/mieru.log" &
mpid=$!
pids+=($mpid)
for _ in $(seq 1 200); do
  [ -s "$work/mieru.port" ] && break
  sleep 0.05
done
read -r mp <"$work/mieru.port"
wait_port "$mp"

start_engine() {  # $1 name, $2 proxy JSON; sets epid and ep (the engine prints its address first)
  setsid "$engine" "$2" >"$work/$1.addr" 2>"$work/$1.log" &
  epid=$!
  pids+=($epid)
  for _ in $(seq 1 200); do
    [ -s "$work/$1.addr" ] && break
    sleep 0.05
  done
  local addr
  read -r addr <"$work/$1.addr"
  ep=${addr##*:}
  wait_port "$ep"
}

# run NAME PEER_PGID ENGINE_PGID CURL_ARGS... : one 1 GiB fetch; prints MB/s and CPU figures.
run() {
  local name=$1 ppg=$2 epg=$3
  shift 3
  local p0 e0 p1 e1 speed
  p0=$(cpu_group "$ppg"); e0=$([ "$epg" = - ] && echo 0 || cpu_group "$epg")
  speed=$(curl -sf "$@" "http://127.0.0.1:$np/1g" -o /dev/null -w '%{speed_download}')
  p1=$(cpu_group "$ppg"); e1=$([ "$epg" = - ] && echo 0 || cpu_group "$epg")
  awk -v n="$name" -v sp="$speed" -v pc=$((p1 - p0)) -v ec=$((e1 - e0)) -v hz="$hz" -v e="$epg" \
    'BEGIN { printf "%-32s %9.1f %14.2f %16s\n", n, sp / 1e6, pc / hz, (e == "-") ? "-" : sprintf("%.2f", ec / hz) }'
  last=$speed
}

printf '%-32s %9s %14s %16s\n' road MB/s peer_cpu_s/GiB engine_cpu_s/GiB
start_engine hp "{\"name\":\"hp\",\"type\":\"http\",\"server\":\"127.0.0.1\",\"port\":$tp}"
hp_epid=$epid hp_ep=$ep
start_engine s5 "{\"name\":\"s5\",\"type\":\"socks5\",\"server\":\"127.0.0.1\",\"port\":$dp}"
s5_epid=$epid s5_ep=$ep
start_engine mi "{\"name\":\"mi\",\"type\":\"mieru\",\"server\":\"127.0.0.1\",\"port\":$mp,\"transport\":\"TCP\",\"username\":\"bench\",\"password\":\"bench\",\"multiplexing\":\"MULTIPLEXING_OFF\"}"
mi_epid=$epid mi_ep=$ep
for _ in $(seq 1 "$runs"); do
  run "curl -> tinyproxy" "$tpid" - -p -x "http://127.0.0.1:$tp"; direct=$last
  run "curl -> engine(http) -> tp" "$tpid" "$hp_epid" -p -x "http://127.0.0.1:$hp_ep"
  awk -v a="$last" -v b="$direct" 'BEGIN { printf "  ratio http outbound / tinyproxy: %.2f\n", a / b }'
  run "curl -> dante" "$dpid" - --socks5-hostname "127.0.0.1:$dp"; direct=$last
  run "curl -> engine(socks5) -> dante" "$dpid" "$s5_epid" --socks5-hostname "127.0.0.1:$s5_ep"
  awk -v a="$last" -v b="$direct" 'BEGIN { printf "  ratio socks5 outbound / dante: %.2f\n", a / b }'
  s5=$last
  run "curl -> engine(mieru) -> server" "$mpid" "$mi_epid" --socks5-hostname "127.0.0.1:$mi_ep"
  awk -v a="$last" -v b="$s5" 'BEGIN { printf "  ratio mieru outbound / socks5 outbound: %.2f\n", a / b }'
done
