#!/usr/bin/env bash
# Port forwards beside their peers, each its own process on 127.0.0.1, with configurations
# written here:
#   TCP: curl fetches 1 GiB from nginx through the engine's TCP forward, then through haproxy
#        (mode tcp, option splice-request and splice-response);
#   UDP: dnsperf (-c 8 -T 4, 1,000 names) to dnsmasq through the engine's UDP forward, then
#        through nginx's stream UDP proxy.
# Prints MB/s or queries/s and the CPU of every serving process: seconds per GiB (TCP),
# microseconds per query (UDP), and the engine/peer ratios.
#   bench/forward/forward_bench.sh [BUILD_DIR [SECONDS]]
set -euo pipefail
build=${1:-build/release}
secs=${2:-8}
front=$build/bench/forward/veyra_forward_front
[ -x "$front" ] || { echo "forward_bench: build $front first"; exit 1; }
stream_mod=/usr/lib/nginx/modules/ngx_stream_module.so
for b in nginx haproxy dnsmasq dnsperf curl setsid; do
  command -v "$b" >/dev/null || [ -x "/usr/sbin/$b" ] || { echo "forward_bench: $b is not installed"; exit 1; }
done
[ -f "$stream_mod" ] || { echo "forward_bench: libnginx-mod-stream is not installed"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
# CPU ticks of process group $1 (every peer runs in a group of its own, workers included).
cpu_group() {
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | sed 's/^.*) //' |
    awk -v g="$1" '$3 == g { t += $12 + $13 } END { print t + 0 }'
}
wait_tcp() {
  for _ in $(seq 1 200); do ss -ltn "sport = :$1" | grep -q LISTEN && return 0; sleep 0.05; done
  echo "forward_bench: nothing listens on tcp $1"; exit 1
}
wait_udp() {
  for _ in $(seq 1 200); do ss -lun "sport = :$1" | grep -q ":$1" && return 0; sleep 0.05; done
  echo "forward_bench: nothing listens on udp $1"; exit 1
}
hz=$(getconf CLK_TCK)
chmod 755 "$work"

# --- TCP: 1 GiB from nginx --------------------------------------------------------------------
np=$(free_port); fp=$(free_port); hp=$(free_port)
mkdir -p "$work/www" "$work/nginx"
truncate -s 1G "$work/www/1g"
chmod 755 "$work/www"; chmod 644 "$work/www/1g"
cat > "$work/nginx.conf" <<CONF
daemon off; worker_processes 1; error_log $work/nginx/error.log; pid $work/nginx/pid;
events { worker_connections 1024; }
http { access_log off; sendfile on;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$np; root $work/www; } }
CONF
setsid nginx -c "$work/nginx.conf" -p "$work" & npid=$!; pids+=($npid)
cat > "$work/haproxy.cfg" <<CFG
global
  maxconn 1024
defaults
  mode tcp
  option splice-request
  option splice-response
  timeout connect 5s
  timeout client 60s
  timeout server 60s
listen fwd
  bind 127.0.0.1:$hp
  server nginx 127.0.0.1:$np
CFG
setsid haproxy -f "$work/haproxy.cfg" -db >"$work/haproxy.log" 2>&1 & hpid=$!; pids+=($hpid)
setsid "$front" tcp "127.0.0.1:$fp" "127.0.0.1:$np" >"$work/front-tcp.log" 2>&1 & ftpid=$!; pids+=($ftpid)
wait_tcp "$np"; wait_tcp "$hp"; wait_tcp "$fp"

# fetch NAME PORT FORWARDER_PGID: prints MB/s, forwarder and nginx CPU s/GiB; sets mbs, fcpu.
fetch() {
  local f0 n0 f1 n1 speed
  f0=$(cpu_group "$3"); n0=$(cpu_group "$npid")
  speed=$(curl -sf "http://127.0.0.1:$2/1g" -o /dev/null -w '%{speed_download}')
  f1=$(cpu_group "$3"); n1=$(cpu_group "$npid")
  mbs=$(awk -v s="$speed" 'BEGIN { printf "%.1f", s / 1e6 }')
  fcpu=$(awk -v c=$((f1 - f0)) -v hz="$hz" 'BEGIN { printf "%.3f", c / hz }')
  printf '%-24s %9s %18s %16s\n' "$1" "$mbs" "$fcpu" \
    "$(awk -v c=$((n1 - n0)) -v hz="$hz" 'BEGIN { printf "%.3f", c / hz }')"
}
curl -sf "http://127.0.0.1:$np/1g" -o /dev/null  # warm-up straight from nginx, not reported
echo "== TCP forward, 1 GiB from nginx, curl as the client"
printf '%-24s %9s %18s %16s\n' road MB/s forwarder_cpu_s/GiB nginx_cpu_s/GiB
for run in 1 2; do
  fetch "engine tcp forward" "$fp" "$ftpid"; emb=$mbs ecpu=$fcpu
  fetch "haproxy (splice)" "$hp" "$hpid"; hmb=$mbs hcpu=$fcpu
  awk -v a="$emb" -v b="$hmb" -v c="$ecpu" -v d="$hcpu" \
    'BEGIN { printf "  run %d: throughput engine/haproxy %.2f, CPU per GiB engine/haproxy %.2f\n", '"$run"', a / b, (d > 0 ? c / d : 0) }'
