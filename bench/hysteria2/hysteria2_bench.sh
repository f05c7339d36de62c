#!/usr/bin/env bash
# The engine to the engine, side by side in one run: the "hysteria2" outbound -> the Hysteria2
# listener (Salamander off and on; BBR, and the fixed-rate controller at 100 Mbit/s) against
# the "vless" outbound over TLS/TCP -> the VLESS server. Each pair is two processes; the server
# side dials nginx directly. Reports for a download from nginx (curl through the client's mixed
# port) the MB/s and the CPU seconds per GiB of the client and of the server.
#   bench/hysteria2/hysteria2_bench.sh [BUILD_DIR]
# HY2_BENCH_NETNS=1 (root) runs the clients and curl in one namespace and the servers and nginx
# in another, on a veth pair with HY2_BENCH_LOSS (0.02) loss and HY2_BENCH_DELAY (50) ms on the
# way down, through the TUN shim of tests/support. HY2_BENCH_MIB sets the size (1024 MiB on
# loopback, 64 in the namespaces); the 100 Mbit/s runs take at most 256 MiB.
set -euo pipefail
build=${1:-build/release}
client_engine=$build/bench/outbound/veyra_bench_outbound_engine
hy2_server=$build/bench/hysteria2/veyra_bench_hysteria2_server_engine
vless_server=$build/bench/servers/veyra_bench_servers_engine
shim=$build/tests/support/veyra_delay_shim
netns=${HY2_BENCH_NETNS:-0}
for b in nginx curl openssl; do
  command -v "$b" >/dev/null || { echo "hysteria2_bench: $b is not installed"; exit 1; }
done
need=("$client_engine" "$hy2_server" "$vless_server")
[ "$netns" = 1 ] && need+=("$shim")
for e in "${need[@]}"; do
  [ -x "$e" ] || { echo "hysteria2_bench: build $e first"; exit 1; }
done
BENCH_NAME=hysteria2_bench
. "$(dirname "$0")/../support/load.sh"
ulimit -n 65536 2>/dev/null || true
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench.test \
  -keyout "$work/v.key" -out "$work/v.crt" 2>/dev/null
uuid=00000000-0000-4000-8000-000000000072

# Namespaces: A (10.98.0.1) holds the clients and curl, B (10.98.0.2) the servers and nginx.
inA=() inB=() host=127.0.0.1
if [ "$netns" = 1 ]; then
  nsA=veyra-hy2b$$a nsB=veyra-hy2b$$b devA=vh$$a devB=vh$$b tun=vht$$
  netns_cleanup() { ip netns del "$nsA" 2>/dev/null || true; ip netns del "$nsB" 2>/dev/null || true; }
  trap 'cleanup; netns_cleanup' EXIT
  ip netns add "$nsA"; ip netns add "$nsB"
  ip link add "$devA" address 02:76:79:00:01:01 netns "$nsA" type veth peer name "$devB" \
    address 02:76:79:00:01:02 netns "$nsB"
  for s in A B; do
    ns=ns$s dev=dev$s
    ip -n "${!ns}" link set lo up
    ip -n "${!ns}" addr add "10.98.0.$([ $s = A ] && echo 1 || echo 2)/24" dev "${!dev}"
    ip -n "${!ns}" link set "${!dev}" up
    ip netns exec "${!ns}" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  done
  # The way down (B to A) leaves B through the shim's TUN device.
  ip netns exec "$nsB" "$shim" "$tun" "$devB" 02:76:79:00:01:01 "${HY2_BENCH_DELAY:-50}" \
    "${HY2_BENCH_LOSS:-0.02}" 72 >"$work/shim.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 200); do grep -q ready "$work/shim.out" 2>/dev/null && break; sleep 0.05; done
  ip netns exec "$nsB" sysctl -qw "net.ipv6.conf.$tun.disable_ipv6=1" || true
  ip -n "$nsB" link set "$tun" up mtu 1500
  ip -n "$nsB" route replace 10.98.0.1/32 dev "$tun" src 10.98.0.2
  ip netns exec "$nsB" sysctl -qw "net.ipv4.conf.$tun.rp_filter=0"
  # The VLESS server listens on B's 127.0.0.1: reached from A through DNAT.
  ip netns exec "$nsB" sysctl -qw net.ipv4.conf.all.route_localnet=1 "net.ipv4.conf.$devB.route_localnet=1"
  inA=(ip netns exec "$nsA") inB=(ip netns exec "$nsB") host=10.98.0.2
fi

