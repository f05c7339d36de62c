#!/usr/bin/env bash
# 1 GiB from nginx fetched by curl --socks5-hostname through client/server pairs side by side:
#   VLESS over tcp and over tls: v2ray's client and the engine's "vless" outbound, each to v2ray's
#   server; Trojan: trojan's client and the engine's "trojan" outbound, each to trojan's server.
# Reports MB/s, CPU seconds per GiB of the client and of the server process, and the RSS the
# client adds per held connection (1,000 held to nginx).
#   bench/outbound/vless_trojan_bench.sh [BUILD_DIR]
set -euo pipefail
BENCH_NAME=vless_trojan_bench
build=${1:-build/release}
engine=$build/bench/outbound/veyra_bench_outbound_engine
for b in v2ray trojan nginx curl openssl; do
  command -v "$b" >/dev/null || { echo "$BENCH_NAME: $b is not installed"; exit 1; }
done
[ -x "$engine" ] || { echo "$BENCH_NAME: build $engine first"; exit 1; }
. "$(dirname "$0")/../support/load.sh"

start_nginx_1g
ulimit -n 65536 2>/dev/null || true
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
uuid=b831381d-6324-4d53-ad4f-8cda48b30811

# v2ray's VLESS servers, plain and TLS.
v2ray_server() {  # $1 port, $2 stream settings
  cat > "$work/v2s-$1.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $1, "protocol": "vless",
   "settings": {"decryption": "none", "clients": [{"id": "$uuid"}]}, "streamSettings": $2}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
  v2ray -config "$work/v2s-$1.json" >/dev/null 2>&1 &
  pids+=($!); echo $! > "$work/$1.pid"
}
tls_server='{"security": "tls", "tlsSettings": {"certificates": [{"certificateFile": "'$work/cert.pem'", "keyFile": "'$work/key.pem'"}]}}'
tls_client='{"security": "tls", "tlsSettings": {"serverName": "localhost", "allowInsecure": true}}'
vt=$(free_port); v2ray_server "$vt" '{"network": "tcp"}'; vtpid=$(cat "$work/$vt.pid")
vs=$(free_port); v2ray_server "$vs" "$tls_server"; vspid=$(cat "$work/$vs.pid")

# trojan's server (its fallback is nginx).
ts=$(free_port)
cat > "$work/trojan-server.json" <<JSON
{"run_type": "server", "local_addr": "127.0.0.1", "local_port": $ts, "remote_addr": "127.0.0.1",
 "remote_port": $np, "password": ["pw"], "log_level": 5,
 "ssl": {"cert": "$work/cert.pem", "key": "$work/key.pem"}}
JSON
trojan -c "$work/trojan-server.json" >/dev/null 2>&1 &
tspid=$!; pids+=($tspid)
wait_port "$vt"; wait_port "$vs"; wait_port "$ts"

# Runs in a command substitution: the caller adds the pid in $work/c<port>.pid to pids.
v2ray_client() {  # $1 server port, $2 stream settings; prints the SOCKS port
  local lp
  lp=$(free_port)
  cat > "$work/v2c-$1.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $lp, "protocol": "socks", "settings": {"auth": "noauth"}}],
 "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": $1,
   "users": [{"id": "$uuid", "encryption": "none"}]}]}, "streamSettings": $2}]}
JSON
  v2ray -config "$work/v2c-$1.json" >/dev/null 2>&1 &
  echo $! > "$work/c$1.pid"
  echo "$lp"
}
# Runs in a command substitution: the caller adds the pid in $work/e<port>.pid to pids.
engine_client() {  # $1 proxy JSON; prints the mixed port
  local addr
  "$engine" "$1" >"$work/addr" 2>>"$work/engine.log" &
  local pid=$!
  for _ in $(seq 1 200); do [ -s "$work/addr" ] && break; sleep 0.05; done
  addr=$(head -1 "$work/addr"); rm -f "$work/addr"
  echo "$pid" > "$work/e${addr##*:}.pid"
  echo "${addr##*:}"
}
c_vt=$(v2ray_client "$vt" '{"network": "tcp"}')
c_vs=$(v2ray_client "$vs" "$tls_client")
e_vt=$(engine_client '{"name":"v","type":"vless","server":"127.0.0.1","port":'$vt',"uuid":"'$uuid'"}')
e_vs=$(engine_client '{"name":"v","type":"vless","server":"127.0.0.1","port":'$vs',"uuid":"'$uuid'","tls":true,"servername":"localhost","skip-cert-verify":true}')
e_ts=$(engine_client '{"name":"t","type":"trojan","server":"127.0.0.1","port":'$ts',"password":"pw","sni":"localhost","skip-cert-verify":true}')
c_ts=$(free_port)
cat > "$work/trojan-client.json" <<JSON
{"run_type": "client", "local_addr": "127.0.0.1", "local_port": $c_ts, "remote_addr": "127.0.0.1",
 "remote_port": $ts, "password": ["pw"], "log_level": 5,
 "ssl": {"verify": false, "verify_hostname": false, "sni": "localhost"}}
JSON
trojan -c "$work/trojan-client.json" >/dev/null 2>&1 &
tcpid=$!; pids+=($tcpid)
for f in "$work"/c*.pid "$work"/e*.pid; do pids+=($(cat "$f")); done
for p in "$c_vt" "$c_vs" "$c_ts"; do wait_port "$p"; done

printf '%-20s %9s %12s %12s %14s\n' pair MB/s client_cpu_s/GiB server_cpu_s/GiB cli_RSS_KiB/conn
run() {  # $1 label, $2 SOCKS port, $3 client pid, $4 server pid
  local a0 b0 a1 b1 speed crss
  a0=$(cpu_ticks "$3"); b0=$(cpu_ticks "$4")
  speed=$(curl -sf --socks5-hostname "127.0.0.1:$2" "http://127.0.0.1:$np/1g" -o /dev/null -w '%{speed_download}')
  a1=$(cpu_ticks "$3"); b1=$(cpu_ticks "$4")
  crss=$(hold "$2" "$3" || echo "-")
  awk -v s="$1" -v sp="$speed" -v cc=$((a1 - a0)) -v sc=$((b1 - b0)) -v hz="$hz" -v cr="$crss" \
      'BEGIN { printf "%-20s %9.1f %12.2f %12.2f %14s\n", s, sp / 1e6, cc / hz, sc / hz, cr }'
}
run "vless-tcp v2ray"   "$c_vt" "$(cat "$work/c$vt.pid")" "$vtpid"
run "vless-tcp engine"  "$e_vt" "$(cat "$work/e$e_vt.pid")" "$vtpid"
run "vless-tls v2ray"   "$c_vs" "$(cat "$work/c$vs.pid")" "$vspid"
run "vless-tls engine"  "$e_vs" "$(cat "$work/e$e_vs.pid")" "$vspid"
run "trojan trojan"     "$c_ts" "$tcpid" "$tspid"
run "trojan engine"     "$e_ts" "$(cat "$work/e$e_ts.pid")" "$tspid"
[ -s "$work/engine.log" ] && { echo "engine client errors:"; sort "$work/engine.log" | uniq -c | head -5; }
true