done

# --- UDP: dnsperf to dnsmasq --------------------------------------------------------------------
dp=$(free_port); up=$(free_port); sp=$(free_port)
names=$work/names.txt; : > "$names"
for i in $(seq 1 1000); do echo "n$i.example.com A" >> "$names"; done
setsid /usr/sbin/dnsmasq -k --no-resolv --no-hosts --conf-file=/dev/null --port="$dp" \
  --listen-address=127.0.0.1 --bind-interfaces --address=/example.com/198.18.0.4 \
  >"$work/dnsmasq.log" 2>&1 & dmpid=$!; pids+=($dmpid)
mkdir -p "$work/stream"
cat > "$work/stream.conf" <<CONF
load_module $stream_mod;
daemon off; worker_processes 1; error_log $work/stream/error.log; pid $work/stream/pid;
events { worker_connections 4096; }
stream { server { listen 127.0.0.1:$sp udp; proxy_pass 127.0.0.1:$dp; proxy_timeout 10s; } }
CONF
setsid nginx -c "$work/stream.conf" -p "$work" & spid=$!; pids+=($spid)
setsid "$front" udp "127.0.0.1:$up" "127.0.0.1:$dp" >"$work/front-udp.log" 2>&1 & fupid=$!; pids+=($fupid)
wait_udp "$dp"; wait_udp "$sp"; wait_udp "$up"
for p in "$dp" "$sp" "$up"; do  # ready when each answers
  for _ in $(seq 1 100); do
    dig @127.0.0.1 -p "$p" +tries=1 +time=1 n1.example.com A >/dev/null 2>&1 && break
    sleep 0.1
  done
done

# query NAME PORT FORWARDER_PGID: prints q/s, lost, forwarder and dnsmasq CPU us/query; sets qps.
query() {
  local f0 d0 f1 d1 out q lost
  f0=$(cpu_group "$3"); d0=$(cpu_group "$dmpid")
  out=$(dnsperf -s 127.0.0.1 -p "$2" -d "$names" -c 8 -T 4 -l "$secs" 2>/dev/null | tr -d '\r' || true)
  f1=$(cpu_group "$3"); d1=$(cpu_group "$dmpid")
  qps=$(echo "$out" | awk '/Queries per second/ {print $4}')
  q=$(echo "$out" | awk '/Queries completed/ {print $3}')
  lost=$(echo "$out" | awk '/Queries lost/ {print $3}')
  fus=$(awk -v c=$((f1 - f0)) -v hz="$hz" -v q="${q:-1}" 'BEGIN { printf "%.2f", c / hz / q * 1e6 }')
  printf '%-24s %10s %-8s %20s %18s\n' "$1" "${qps:-0}" "${lost:-?}" "$fus" \
    "$(awk -v c=$((d1 - d0)) -v hz="$hz" -v q="${q:-1}" 'BEGIN { printf "%.2f", c / hz / q * 1e6 }')"
}
echo "== UDP forward, dnsperf to dnsmasq, $secs s per run"
printf '%-24s %10s %-8s %20s %18s\n' road q/s lost forwarder_cpu_us/q dnsmasq_cpu_us/q
query "dnsmasq direct" "$dp" "$dmpid" >/dev/null  # warm-up, not reported
for run in 1 2; do
  query "engine udp forward" "$up" "$fupid"; eq=$qps ecpu=$fus
  query "nginx stream udp" "$sp" "$spid"; nq=$qps ncpu=$fus
  awk -v a="$eq" -v b="$nq" -v c="$ecpu" -v d="$ncpu" \
    'BEGIN { printf "  run %d: queries/s engine/nginx %.2f, CPU per query engine/nginx %.2f\n", '"$run"', a / b, (d > 0 ? c / d : 0) }'
done
