#!/usr/bin/env bash
# 1 GiB from nginx, aes-128-gcm over TCP, fetched by curl --socks5-hostname through three pairs
# side by side: (a) v2ray client -> v2ray server, (b) the engine's mixed port and "vmess"
# outbound -> v2ray server, (c) v2ray client -> the engine's VMess server. Reports MB/s, CPU
# seconds per GiB of the client and of the server process, and the RSS each side adds per
# held connection (1,000 held to nginx).
#   bench/vmess/vmess_peer_bench.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build/release}
server_engine=$build/bench/vmess/veyra_bench_vmess_server_engine
client_engine=$build/bench/outbound/veyra_bench_outbound_engine
for b in v2ray nginx curl; do
  command -v "$b" >/dev/null || { echo "vmess_peer_bench: $b is not installed"; exit 1; }
done
for e in "$server_engine" "$client_engine"; do
  [ -x "$e" ] || { echo "vmess_peer_bench: build $e first"; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

uuid=b831381d-6324-4d53-ad4f-8cda48b30811
free_port() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
wait_port() {  # waits for a listener by asking the kernel, not by sleeping a fixed time
  for _ in $(seq 1 200); do
    ss -ltn "sport = :$1" | grep -q LISTEN && return 0
    sleep 0.05
  done
  echo "vmess_peer_bench: nothing listens on $1"; exit 1
}
hz=$(getconf CLK_TCK)

# nginx serving a 1 GiB file (sparse: the page cache serves zeros).
np=$(free_port)
mkdir -p "$work/www" "$work/nginx"
truncate -s 1G "$work/www/1g"
chmod 755 "$work" "$work/www"; chmod 644 "$work/www/1g"  # nginx workers drop root
cat > "$work/nginx.conf" <<CONF
daemon off; worker_processes 1; error_log $work/nginx/error.log; pid $work/nginx/pid;
events { worker_connections 8192; }
http { access_log off; sendfile on; keepalive_timeout 300; keepalive_requests 100000;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$np; root $work/www; } }
CONF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
wait_port "$np"

ulimit -n 65536 2>/dev/null || true

# v2ray as VMess server.
vs=$(free_port)
cat > "$work/v2ray-server.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $vs, "protocol": "vmess",
   "settings": {"clients": [{"id": "$uuid", "alterId": 0}]}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
v2ray -config "$work/v2ray-server.json" >/dev/null 2>&1 &
vspid=$!
pids+=($vspid)
# The engine as VMess server.
es=$(free_port)
coproc SRV { exec "$server_engine" "$es" "$uuid"; }
espid=$SRV_PID
pids+=($espid)
read -r _ <&"${SRV[0]}"
wait_port "$vs"
wait_port "$es"

v2ray_client() {  # $1 server port; prints the SOCKS port, the client's pid in $work/$1.pid
  local sp lp=$(free_port)
  sp=$1
  cat > "$work/v2ray-client-$sp.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $lp, "protocol": "socks",
   "settings": {"auth": "noauth", "udp": false}}],
 "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": $sp,
   "users": [{"id": "$uuid", "alterId": 0, "security": "aes-128-gcm"}]}]}}]}
JSON
  v2ray -config "$work/v2ray-client-$sp.json" >/dev/null 2>&1 &
  echo $! > "$work/$sp.pid"
  echo "$lp"
}
c1=$(v2ray_client "$vs"); c1pid=$(cat "$work/$vs.pid"); pids+=($c1pid)
c3=$(v2ray_client "$es"); c3pid=$(cat "$work/$es.pid"); pids+=($c3pid)
coproc ENG { exec "$client_engine" "{\"name\":\"vmess\",\"type\":\"vmess\",\"server\":\"127.0.0.1\",\"port\":$vs,\"uuid\":\"$uuid\",\"alterId\":0,\"cipher\":\"aes-128-gcm\"}" 2>"$work/engine-client.log"; }
c2pid=$ENG_PID
pids+=($c2pid)
read -r caddr <&"${ENG[0]}"
c2=${caddr##*:}
wait_port "$c1"
wait_port "$c3"

hold() {  # RSS that client $2 and server $3 add per SOCKS5 connection held through port $1
  /usr/bin/python3 - "$1" "$np" 1000 "$2" "$3" <<'PY'
import socket, struct, sys
proxy, target, n, cpid, spid = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
def rss(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
def read_until(s, end):
    buf = b""
    while end not in buf:
        chunk = s.recv(4096)
        if not chunk:
            raise ConnectionError("connection closed")
        buf += chunk
    return buf
before = rss(cpid), rss(spid)
conns = []
def one():
    s = socket.create_connection(("127.0.0.1", proxy))
    s.sendall(b"\x05\x01\x00")
    assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", target))
    r = b""
    while len(r) < 10:
        r += s.recv(10 - len(r))
    assert r[1] == 0, r
    s.sendall(b"HEAD /1g HTTP/1.1\r\nHost: x\r\n\r\n")
    head = read_until(s, b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), (len(conns), head[:200])
    conns.append(s)
try:
    for _ in range(n):
        one()
except (ConnectionError, AssertionError, OSError) as e:
    print("held-%d-of-%d" % (len(conns), n), "-", file=sys.stdout)
    sys.stderr.write("hold: %s\n" % e)
    raise SystemExit(0)
print("%.1f %.1f" % ((rss(cpid) - before[0]) / n, (rss(spid) - before[1]) / n))
PY
}

printf '%-22s %9s %12s %12s %14s %14s\n' pair MB/s client_cpu_s/GiB server_cpu_s/GiB cli_RSS_KiB/conn srv_RSS_KiB/conn
for pair in v2ray/v2ray engine/v2ray v2ray/engine; do
  case $pair in
    v2ray/v2ray) port=$c1; cl=$c1pid; sv=$vspid ;;
    engine/v2ray) port=$c2; cl=$c2pid; sv=$vspid ;;
    v2ray/engine) port=$c3; cl=$c3pid; sv=$espid ;;
  esac
  a0=$(cpu_ticks "$cl"); b0=$(cpu_ticks "$sv")
  speed=$(curl -sf --socks5-hostname "127.0.0.1:$port" "http://127.0.0.1:$np/1g" -o /dev/null -w '%{speed_download}')
  a1=$(cpu_ticks "$cl"); b1=$(cpu_ticks "$sv")
  read -r crss srss < <(hold "$port" "$cl" "$sv")
  awk -v s="$pair" -v sp="$speed" -v cc=$((a1 - a0)) -v sc=$((b1 - b0)) -v hz="$hz" \
      -v cr="$crss" -v sr="$srss" \
      'BEGIN { printf "%-22s %9.1f %12.2f %12.2f %14s %14s\n", s, sp / 1e6, cc / hz, sc / hz, cr, sr }'
done
[ -s "$work/engine-client.log" ] && { echo "engine client errors:"; sort "$work/engine-client.log" | uniq -c | head -5; }
true
