# Shared by the load scripts: a work folder and the processes they start (both gone on exit),
# ports, CPU ticks and RSS of a process and its children, nginx with a 1 GiB file, and the RSS
# a proxy adds per held SOCKS5 connection. Source it after setting BENCH_NAME.
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do pkill -P "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

hz=$(getconf CLK_TCK)
free_port() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
family() { echo "$1 $(pgrep -P "$1" | tr '\n' ' ')"; }  # a process and its children (plug-ins)
cpu_ticks() { local t=0; for p in $(family "$1"); do t=$((t + $(awk '{print $14+$15}' "/proc/$p/stat"))); done; echo $t; }
rss_kb() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
wait_port() {  # waits for a listener by asking the kernel, not by sleeping a fixed time
  for _ in $(seq 1 200); do
    ss -ltn "sport = :$1" | grep -q LISTEN && return 0
    sleep 0.05
  done
  echo "$BENCH_NAME: nothing listens on $1"; exit 1
}

# For a command substitution: starts the outbound bench engine $1 with the proxy entry $2 (JSON)
# and prints its mixed port; the pid goes to $work/<port>.pid for the caller to add to pids,
# which pid_of reads back.
outbound_engine() {
  local addr pid
  "$1" "$2" >"$work/addr" 2>>"$work/engine.log" &
  pid=$!
  for _ in $(seq 1 200); do [ -s "$work/addr" ] && break; sleep 0.05; done
  addr=$(head -1 "$work/addr"); rm -f "$work/addr"
  echo "$pid" > "$work/${addr##*:}.pid"
  echo "${addr##*:}"
}
pid_of() { cat "$work/$1.pid"; }

# nginx on port $np serving $work/www/1g (sparse: the page cache serves zeros).
start_nginx_1g() {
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
}

# KiB the process $2 and its children add per SOCKS5 connection held through port $1 to nginx
# ($3 held, 1,000 by default, each with a HEAD answered); with $4, also what that process and its
# children add, on the same line.
hold() {
  /usr/bin/python3 - "$1" "$np" "${3:-1000}" "$(family "$2")" ${4:+"$(family "$4")"} <<'PY'
import socket, struct, sys
proxy, target, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
sides = [a.split() for a in sys.argv[4:]]
def rss(pids):
    t = 0
    for pid in pids:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmRSS:"):
                t += int(line.split()[1])
    return t
def read_until(s, end):
    buf = b""
    while end not in buf:
        chunk = s.recv(4096)
        if not chunk:
            raise SystemExit("connection closed")
        buf += chunk
    return buf
before = [rss(p) for p in sides]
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
print(" ".join("%.1f" % ((rss(p) - b) / n) for p, b in zip(sides, before)))
PY
}
