#!/usr/bin/env bash
# 1 GiB over https (nginx, TLS 1.3) fetched by curl --socks5-hostname through client/server
# pairs side by side: the engine's "vless" outbound with the Vision flow over REALITY to the
# engine's VLESS server, the same without Vision, Vision over plain TLS, and v2ray's VLESS+TLS
# client and server (v2ray has no Vision). Reports MB/s and CPU seconds per GiB of the client and
# of the client and the server process, and of nginx and curl, the TLS ends every row runs
# (curl straight to nginx is the first row, for reference). ROUNDS (1) repeats the rows; BASE, a
# second build folder (older binaries), adds its REALITY pairs with and without Vision to each
# round, for a before-and-after figure from one run.
#   [ROUNDS=n] [BASE=DIR] bench/outbound/vision_bench.sh [BUILD_DIR]
set -euo pipefail
BENCH_NAME=vision_bench
build=${1:-build/release}
client=$build/bench/outbound/veyra_bench_outbound_engine
server=$build/bench/servers/veyra_bench_servers_engine
for b in v2ray nginx curl openssl; do
  command -v "$b" >/dev/null || { echo "$BENCH_NAME: $b is not installed"; exit 1; }
done
base=${BASE:-}
bclient=$base/bench/outbound/veyra_bench_outbound_engine
bserver=$base/bench/servers/veyra_bench_servers_engine
for e in "$client" "$server" ${base:+"$bclient" "$bserver"}; do [ -x "$e" ] || { echo "$BENCH_NAME: build $e first"; exit 1; }; done
. "$(dirname "$0")/../support/load.sh"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
uuid=b831381d-6324-4d53-ad4f-8cda48b30811
b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
openssl genpkey -algorithm x25519 -out "$work/x25519.pem" 2>/dev/null
priv=$(openssl pkey -in "$work/x25519.pem" -outform DER | tail -c 32 | b64url)
pub=$(openssl pkey -in "$work/x25519.pem" -pubout -outform DER | tail -c 32 | b64url)

# nginx over TLS 1.3 on $nps serving $work/www/1g (sparse: the page cache serves zeros).
nps=$(free_port)
mkdir -p "$work/www" "$work/nginx"
truncate -s 1G "$work/www/1g"
chmod 755 "$work" "$work/www"; chmod 644 "$work/www/1g" "$work/cert.pem" "$work/key.pem"
cat > "$work/nginx.conf" <<CONF
daemon off; worker_processes 1; error_log $work/nginx/error.log; pid $work/nginx/pid;
events { worker_connections 1024; }
http { access_log off; sendfile on;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$nps ssl; ssl_protocols TLSv1.3; ssl_certificate $work/cert.pem;
           ssl_certificate_key $work/key.pem; root $work/www; } }
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
pids+=($!)
wait_port "$nps"
# Read once so the file's pages are cached before any pair runs: zero-filling the holes costs
# nginx seconds per GiB, which would fall on whichever pair ran first.
cat "$work/www/1g" > /dev/null

# Runs in a command substitution: the caller adds the pid in $work/s<port>.pid to pids.
engine_server() {  # $1 kind, $2 cert or dest, $3 key, $4 flow[, $5 binary]; prints the port
  local p
  p=$(free_port)
  "${5:-$server}" "$1" "$p" "$uuid" "$2" "$3" "$4" >/dev/null 2>>"$work/server.log" &
  echo $! > "$work/s$p.pid"
  echo "$p"
}
# Runs in a command substitution: the caller adds the pid in $work/e<port>.pid to pids.
engine_client() {  # $1 proxy JSON[, $2 binary]; prints the mixed port
  local addr
  "${2:-$client}" "$1" >"$work/addr" 2>>"$work/engine.log" &
  local pid=$!
  for _ in $(seq 1 200); do [ -s "$work/addr" ] && break; sleep 0.05; done
  addr=$(head -1 "$work/addr"); rm -f "$work/addr"
  echo "$pid" > "$work/e${addr##*:}.pid"
  echo "${addr##*:}"
}
v2ray_pair() {  # prints "socks-port client-pid server-pid"
  local sp lp
  sp=$(free_port); lp=$(free_port)
  cat > "$work/v2s.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $sp, "protocol": "vless",
   "settings": {"decryption": "none", "clients": [{"id": "$uuid"}]},
   "streamSettings": {"security": "tls", "tlsSettings": {"certificates": [
     {"certificateFile": "$work/cert.pem", "keyFile": "$work/key.pem"}]}}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
  cat > "$work/v2c.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $lp, "protocol": "socks", "settings": {"auth": "noauth"}}],
 "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": $sp,
   "users": [{"id": "$uuid", "encryption": "none"}]}]},
   "streamSettings": {"security": "tls", "tlsSettings": {"serverName": "localhost", "allowInsecure": true}}}]}
JSON
  v2ray -config "$work/v2s.json" >/dev/null 2>&1 &
  local spid=$!
  v2ray -config "$work/v2c.json" >/dev/null 2>&1 &
  echo "$lp $! $spid"
}

