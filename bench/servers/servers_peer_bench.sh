#!/usr/bin/env bash
# 1 GiB from nginx over TLS, fetched by curl --socks5-hostname through four pairs side by side:
# v2ray's VLESS client -> v2ray's VLESS server and -> the engine's VLESS server; trojan's client
# -> trojan's server and -> the engine's Trojan server. Reports MB/s, CPU seconds per GiB of the
# client and of the server process, and the RSS each side adds per held connection (1,000 held
# to nginx).
#   bench/servers/servers_peer_bench.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build/release}
engine=$build/bench/servers/veyra_bench_servers_engine
for b in v2ray trojan nginx curl openssl; do
  command -v "$b" >/dev/null || { echo "servers_peer_bench: $b is not installed"; exit 1; }
done
[ -x "$engine" ] || { echo "servers_peer_bench: build $engine first"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

uuid=b831381d-6324-4d53-ad4f-8cda48b30811
password=bench-pass
free_port() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
wait_port() {  # waits for a listener by asking the kernel, not by sleeping a fixed time
  for _ in $(seq 1 200); do
    ss -ltn "sport = :$1" | grep -q LISTEN && return 0
    sleep 0.05
  done
  echo "servers_peer_bench: nothing listens on $1"; exit 1
}
hz=$(getconf CLK_TCK)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1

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

tls_in='"streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": {"certificates": [{"certificateFile": "'$work/cert.pem'", "keyFile": "'$work/key.pem'"}]}}'
tls_out='"streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": {"allowInsecure": true, "serverName": "localhost"}}'

# The peer servers.
vs=$(free_port)
cat > "$work/v2ray-server.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $vs, "protocol": "vless",
   "settings": {"clients": [{"id": "$uuid"}], "decryption": "none"}, $tls_in}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
v2ray -config "$work/v2ray-server.json" >/dev/null 2>&1 &
vspid=$!; pids+=($vspid)
ts=$(free_port)
cat > "$work/trojan-server.json" <<JSON
{"run_type": "server", "local_addr": "127.0.0.1", "local_port": $ts, "remote_addr": "127.0.0.1",
 "remote_port": $np, "password": ["$password"], "log_level": 5,
 "ssl": {"cert": "$work/cert.pem", "key": "$work/key.pem"}}
JSON
trojan -c "$work/trojan-server.json" >/dev/null 2>&1 &
tspid=$!; pids+=($tspid)
# The engine's servers.
ev=$(free_port)
coproc EV { exec "$engine" vless "$ev" "$uuid" "$work/cert.pem" "$work/key.pem"; }
evpid=$EV_PID; pids+=($evpid)
read -r _ <&"${EV[0]}"
et=$(free_port)
coproc ET { exec "$engine" trojan "$et" "$password" "$work/cert.pem" "$work/key.pem"; }
etpid=$ET_PID; pids+=($etpid)
read -r _ <&"${ET[0]}"
for p in "$vs" "$ts" "$ev" "$et"; do wait_port "$p"; done

v2ray_client() {  # $1 server port; prints the SOCKS port, the client's pid in $work/$1.pid
  local sp=$1 lp
  lp=$(free_port)
  cat > "$work/v2ray-client-$sp.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $lp, "protocol": "socks",
   "settings": {"auth": "noauth", "udp": false}}],
 "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": $sp,
   "users": [{"id": "$uuid", "encryption": "none"}]}]}, $tls_out}]}
JSON
  v2ray -config "$work/v2ray-client-$sp.json" >/dev/null 2>&1 &
  echo $! > "$work/$sp.pid"
  echo "$lp"
}
trojan_client() {  # the same for trojan's client
  local sp=$1 lp
  lp=$(free_port)
  cat > "$work/trojan-client-$sp.json" <<JSON
{"run_type": "client", "local_addr": "127.0.0.1", "local_port": $lp, "remote_addr": "127.0.0.1",
 "remote_port": $sp, "password": ["$password"], "log_level": 5,
 "ssl": {"verify": false, "sni": "localhost"}}
JSON
  trojan -c "$work/trojan-client-$sp.json" >/dev/null 2>&1 &
  echo $! > "$work/$sp.pid"
  echo "$lp"
}
c1=$(v2ray_client "$vs"); c1pid=$(cat "$work/$vs.pid"); pids+=($c1pid)
c2=$(v2ray_client "$ev"); c2pid=$(cat "$work/$ev.pid"); pids+=($c2pid)
c3=$(trojan_client "$ts"); c3pid=$(cat "$work/$ts.pid"); pids+=($c3pid)
c4=$(trojan_client "$et"); c4pid=$(cat "$work/$et.pid"); pids+=($c4pid)
for p in "$c1" "$c2" "$c3" "$c4"; do wait_port "$p"; done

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
for pair in vless:v2ray/v2ray vless:v2ray/engine trojan:trojan/trojan trojan:trojan/engine; do
  case $pair in
    vless:v2ray/v2ray) port=$c1; cl=$c1pid; sv=$vspid ;;
    vless:v2ray/engine) port=$c2; cl=$c2pid; sv=$evpid ;;
    trojan:trojan/trojan) port=$c3; cl=$c3pid; sv=$tspid ;;
    trojan:trojan/engine) port=$c4; cl=$c4pid; sv=$etpid ;;
  esac
  a0=$(cpu_ticks "$cl"); b0=$(cpu_ticks "$sv")
  speed=$(curl -sf --socks5-hostname "127.0.0.1:$port" "http://127.0.0.1:$np/1g" -o /dev/null -w '%{speed_download}')
  a1=$(cpu_ticks "$cl"); b1=$(cpu_ticks "$sv")
  read -r crss srss < <(hold "$port" "$cl" "$sv")
  awk -v s="$pair" -v sp="$speed" -v cc=$((a1 - a0)) -v sc=$((b1 - b0)) -v hz="$hz" \
      -v cr="$crss" -v sr="$srss" \
      'BEGIN { printf "%-22s %9.1f %12.2f %12.2f %14s %14s\n", s, sp / 1e6, cc / hz, sc / hz, cr, sr }'
done
true
