#!/usr/bin/env bash
# The HTTP/2 and gRPC transports beside v2ray (Debian's 4.x), every side its own process on
# 127.0.0.1, configurations written here; nginx serves 1 GiB at the far end each time.
#   1. VLESS over h2+TLS to v2ray's VLESS h2 inbound: the engine's transport (this bench writes
#      the VLESS request) against v2ray's own client (dokodemo-door in, VLESS h2+TLS out, curl
#      reading through it). CPU seconds per GiB of each process.
#   2. gRPC engine to engine (h2c) against the engine's h2 to v2ray (h2c).
#   3. RSS per held call: 1,000 calls on one gRPC connection against 1,000 connections held
#      through v2ray's h2 client.
#   bench/h2/h2_bench.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build/release}
peer=$build/bench/h2/veyra_h2_bench_peer
[ -x "$peer" ] || { echo "h2_bench: build $peer first"; exit 1; }
for b in nginx v2ray curl openssl setsid; do
  command -v "$b" >/dev/null || { echo "h2_bench: $b is not installed"; exit 1; }
done
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
cpu_group() {
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | sed 's/^.*) //' |
    awk -v g="$1" '$3 == g { t += $12 + $13 } END { print t + 0 }'
}
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
wait_tcp() {
  for _ in $(seq 1 200); do ss -ltn "sport = :$1" | grep -q LISTEN && return 0; sleep 0.05; done
  echo "h2_bench: nothing listens on $1"; exit 1
}
hz=$(getconf CLK_TCK)
uuid=11223344-5566-4788-99aa-bbccddeeff00
uuidhex=${uuid//-/}
chmod 755 "$work"

np=$(free_port)
mkdir -p "$work/www" "$work/nginx"
truncate -s 1G "$work/www/1g"
printf ok > "$work/www/small"
chmod 755 "$work/www"; chmod 644 "$work/www/1g" "$work/www/small"
cat > "$work/nginx.conf" <<CONF
daemon off; worker_processes 1; error_log $work/nginx/error.log; pid $work/nginx/pid;
worker_rlimit_nofile 8192;
events { worker_connections 4096; }
http { access_log off; sendfile on; keepalive_timeout 600s; keepalive_requests 100000;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$np; root $work/www; } }
CONF
ulimit -n 8192
setsid nginx -c "$work/nginx.conf" -p "$work" & pids+=($!)

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
vt=$(free_port); vc=$(free_port); dk=$(free_port)
cat > "$work/server.json" <<JSON
{"log": {"loglevel": "warning"},
 "inbounds": [
  {"listen": "127.0.0.1", "port": $vt, "protocol": "vless",
   "settings": {"clients": [{"id": "$uuid"}], "decryption": "none"},
   "streamSettings": {"network": "h2", "security": "tls",
     "tlsSettings": {"certificates": [{"certificateFile": "$work/cert.pem", "keyFile": "$work/key.pem"}]},
     "httpSettings": {"path": "/vl", "host": ["bench.test"]}}},
  {"listen": "127.0.0.1", "port": $vc, "protocol": "vless",
   "settings": {"clients": [{"id": "$uuid"}], "decryption": "none"},
   "streamSettings": {"network": "h2", "security": "none",
     "httpSettings": {"path": "/vl", "host": ["bench.test"]}}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
cat > "$work/client.json" <<JSON
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $dk, "protocol": "dokodemo-door",
   "settings": {"address": "127.0.0.1", "port": $np, "network": "tcp"}}],
 "outbounds": [{"protocol": "vless",
   "settings": {"vnext": [{"address": "127.0.0.1", "port": $vt,
     "users": [{"id": "$uuid", "encryption": "none"}]}]},
   "streamSettings": {"network": "h2", "security": "tls",
     "tlsSettings": {"serverName": "localhost", "allowInsecure": true},
     "httpSettings": {"path": "/vl", "host": ["bench.test"]}}}]}
JSON
setsid v2ray -config "$work/server.json" >"$work/server.log" 2>&1 & vspid=$!; pids+=($vspid)
setsid v2ray -config "$work/client.json" >"$work/client.log" 2>&1 & vcpid=$!; pids+=($vcpid)
setsid "$peer" grpc-server "$np" >"$work/grpc.port" 2>"$work/grpc.log" & gspid=$!; pids+=($gspid)
for _ in $(seq 1 200); do [ -s "$work/grpc.port" ] && break; sleep 0.05; done
read -r gp <"$work/grpc.port"
wait_tcp "$np"; wait_tcp "$vt"; wait_tcp "$vc"; wait_tcp "$dk"; wait_tcp "$gp"

f() { awk -v v="$1" 'BEGIN { printf "%.3f", v }'; }
gib=1073741824
# engine ROLE ARGS...: runs the engine client; sets bytes, ecpu (s/GiB), mbs, scpu (server s/GiB)
# for the server process group in $server.
engine() {
  local s0 s1 out
  s0=$(cpu_group "$server")
  out=$("$peer" "$@")
  s1=$(cpu_group "$server")
  bytes=$(echo "$out" | sed -n 's/.*bytes=\([0-9]*\).*/\1/p')
  local cpu secs
  cpu=$(echo "$out" | sed -n 's/.*cpu_s=\([0-9.]*\).*/\1/p')
  secs=$(echo "$out" | sed -n 's/.*secs=\([0-9.]*\).*/\1/p')
  ecpu=$(f "$(awk -v c="$cpu" -v b="$bytes" -v g=$gib 'BEGIN { print c * g / b }')")
  mbs=$(f "$(awk -v b="$bytes" -v s="$secs" 'BEGIN { print b / s / 1e6 }')")
  scpu=$(f "$(awk -v c=$((s1 - s0)) -v hz="$hz" -v b="$bytes" -v g=$gib 'BEGIN { print c / hz * g / b }')")
}
row() { printf '%-34s %9s %17s %17s\n' "$@"; }