reality='"servername":"localhost","client-fingerprint":"chrome","reality-opts":{"public-key":"'$pub'","short-id":"0123456789abcdef"}'
tlsopt='"servername":"localhost","skip-cert-verify":true'
s_vr=$(engine_server vless-reality "127.0.0.1:$nps" "$priv" xtls-rprx-vision)
s_r=$(engine_server vless-reality "127.0.0.1:$nps" "$priv" "")
s_vt=$(engine_server vless "$(cat "$work/cert.pem")" "$(cat "$work/key.pem")" xtls-rprx-vision)
if [ -n "$base" ]; then
  b_vr=$(engine_server vless-reality "127.0.0.1:$nps" "$priv" xtls-rprx-vision "$bserver")
  b_r=$(engine_server vless-reality "127.0.0.1:$nps" "$priv" "" "$bserver")
fi
for f in "$work"/s*.pid; do pids+=($(cat "$f")); done
for p in "$s_vr" "$s_r" "$s_vt" ${base:+"$b_vr" "$b_r"}; do wait_port "$p"; done
vless() {  # $1 port, $2 flow, $3 security options
  echo '{"name":"v","type":"vless","server":"127.0.0.1","port":'$1',"uuid":"'$uuid'","flow":"'$2'","tls":true,'$3'}'
}
e_vr=$(engine_client "$(vless "$s_vr" xtls-rprx-vision "$reality")")
e_r=$(engine_client "$(vless "$s_r" "" "$reality")")
e_vt=$(engine_client "$(vless "$s_vt" xtls-rprx-vision "$tlsopt")")
if [ -n "$base" ]; then
  eb_vr=$(engine_client "$(vless "$b_vr" xtls-rprx-vision "$reality")" "$bclient")
  eb_r=$(engine_client "$(vless "$b_r" "" "$reality")" "$bclient")
fi
for f in "$work"/e*.pid; do pids+=($(cat "$f")); done
read -r c_v2 c_v2pid s_v2pid < <(v2ray_pair)
pids+=("$c_v2pid" "$s_v2pid")
wait_port "$c_v2"

printf '%-30s %8s %11s %11s %11s %11s\n' pair MB/s client_s/GiB server_s/GiB nginx_s/GiB curl_s/GiB
fetch() {  # $1 SOCKS port or ""; prints "bytes/s curl-cpu-seconds"
  local socks=() out
  [ -n "$1" ] && socks=(--socks5-hostname "127.0.0.1:$1")
  out=$( { TIMEFORMAT='%U %S'; time curl -sfk "${socks[@]}" "https://127.0.0.1:$nps/1g" -o /dev/null \
           -w '%{speed_download}\n'; } 2>&1 )
  echo "$out" | awk 'NR == 1 { s = $1 } NR == 2 { print s, $1 + $2 }'
}
run() {  # $1 label, $2 SOCKS port (empty: straight to nginx), $3 client pid, $4 server pid
  local a0 b0 n0 a1 b1 n1 speed cs
  a0=$(cpu_ticks "${3:-$nginx_pid}"); b0=$(cpu_ticks "${4:-$nginx_pid}"); n0=$(cpu_ticks "$nginx_pid")
  read -r speed cs < <(fetch "$2")
  a1=$(cpu_ticks "${3:-$nginx_pid}"); b1=$(cpu_ticks "${4:-$nginx_pid}"); n1=$(cpu_ticks "$nginx_pid")
  awk -v s="$1" -v sp="$speed" -v cc=$((a1 - a0)) -v sc=$((b1 - b0)) -v nc=$((n1 - n0)) \
      -v cu="$cs" -v hz="$hz" -v pair="${2:+1}" 'BEGIN {
        c = pair ? sprintf("%.2f", cc / hz) : "-"; v = pair ? sprintf("%.2f", sc / hz) : "-"
        printf "%-30s %8.1f %11s %11s %11.2f %11.2f\n", s, sp / 1e6, c, v, nc / hz, cu }'
}
for _ in $(seq 1 "${ROUNDS:-1}"); do
  run "curl straight to nginx"      ""
  run "vless+vision reality engine" "$e_vr" "$(cat "$work/e$e_vr.pid")" "$(cat "$work/s$s_vr.pid")"
  run "vless reality engine"        "$e_r"  "$(cat "$work/e$e_r.pid")"  "$(cat "$work/s$s_r.pid")"
  if [ -n "$base" ]; then
    run "vless+vision reality base" "$eb_vr" "$(cat "$work/e$eb_vr.pid")" "$(cat "$work/s$b_vr.pid")"
    run "vless reality base"        "$eb_r"  "$(cat "$work/e$eb_r.pid")"  "$(cat "$work/s$b_r.pid")"
  fi
  run "vless+vision tls engine"     "$e_vt" "$(cat "$work/e$e_vt.pid")" "$(cat "$work/s$s_vt.pid")"
  run "vless tls v2ray"             "$c_v2" "$c_v2pid" "$s_v2pid"
done
for f in engine.log server.log; do
  [ -s "$work/$f" ] && { echo "$f:"; sort "$work/$f" | uniq -c | head -5; }
done
true
