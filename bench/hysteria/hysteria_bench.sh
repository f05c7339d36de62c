#!/usr/bin/env bash
# The "hysteria" outbound -> the fixture server (relaying to nginx, sending with the fixed-rate
# controller) side by side with the "vless" outbound over TLS/TCP -> the VLESS server, in one
# run: over plain UDP, XPlus and port hopping, on loopback and (as root) across two namespaces
# whose server-to-client direction has 50 ms delay and 2% loss (the TUN delay/loss shim).
# Each side is its own process; reported: MB/s of a download from nginx (curl through the
# client's mixed port) and the CPU seconds per GiB of the client and of the server. Across the
# namespaces VLESS runs twice: with the host's TCP controller and with a loss-based one.
#   bench/hysteria/hysteria_bench.sh [BUILD_DIR]
# HYSTERIA_BENCH_MB sets the download size (default 1024; HYSTERIA_BENCH_SLOW_MB, default 16, for
# the loss-based TCP row); HYSTERIA_BENCH_GRANT the rate in
# bytes per second both ways (default 12500000); HYSTERIA_BENCH_LOSS=0 skips the namespaces,
# HYSTERIA_BENCH_VLESS=0 the VLESS rows; HYSTERIA_BENCH_CARRIERS picks carriers ("plain xplus
# hopping").
set -euo pipefail
build=${1:-build/release}
client_engine=$build/bench/outbound/veyra_bench_outbound_engine
hy_server=$build/bench/hysteria/veyra_bench_hysteria_server_engine
vless_server=$build/bench/servers/veyra_bench_servers_engine
shim=$build/tests/support/veyra_delay_shim
for b in nginx curl openssl ss; do
  command -v "$b" >/dev/null || { echo "hysteria_bench: $b is not installed"; exit 1; }
done
for e in "$client_engine" "$hy_server" "$vless_server"; do
  [ -x "$e" ] || { echo "hysteria_bench: build $e first"; exit 1; }
done
mb=${HYSTERIA_BENCH_MB:-1024}
grant=${HYSTERIA_BENCH_GRANT:-12500000}
mbps=$((grant * 8 / 1000000))
BENCH_NAME=hysteria_bench
. "$(dirname "$0")/../support/load.sh"
ulimit -n 65536 2>/dev/null || true
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench.test \
  -keyout "$work/v.key" -out "$work/v.crt" 2>/dev/null
uuid=00000000-0000-4000-8000-000000000071
truncate -s "${mb}M" "$work/blob"
small=${HYSTERIA_BENCH_SLOW_MB:-16}  # the loss-based TCP row: a few hundred KB/s
truncate -s "${small}M" "$work/small"

