#!/usr/bin/env bash
# 1 GiB from nginx through (a) ss-local -> ss-server and (b) the engine's mixed port with the
# "ss" outbound -> the same ss-server, fetched by curl --socks5-hostname, side by side per
# cipher. Reports MB/s, CPU seconds per GiB of each client and of ss-server, and the RSS each
# client adds per held connection (1,000 held through SOCKS5 to nginx).
#   bench/shadowsocks/ss_bench.sh [BUILD_DIR | ENGINE_BINARY]
set -euo pipefail
engine=${1:-build/release}
# A build folder names the engine binary inside it.
[ -d "$engine" ] && engine=$engine/bench/shadowsocks/veyra_bench_ss_engine
for b in ss-server ss-local nginx curl; do
  command -v "$b" >/dev/null || { echo "ss_bench: $b is not installed"; exit 1; }
done
[ -x "$engine" ] || { echo "ss_bench: build $engine first"; exit 1; }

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
  echo "ss_bench: nothing listens on $1"; exit 1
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

printf '%-24s %-7s %9s %12s %12s %12s\n' cipher client MB/s client_cpu_s/GiB server_cpu_s/GiB RSS_KiB/conn
for cipher in aes-128-gcm aes-256-gcm chacha20-ietf-poly1305; do
  sp=$(free_port)
  ss-server -s 127.0.0.1 -p "$sp" -k bench-pw -m "$cipher" >/dev/null 2>&1 &
  spid=$!
  pids+=($spid)
  wait_port "$sp"
  lp=$(free_port)
  ss-local -s 127.0.0.1 -p "$sp" -b 127.0.0.1 -l "$lp" -k bench-pw -m "$cipher" >/dev/null 2>&1 &
  lpid=$!
  pids+=($lpid)
  wait_port "$lp"
  coproc ENG { exec "$engine" "$sp" "$cipher" bench-pw; }
  epid=$ENG_PID
  pids+=($epid)
  read -r eaddr <&"${ENG[0]}"
  ep=${eaddr##*:}
  for side in ss-local engine; do
    if [ "$side" = ss-local ]; then port=$lp; pid=$lpid; else port=$ep; pid=$epid; fi
    c0=$(cpu_ticks "$pid"); s0=$(cpu_ticks "$spid")
    speed=$(curl -sf --socks5-hostname "127.0.0.1:$port" "http://127.0.0.1:$np/1g" -o /dev/null -w '%{speed_download}')
    c1=$(cpu_ticks "$pid"); s1=$(cpu_ticks "$spid")
    per=$(hold "$port" "$pid")
    awk -v c="$cipher" -v s="$side" -v sp="$speed" -v cc=$((c1 - c0)) -v sc=$((s1 - s0)) \
        -v hz="$hz" -v r="$per" \
        'BEGIN { printf "%-24s %-7s %9.1f %12.2f %12.2f %12.1f\n", c, s, sp / 1e6, cc / hz, sc / hz, r }'
  done
  kill "$lpid" "$epid" "$spid" 2>/dev/null || true
done
