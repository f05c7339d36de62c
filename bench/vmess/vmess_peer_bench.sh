#!/usr/bin/env bash
# 1 GiB from nginx, aes-128-gcm over TCP, fetched by curl --socks5-hostname through client/server
# pairs side by side, each side its own process: v2ray client -> v2ray server, the engine's
# mixed port and "vmess" outbound -> the same v2ray server, v2ray client -> the engine's VMess
# server, and the engine's client -> the engine's server. Reports MB/s and CPU seconds per GiB of
# the client and of the server process. ROUNDS (1) repeats the rows; BASE, a second build folder
# (older binaries), adds its client -> v2ray, v2ray -> its server and its own pair to each round,
# for a before-and-after figure from one run. HOLD=1 adds, after the rounds, the RSS each side
# adds per held connection (1,000 held to nginx).
#   [ROUNDS=n] [BASE=DIR] [HOLD=1] bench/vmess/vmess_peer_bench.sh [BUILD_DIR]
set -euo pipefail
BENCH_NAME=vmess_peer_bench
build=${1:-build/release}
server=$build/bench/vmess/veyra_bench_vmess_server_engine
client=$build/bench/outbound/veyra_bench_outbound_engine
base=${BASE:-}
bserver=$base/bench/vmess/veyra_bench_vmess_server_engine
bclient=$base/bench/outbound/veyra_bench_outbound_engine
for b in v2ray nginx curl; do
  command -v "$b" >/dev/null || { echo "$BENCH_NAME: $b is not installed"; exit 1; }
done
for e in "$server" "$client" ${base:+"$bserver" "$bclient"}; do
  [ -x "$e" ] || { echo "$BENCH_NAME: build $e first"; exit 1; }
done
. "$(dirname "$0")/../support/load.sh"
start_nginx_1g
# Read once so the file's pages are cached before any pair runs.
cat "$work/www/1g" > /dev/null
ulimit -n 65536 2>/dev/null || true

uuid=b831381d-6324-4d53-ad4f-8cda48b30811
# Each runs in a command substitution: the caller adds the pid in $work/<port>.pid to pids.
v2ray_server() {  # prints the port
  local p
  p=$(free_port)
  cat > "$work/v2ray-server.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $p, "protocol": "vmess",
   "settings": {"clients": [{"id": "$uuid", "alterId": 0}]}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
  v2ray -config "$work/v2ray-server.json" >/dev/null 2>&1 &
  echo $! > "$work/$p.pid"
  echo "$p"
}
engine_server() {  # $1 binary; prints the port
  local p
  p=$(free_port)
  "$1" "$p" "$uuid" >/dev/null 2>>"$work/server.log" &
  echo $! > "$work/$p.pid"
  echo "$p"
}
v2ray_client() {  # $1 server port; prints the SOCKS port
  local p
  p=$(free_port)
  cat > "$work/v2ray-client-$1.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $p, "protocol": "socks",
   "settings": {"auth": "noauth", "udp": false}}],
 "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": $1,
   "users": [{"id": "$uuid", "alterId": 0, "security": "aes-128-gcm"}]}]}}]}
JSON
  v2ray -config "$work/v2ray-client-$1.json" >/dev/null 2>&1 &
  echo $! > "$work/$p.pid"
  echo "$p"
}
engine_client() {  # $1 server port, $2 binary; prints the mixed port
  outbound_engine "$2" '{"name":"vmess","type":"vmess","server":"127.0.0.1","port":'"$1"',"uuid":"'$uuid'","alterId":0,"cipher":"aes-128-gcm"}'
}

vs=$(v2ray_server)
es=$(engine_server "$server")
[ -n "$base" ] && bs=$(engine_server "$bserver")
c_vv=$(v2ray_client "$vs")
c_ve=$(v2ray_client "$es")
c_ev=$(engine_client "$vs" "$client")
c_ee=$(engine_client "$es" "$client")
if [ -n "$base" ]; then
  c_vb=$(v2ray_client "$bs")
  c_bv=$(engine_client "$vs" "$bclient")
  c_bb=$(engine_client "$bs" "$bclient")
fi
for f in "$work"/*.pid; do pids+=($(cat "$f")); done
for p in "$vs" "$es" ${base:+"$bs"} "$c_vv" "$c_ve" ${base:+"$c_vb"}; do wait_port "$p"; done

printf '%-22s %9s %16s %16s\n' client/server MB/s client_cpu_s/GiB server_cpu_s/GiB
run() {  # $1 label, $2 SOCKS port, $3 server port
  local cl sv a0 b0 a1 b1 speed
  cl=$(pid_of "$2"); sv=$(pid_of "$3")
  a0=$(cpu_ticks "$cl"); b0=$(cpu_ticks "$sv")
  speed=$(curl -sf --socks5-hostname "127.0.0.1:$2" "http://127.0.0.1:$np/1g" -o /dev/null -w '%{speed_download}')
  a1=$(cpu_ticks "$cl"); b1=$(cpu_ticks "$sv")
  awk -v s="$1" -v sp="$speed" -v cc=$((a1 - a0)) -v sc=$((b1 - b0)) -v hz="$hz" \
      'BEGIN { printf "%-22s %9.1f %16.2f %16.2f\n", s, sp / 1e6, cc / hz, sc / hz }'
}
for _ in $(seq 1 "${ROUNDS:-1}"); do
  run v2ray/v2ray "$c_vv" "$vs"
  run engine/v2ray "$c_ev" "$vs"
  [ -n "$base" ] && run base/v2ray "$c_bv" "$vs"
  run v2ray/engine "$c_ve" "$es"
  [ -n "$base" ] && run v2ray/base "$c_vb" "$bs"
  run engine/engine "$c_ee" "$es"
  [ -n "$base" ] && run base/base "$c_bb" "$bs"
done

if [ "${HOLD:-0}" = 1 ]; then
  printf '%-22s %16s %16s\n' client/server cli_RSS_KiB/conn srv_RSS_KiB/conn
  held() {  # $1 label, $2 SOCKS port, $3 server port
    local c s
    read -r c s < <(hold "$2" "$(pid_of "$2")" 1000 "$(pid_of "$3")")
    printf '%-22s %16s %16s\n' "$1" "$c" "$s"
  }
  held v2ray/v2ray "$c_vv" "$vs"
  held engine/v2ray "$c_ev" "$vs"
  held v2ray/engine "$c_ve" "$es"
fi
for f in engine.log server.log; do
  [ -s "$work/$f" ] && { echo "$f:"; sort "$work/$f" | uniq -c | head -5; }
done
true