start() {  # NAME ARGS...: runs it, its pid in ${NAME}_pid, its output lines in ${NAME}_1/_2
  local name=$1; shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  pids+=($pid)
  for _ in $(seq 1 600); do [ -s "$work/$name.out" ] && break; sleep 0.05; done
  [ -s "$work/$name.out" ] ||
    echo "hysteria_bench: $name printed nothing in 30 s: $(head -c 300 "$work/$name.err")"
  printf -v "${name}_pid" %s "$pid"
  printf -v "${name}_1" %s "$(sed -n 1p "$work/$name.out")"
  printf -v "${name}_2" %s "$(sed -n 2p "$work/$name.out")"
}
stop_all() {
  for p in "${pids[@]}"; do pkill -P "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}
download() {  # LABEL CLIENT_PID SERVER_PID MIXED_ADDR URL [NETNS [MIB]]
  local c0 s0 t0 t1 c1 s1 run=() mb=${7:-$mb}
  [ -n "${6:-}" ] && run=(ip netns exec "$6")
  c0=$(cpu_ticks "$2"); s0=$(cpu_ticks "$3"); t0=$(date +%s.%N)
  "${run[@]}" curl -s -S -o /dev/null -x "http://$4" "$5" || echo "$1: download failed"
  t1=$(date +%s.%N); c1=$(cpu_ticks "$2"); s1=$(cpu_ticks "$3")
  awk -v l="$1" -v m="$mb" -v t0="$t0" -v t1="$t1" -v c="$((c1 - c0))" -v s="$((s1 - s0))" \
    -v hz="$hz" 'BEGIN { g = m / 1024; printf "%-22s %8.1f MB/s   client %6.2f CPU s/GiB   server %6.2f CPU s/GiB\n",
      l, m * 1048576 / 1e6 / (t1 - t0), c / hz / g, s / hz / g }'
}
hy_json() {  # SERVER PORT PORTS OBFS
  local extra=""
  [ -n "$3" ] && extra+=",\"ports\":\"$3\",\"hop-interval\":1"
  [ -n "$4" ] && extra+=",\"obfs\":\"$4\""
  echo "{\"name\":\"h\",\"type\":\"hysteria\",\"server\":\"$1\",\"port\":$2,\"auth-str\":\"bench\",\"up\":\"$mbps Mbps\",\"down\":\"$mbps Mbps\",\"skip-cert-verify\":true,\"recv-window-conn\":15728640,\"recv-window\":67108864$extra}"
}
# One run: the three Hysteria carriers and VLESS. RUN_SERVER/RUN_CLIENT prefix the commands
# (namespaces), IP is the servers' address, URL what curl fetches.
run_all() {  # TITLE IP URL
  local title=$1 ip=$2 url=$3 pv
  echo "== $title: $mb MiB from nginx, grant $grant B/s"
  for carrier in ${HYSTERIA_BENCH_CARRIERS:-plain xplus hopping}; do
    local ports=1 key=() list=""
    [ $carrier = hopping ] && ports=4
    [ $carrier = xplus ] && key=(sesame)
    start hs "${RUN_SERVER[@]}" "$hy_server" "$ip" "$ports" "$grant" "$grant" "${key[@]}"
    [ $carrier = hopping ] && list=$hs_2
    hc_1=""
    [ -n "$hs_1" ] &&
      start hc "${RUN_CLIENT[@]}" "$client_engine" "$(hy_json "$ip" "${hs_1##*:}" "$list" "${key[*]}")"
    [ -n "$hs_1" ] && [ -n "$hc_1" ] &&
      download "hysteria-$carrier" "$hc_pid" "$hs_pid" "$hc_1" "$url" "${CLIENT_NS:-}"
    stop_relays
  done
  [ "${HYSTERIA_BENCH_VLESS:-1}" = 0 ] && return
  pv=$(free_port)
  start sv "${RUN_SERVER[@]}" "$vless_server" vless "$pv" "$uuid" "$work/v.crt" "$work/v.key"
  vless_forward "$pv"
  start cv "${RUN_CLIENT[@]}" "$client_engine" "{\"name\":\"v\",\"type\":\"vless\",\"server\":\"$ip\",\"port\":$pv,\"uuid\":\"$uuid\",\"tls\":true,\"skip-cert-verify\":true}"
  download "vless+tls${VLESS_LABEL:-}" "$cv_pid" "$sv_pid" "$cv_1" "$url" "${CLIENT_NS:-}"
  stop_relays
}
stop_relays() {
  local keep=() p
  for p in "${pids[@]}"; do
    if [ "$p" = "${nginx_pid:-}" ] || [ "$p" = "${shim_pid:-}" ]; then keep+=($p); continue; fi
    pkill -P "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true
  done
  pids=("${keep[@]}")
}
nginx_conf() {  # LISTEN_ADDR
  mkdir -p "$work/nginx"
  cat > "$work/nginx.conf" <<CONF
daemon off; worker_processes 1; error_log $work/nginx/error.log; pid $work/nginx/pid;
events { worker_connections 1024; }
http { access_log off; sendfile on; client_body_temp_path $work/nginx; proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx; uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen $1; root $work; } }
CONF
}
chmod 755 "$work"; chmod 644 "$work/blob" "$work/small"

# Loopback.
np=$(free_port)
nginx_conf "127.0.0.1:$np"
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!; pids+=($nginx_pid)
wait_port "$np"
RUN_SERVER=() RUN_CLIENT=()
vless_forward() { wait_port "$1"; }
run_all loopback 127.0.0.1 "http://127.0.0.1:$np/blob"
stop_all
nginx_pid=""

# Two namespaces: A (clients, curl) and B (servers, nginx); B -> A delayed and lossy.
[ "${HYSTERIA_BENCH_LOSS:-1}" = 0 ] && exit 0
if [ "$(id -u)" != 0 ] || [ ! -x "$shim" ]; then
  echo "== namespaces skipped: needs root and $shim"; exit 0