echo "== 1 GiB, VLESS over h2+TLS to v2ray's VLESS h2 inbound, nginx behind"
row road MB/s client_cpu_s/GiB server_cpu_s/GiB
for run in 1 2; do
  server=$vspid engine vless "$vt" 1 "$uuidhex" "$np"
  row "engine h2+TLS -> v2ray" "$mbs" "$ecpu" "$scpu"; ours=$ecpu oursmb=$mbs
  s0=$(cpu_group "$vspid"); c0=$(cpu_group "$vcpid")
  speed=$(curl -sf "http://127.0.0.1:$dk/1g" -o /dev/null -w '%{speed_download}')
  s1=$(cpu_group "$vspid"); c1=$(cpu_group "$vcpid")
  theirs=$(f "$(awk -v c=$((c1 - c0)) -v hz="$hz" 'BEGIN { print c / hz }')")
  row "v2ray client h2+TLS -> v2ray" "$(f "$(awk -v s="$speed" 'BEGIN { print s / 1e6 }')")" \
    "$theirs" "$(f "$(awk -v c=$((s1 - s0)) -v hz="$hz" 'BEGIN { print c / hz }')")"
  echo "  run $run: client CPU per GiB v2ray/engine $(f "$(awk -v a="$theirs" -v b="$ours" 'BEGIN { print a / b }')") (goal >= 1.5)"
done

echo "== 1 GiB, gRPC engine to engine against h2 engine to v2ray (both h2c)"
row road MB/s client_cpu_s/GiB server_cpu_s/GiB
for run in 1 2; do
  server=$vspid engine vless "$vc" 0 "$uuidhex" "$np"
  row "engine h2c -> v2ray" "$mbs" "$ecpu" "$scpu"; h2mb=$mbs h2cpu=$ecpu
  server=$gspid engine grpc "$gp" "$np"
  row "engine gRPC -> engine gRPC server" "$mbs" "$ecpu" "$scpu"
  echo "  run $run: gRPC/h2 throughput $(f "$(awk -v a="$mbs" -v b="$h2mb" 'BEGIN { print a / b }')") (goal >= 0.8), client CPU per GiB gRPC/h2 $(f "$(awk -v a="$ecpu" -v b="$h2cpu" 'BEGIN { print a / b }')")"
done

echo "== RSS per held call or connection, 1,000 held"
g0=$(rss "$gspid")
setsid "$peer" hold "$gp" "$np" 1000 >"$work/hold.out" 2>"$work/hold.log" & hpid=$!; pids+=($hpid)
for _ in $(seq 1 600); do [ -s "$work/hold.out" ] && break; kill -0 $hpid 2>/dev/null || break; sleep 0.1; done
cat "$work/hold.log"
ours=$(sed -n 's/.*per_call_kib=\([0-9.-]*\).*/\1/p' "$work/hold.out")
g1=$(rss "$gspid")
echo "engine gRPC client: $(cat "$work/hold.out")"
echo "engine gRPC server: RSS $g0 -> $g1 KiB, $(f "$(awk -v a="$g0" -v b="$g1" 'BEGIN { print (b - a) / 1000 }')") KiB per call"
kill -- "-$hpid" 2>/dev/null || true
# 1,000 connections through v2ray's client, each with one small GET answered, then held.
r0=$(rss "$vcpid")
/usr/bin/python3 - "$dk" 1000 "$work/held.ready" <<'PY' & hold_py=$!
import socket, sys, time
port, n, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
# The first connection sets up v2ray's HTTP/2 transport; only the rest are counted.
conns = []
def one():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /small HTTP/1.1\r\nHost: bench\r\n\r\n")
    got = b""
    while not got.endswith(b"ok"):
        d = s.recv(4096)
        if not d:
            raise SystemExit("closed early")
        got += d
    conns.append(s)
one()
open(ready + ".first", "w").close()
time.sleep(0.5)
for _ in range(n):
    one()
open(ready, "w").close()
time.sleep(600)
PY
pids+=($hold_py)
for _ in $(seq 1 600); do [ -e "$work/held.ready.first" ] && break; sleep 0.05; done
sleep 0.3
r0=$(rss "$vcpid")
for _ in $(seq 1 1200); do [ -e "$work/held.ready" ] && break; kill -0 $hold_py 2>/dev/null || break; sleep 0.1; done
sleep 0.5  # let v2ray finish the last stream set-ups it accounts for
r1=$(rss "$vcpid")
theirs=$(f "$(awk -v a="$r0" -v b="$r1" 'BEGIN { print (b - a) / 1000 }')")
echo "v2ray client (h2+TLS): RSS $r0 -> $r1 KiB, $theirs KiB per held connection"
echo "  RSS per held call engine/v2ray $(f "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print a / b }')") (goal < 1)"
