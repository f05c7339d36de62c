#!/usr/bin/env bash
# 1 GiB from nginx through three pairs, side by side per cipher, fetched by curl
# --socks5-hostname: (a) ss-local -> ss-server, (b) ss-local -> the engine's Shadowsocks server,
# (c) the engine's "ss" outbound (mixed port) -> the engine's server. Reports MB/s, CPU seconds
# per GiB of the client and of the server process, and the RSS the server adds per held
# connection (1,000 held through ss-local to nginx).
#   bench/shadowsocks/ss_server_bench.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build/release}
server_engine=$build/bench/shadowsocks/veyra_bench_ss_server_engine
client_engine=$build/bench/shadowsocks/veyra_bench_ss_engine
for b in ss-server ss-local nginx curl; do
  command -v "$b" >/dev/null || { echo "ss_server_bench: $b is not installed"; exit 1; }
done
for e in "$server_engine" "$client_engine"; do
  [ -x "$e" ] || { echo "ss_server_bench: build $e first"; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
rss_kb() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
wait_port() {  # waits for a listener by asking the kernel, not by sleeping a fixed time
  for _ in $(seq 1 200); do
    ss -ltn "sport = :$1" | grep -q LISTEN && return 0
    sleep 0.05
  done
  echo "ss_server_bench: nothing listens on $1"; exit 1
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

hold() {  # RSS the process $2 adds per SOCKS5 connection held through port $1 to nginx
  /usr/bin/python3 - "$1" "$np" 1000 "$2" <<'PY'
import socket, struct, sys
proxy, target, n, pid = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
def read_until(s, end):
    buf = b""
    while end not in buf:
        chunk = s.recv(4096)
        if not chunk:
            raise SystemExit("connection closed")
        buf += chunk
    return buf
before = rss()
conns = []
for _ in range(n):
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
print((rss() - before) / n)
PY
}

printf '%-24s %-20s %9s %12s %12s %12s\n' cipher pair MB/s client_cpu_s/GiB server_cpu_s/GiB srv_RSS_KiB/conn
for cipher in aes-128-gcm aes-256-gcm chacha20-ietf-poly1305; do
  sp=$(free_port)
  ss-server -s 127.0.0.1 -p "$sp" -k bench-pw -m "$cipher" >/dev/null 2>&1 &
  spid=$!
  pids+=($spid)
  ep=$(free_port)
  coproc SRV { exec "$server_engine" "$ep" "$cipher" bench-pw; }
  epid=$SRV_PID
  pids+=($epid)
  read -r _ <&"${SRV[0]}"
  wait_port "$sp"
  wait_port "$ep"
  l1=$(free_port)
  ss-local -s 127.0.0.1 -p "$sp" -b 127.0.0.1 -l "$l1" -k bench-pw -m "$cipher" >/dev/null 2>&1 &
  l1pid=$!
  pids+=($l1pid)
  l2=$(free_port)
  ss-local -s 127.0.0.1 -p "$ep" -b 127.0.0.1 -l "$l2" -k bench-pw -m "$cipher" >/dev/null 2>&1 &
  l2pid=$!
  pids+=($l2pid)
  wait_port "$l1"
  wait_port "$l2"
  coproc ENG { exec "$client_engine" "$ep" "$cipher" bench-pw; }
  cpid=$ENG_PID
  pids+=($cpid)
  read -r caddr <&"${ENG[0]}"
  cp=${caddr##*:}
  for pair in ss-local/ss-server ss-local/engine engine/engine; do
    case $pair in
      ss-local/ss-server) port=$l1; cl=$l1pid; sv=$spid ;;
      ss-local/engine) port=$l2; cl=$l2pid; sv=$epid ;;
      engine/engine) port=$cp; cl=$cpid; sv=$epid ;;
    esac
    c0=$(cpu_ticks "$cl"); s0=$(cpu_ticks "$sv")
    speed=$(curl -sf --socks5-hostname "127.0.0.1:$port" "http://127.0.0.1:$np/1g" -o /dev/null -w '%{speed_download}')
    c1=$(cpu_ticks "$cl"); s1=$(cpu_ticks "$sv")
    per=-
    [ "$pair" != engine/engine ] && per=$(hold "$port" "$sv")
    awk -v c="$cipher" -v s="$pair" -v sp="$speed" -v cc=$((c1 - c0)) -v sc=$((s1 - s0)) \
        -v hz="$hz" -v r="$per" \
        'BEGIN { printf "%-24s %-20s %9.1f %12.2f %12.2f %12s\n", c, s, sp / 1e6, cc / hz, sc / hz, r }'
  done
  kill "$l1pid" "$l2pid" "$cpid" "$epid" "$spid" 2>/dev/null || true
done