mib=${HY2_BENCH_MIB:-$([ "$netns" = 1 ] && echo 64 || echo 1024)}
small=$((mib < 256 ? mib : 256))
np=$(free_port)
mkdir -p "$work/www" "$work/nginx"
truncate -s "${mib}M" "$work/www/f"
truncate -s "${small}M" "$work/www/small"
chmod 755 "$work" "$work/www"; chmod 644 "$work/www/f" "$work/www/small"
cat > "$work/nginx.conf" <<CONF
daemon off; worker_processes 1; error_log $work/nginx/error.log; pid $work/nginx/pid;
events { worker_connections 1024; }
http { access_log off; sendfile on;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$np; root $work/www; } }
CONF
"${inB[@]}" nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)

start() {  # NAME NS-PREFIX... -- BINARY ARGS...: its pid in ${NAME}_pid, first line in ${NAME}_addr
  local name=$1; shift
  local pre=()
  while [ "$1" != -- ]; do pre+=("$1"); shift; done; shift
  "${pre[@]}" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  pids+=($pid)
  for _ in $(seq 1 200); do [ -s "$work/$name.out" ] && break; sleep 0.05; done
  printf -v "${name}_pid" %s "$pid"
  printf -v "${name}_addr" %s "$(head -n1 "$work/$name.out")"
}
pv=$(free_port)
if [ "$netns" = 1 ]; then
  ip netns exec "$nsB" iptables -t nat -A PREROUTING -d 10.98.0.2 -p tcp --dport "$pv" \
    -j DNAT --to-destination "127.0.0.1:$pv"
fi
start sv "${inB[@]}" -- "$vless_server" vless "$pv" "$uuid" "$work/v.crt" "$work/v.key"
hy2() {  # NAME OBFS UP CLIENT-KEYS: a server and its client
  local p; p=$(free_port)
  start "s$1" "${inB[@]}" -- "$hy2_server" "$( [ "$netns" = 1 ] && echo 10.98.0.2 || echo 127.0.0.1):$p" \
    bench-pw "$work/v.crt" "$work/v.key" "$2" "$3"
  start "c$1" "${inA[@]}" -- "$client_engine" "{\"name\":\"h\",\"type\":\"hysteria2\",\"server\":\"$host\",\"port\":$p,\"password\":\"bench-pw\",\"skip-cert-verify\":true$4}"
}
hy2 bbr - - ""
hy2 sal sesame - ",\"obfs\":\"salamander\",\"obfs-password\":\"sesame\""
hy2 brutal - "100 Mbps" ",\"down\":\"1000 Mbps\""
hy2 brsal sesame "100 Mbps" ",\"down\":\"1000 Mbps\",\"obfs\":\"salamander\",\"obfs-password\":\"sesame\""
start cv "${inA[@]}" -- "$client_engine" "{\"name\":\"v\",\"type\":\"vless\",\"server\":\"$host\",\"port\":$pv,\"uuid\":\"$uuid\",\"tls\":true,\"skip-cert-verify\":true}"
sleep 0.5  # the servers' sockets: UDP has no listen state to ask for

download() {  # LABEL CLIENT_PID SERVER_PID MIXED_ADDR [FILE MIB]
  local c0 s0 t0 t1 c1 s1 got file=${5:-f} m=${6:-$mib}
  c0=$(cpu_ticks "$2"); s0=$(cpu_ticks "$3"); t0=$(date +%s.%N)
  got=$("${inA[@]}" curl -s -S --max-time "${HY2_BENCH_TIMEOUT:-900}" -o /dev/null -w '%{size_download}' -x "http://$4" \
    "http://127.0.0.1:$np/$file" || true)
  t1=$(date +%s.%N); c1=$(cpu_ticks "$2"); s1=$(cpu_ticks "$3")
  [ "$got" = "$((m * 1048576))" ] || { echo "$1: got $got of $((m * 1048576)) bytes"; return; }
  awk -v l="$1 ($m MiB)" -v m="$m" -v t0="$t0" -v t1="$t1" -v c="$((c1 - c0))" -v s="$((s1 - s0))" \
    -v hz="$hz" 'BEGIN { g = m / 1024; printf "%-34s %8.1f MB/s   client %6.2f CPU s/GiB   server %6.2f CPU s/GiB\n",
      l, m * 1048576 / 1e6 / (t1 - t0), c / hz / g, s / hz / g }'
}
where=$([ "$netns" = 1 ] && echo "namespaces, ${HY2_BENCH_LOSS:-0.02} loss ${HY2_BENCH_DELAY:-50} ms down" || echo loopback)
echo "== $mib MiB from nginx ($where)"
download "hysteria2 bbr" "$cbbr_pid" "$sbbr_pid" "$cbbr_addr"
download "hysteria2 bbr+salamander" "$csal_pid" "$ssal_pid" "$csal_addr"
download "hysteria2 brutal 100M" "$cbrutal_pid" "$sbrutal_pid" "$cbrutal_addr" small "$small"
download "hysteria2 brutal+salamander" "$cbrsal_pid" "$sbrsal_pid" "$cbrsal_addr" small "$small"
download "vless+tls" "$cv_pid" "$sv_pid" "$cv_addr"
