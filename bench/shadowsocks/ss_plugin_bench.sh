#!/usr/bin/env bash
# 1 GiB from nginx, aes-256-gcm, through the same ss-server and plug-in: (a) ss-local with its
# plug-in (obfs-local, ss-v2ray-plugin) and (b) the engine's mixed port with the "ss" outbound
# and its own plug-in layer, fetched by curl --socks5-hostname, side by side. Reports MB/s,
# client CPU seconds per GiB (ss-local and its plug-in process together) and the RSS the
# client adds per held connection (1,000 held through SOCKS5 to nginx).
#   bench/shadowsocks/ss_plugin_bench.sh [BUILD_DIR | ENGINE_BINARY]
set -euo pipefail
engine=${1:-build/release}
[ -d "$engine" ] && engine=$engine/bench/shadowsocks/veyra_bench_ss_engine
for b in ss-server ss-local obfs-server obfs-local ss-v2ray-plugin nginx curl; do
  command -v "$b" >/dev/null || { echo "ss_plugin_bench: $b is not installed"; exit 1; }
done
[ -x "$engine" ] || { echo "ss_plugin_bench: build $engine first"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do pkill -P "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
family() { echo "$1 $(pgrep -P "$1" | tr '\n' ' ')"; }  # a process and its plug-in children
cpu_ticks() { local t=0; for p in $(family "$1"); do t=$((t + $(awk '{print $14+$15}' "/proc/$p/stat"))); done; echo $t; }
wait_port() {
  for _ in $(seq 1 200); do
    ss -ltn "sport = :$1" | grep -q LISTEN && return 0
    sleep 0.05
  done
  echo "ss_plugin_bench: nothing listens on $1"; exit 1
}
hz=$(getconf CLK_TCK)

np=$(free_port)
mkdir -p "$work/www" "$work/nginx"
truncate -s 1G "$work/www/1g"
chmod 755 "$work" "$work/www"; chmod 644 "$work/www/1g"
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

hold() {  # RSS the process $2 and its children add per SOCKS5 connection held through port $1
  /usr/bin/python3 - "$1" "$np" 1000 "$(family "$2")" <<'PY'
import socket, struct, sys
proxy, target, n, pids = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].split()
def rss():
    t = 0
    for pid in pids:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmRSS:"):
                t += int(line.split()[1])
    return t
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
    buf = b""
    while b"\r\n\r\n" not in buf:
        c = s.recv(4096)
        if not c:
            raise SystemExit("connection closed")
        buf += c
    conns.append(s)
print((rss() - before) / n)
PY
}

cipher=aes-256-gcm
printf '%-10s %-9s %9s %17s %13s\n' plugin client MB/s client_cpu_s/GiB RSS_KiB/conn
while IFS='|' read -r name splugin sopts cplugin copts eplugin eopts; do
  sp=$(free_port)
  ss-server -s 127.0.0.1 -p "$sp" -k bench-pw -m "$cipher" --plugin "$splugin" --plugin-opts "$sopts" >/dev/null 2>&1 &
  spid=$!
  pids+=($spid)
  wait_port "$sp"
  lp=$(free_port)
  ss-local -s 127.0.0.1 -p "$sp" -b 127.0.0.1 -l "$lp" -k bench-pw -m "$cipher" --plugin "$cplugin" --plugin-opts "$copts" >/dev/null 2>&1 &
  lpid=$!
  pids+=($lpid)
  wait_port "$lp"
  coproc ENG { exec "$engine" "$sp" "$cipher" bench-pw "$eplugin" "$eopts"; }
  epid=$ENG_PID
  pids+=($epid)
  read -r eaddr <&"${ENG[0]}"
  ep=${eaddr##*:}
  for side in ss-local engine; do
    if [ "$side" = ss-local ]; then port=$lp; pid=$lpid; else port=$ep; pid=$epid; fi
    c0=$(cpu_ticks "$pid")
    speed=$(curl -sf --socks5-hostname "127.0.0.1:$port" "http://127.0.0.1:$np/1g" -o /dev/null -w '%{speed_download}')
    c1=$(cpu_ticks "$pid")
    per=$(hold "$port" "$pid")
    awk -v n="$name" -v s="$side" -v sp="$speed" -v cc=$((c1 - c0)) -v hz="$hz" -v r="$per" \
        'BEGIN { printf "%-10s %-9s %9.1f %17.2f %13.1f\n", n, s, sp / 1e6, cc / hz, r }'
  done
  pkill -P "$lpid" 2>/dev/null || true; pkill -P "$spid" 2>/dev/null || true
  kill "$lpid" "$epid" "$spid" 2>/dev/null || true
done <<'CASES'
obfs-tls|obfs-server|obfs=tls|obfs-local|obfs=tls;obfs-host=www.example.com|obfs|{"mode":"tls","host":"www.example.com"}
v2ray-ws|ss-v2ray-plugin|server;path=/ws|ss-v2ray-plugin|path=/ws;host=www.example.com|v2ray-plugin|{"mode":"websocket","path":"/ws","host":"www.example.com"}
CASES