fi
na=veyra-hb$$a nb=veyra-hb$$b da=vhb$$a db=vhb$$b tb=vhbt$$
cleanup_ns() { ip netns del "$na" 2>/dev/null || true; ip netns del "$nb" 2>/dev/null || true; }
trap 'stop_all; cleanup_ns; rm -rf "$work"' EXIT
cleanup_ns
ip netns add "$na"; ip netns add "$nb"
ip link add "$da" address 02:76:79:00:01:01 netns "$na" type veth peer name "$db" address 02:76:79:00:01:02 netns "$nb"
for s in a b; do
  n=veyra-hb$$$s d=vhb$$$s
  ip -n "$n" link set lo up
  ip -n "$n" link set "$d" up
  ip netns exec "$n" sysctl -q -w net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 \
    >/dev/null
done
ip -n "$na" addr add 10.99.1.1/24 dev "$da"
ip -n "$nb" addr add 10.99.1.2/24 dev "$db"
# The shim in B: what B sends to A waits 50 ms and loses 2%.
ip netns exec "$nb" "$shim" "$tb" "$db" 02:76:79:00:01:01 50 0.02 71 > "$work/shim.out" &
shim_pid=$!; pids+=($shim_pid)
for _ in $(seq 1 100); do grep -q ready "$work/shim.out" 2>/dev/null && break; sleep 0.05; done
ip netns exec "$nb" sysctl -q -w "net.ipv6.conf.$tb.disable_ipv6=1" >/dev/null || true
ip -n "$nb" link set "$tb" up mtu 1500
ip -n "$nb" route replace 10.99.1.1/32 dev "$tb" src 10.99.1.2
ip netns exec "$nb" sysctl -q -w "net.ipv4.conf.$tb.rp_filter=0" >/dev/null
np=$(free_port)
nginx_conf "127.0.0.1:$np"
ip netns exec "$nb" nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!; pids+=($nginx_pid)
RUN_SERVER=(ip netns exec "$nb") RUN_CLIENT=(ip netns exec "$na") CLIENT_NS=$na
# The VLESS server listens on B's loopback: A reaches it through a redirect.
vless_forward() {
  ip netns exec "$nb" sysctl -q -w net.ipv4.conf.all.route_localnet=1 >/dev/null
  ip netns exec "$nb" nft add table ip vb 2>/dev/null || true
  ip netns exec "$nb" nft add chain ip vb pre '{ type nat hook prerouting priority dstnat ; }' 2>/dev/null || true
  ip netns exec "$nb" nft add rule ip vb pre tcp dport "$1" dnat to "127.0.0.1:$1"
  for _ in $(seq 1 200); do
    ip netns exec "$nb" ss -ltn "sport = :$1" | grep -q LISTEN && return 0
    sleep 0.05
  done
}
VLESS_LABEL=" (tcp $(ip netns exec "$nb" sysctl -n net.ipv4.tcp_congestion_control))"
run_all "namespaces, 2% loss 50 ms" 10.99.1.2 "http://127.0.0.1:$np/blob"
[ "${HYSTERIA_BENCH_VLESS:-1}" = 0 ] && exit 0
# VLESS once more with a loss-based TCP controller: CUBIC, or Reno where the host allows
# namespaces only Reno and BBR.
cc=cubic
for n in "$na" "$nb"; do
  ip netns exec "$n" sysctl -q -w net.ipv4.tcp_congestion_control=$cc 2>/dev/null || cc=reno
done
for n in "$na" "$nb"; do ip netns exec "$n" sysctl -q -w net.ipv4.tcp_congestion_control=$cc; done
VLESS_LABEL=" (tcp $cc)"
pv=$(free_port)
start sv "${RUN_SERVER[@]}" "$vless_server" vless "$pv" "$uuid" "$work/v.crt" "$work/v.key"
vless_forward "$pv"
start cv "${RUN_CLIENT[@]}" "$client_engine" "{\"name\":\"v\",\"type\":\"vless\",\"server\":\"10.99.1.2\",\"port\":$pv,\"uuid\":\"$uuid\",\"tls\":true,\"skip-cert-verify\":true}"
download "vless+tls$VLESS_LABEL" "$cv_pid" "$sv_pid" "$cv_1" "http://127.0.0.1:$np/small" "$na" "$small"
stop_relays
kill "$shim_pid" 2>/dev/null || true
wait "$shim_pid" 2>/dev/null || true
echo "shim: $(tail -n1 "$work/shim.out")"
