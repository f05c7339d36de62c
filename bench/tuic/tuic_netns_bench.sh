#!/usr/bin/env bash
# TUIC v5 against VLESS over TLS/TCP on a lossy, slow path: two network namespaces on a veth
# pair, 20 ms and 2% loss each way from the TUN delay/loss shim (tests/support/delay_shim.cpp;
# the kernel has no netem). A holds the clients and curl, B the servers and nginx. For each
# TUIC controller (both ends) and for VLESS, one download of TUIC_NETNS_MB MiB (default 64):
# MB/s and the CPU seconds per GiB of the client and of the server. Needs root.
#   bench/tuic/tuic_netns_bench.sh [BUILD_DIR]
# TUIC_NETNS_CC lists the controllers (default "bbr cubic new_reno"), TUIC_NETNS_STREAMS the
# stream counts (default "1 16": one download, then the file as 16 ranges side by side). VLESS
# runs on the host's TCP congestion control.
set -euo pipefail
build=$(realpath "${1:-build/release}")
client_engine=$build/bench/outbound/veyra_bench_outbound_engine
tuic_server=$build/bench/tuic/veyra_bench_tuic_server_engine
vless_server=$build/bench/servers/veyra_bench_servers_engine
shim=$build/tests/support/veyra_delay_shim
[ "$(id -u)" -eq 0 ] || { echo "tuic_netns_bench: needs root (namespaces)"; exit 1; }
for b in nginx curl openssl ip; do
  command -v "$b" >/dev/null || { echo "tuic_netns_bench: $b is not installed"; exit 1; }
done
for e in "$client_engine" "$tuic_server" "$vless_server" "$shim"; do
  [ -x "$e" ] || { echo "tuic_netns_bench: build $e first"; exit 1; }
done
mb=${TUIC_NETNS_MB:-64}
BENCH_NAME=tuic_netns_bench
. "$(dirname "$0")/../support/load.sh"
A=vtb$$a B=vtb$$b IA=10.98.0.1 IB=10.98.0.2
shims=()
teardown() { ip netns del "$A" 2>/dev/null || true; ip netns del "$B" 2>/dev/null || true; cleanup; }
trap teardown EXIT
ip netns add "$A"; ip netns add "$B"
ip link add vtb$$a0 address 02:76:79:00:01:01 netns "$A" type veth peer name vtb$$b0 \
  address 02:76:79:00:01:02 netns "$B"
for s in a b; do
  n=vtb$$$s; ip=$([ $s = a ] && echo $IA || echo $IB)
  ip -n "$n" link set lo up
  ip -n "$n" addr add "$ip/24" dev "$n"0
  ip -n "$n" link set "$n"0 up
  ip netns exec "$n" sh -c 'echo 0 > /proc/sys/net/ipv4/conf/all/rp_filter; echo 0 > /proc/sys/net/ipv4/conf/default/rp_filter'
done
shape() {  # NS DEV PEER_MAC PEER_IP OWN_IP SEED: the way out of NS through the shim
  ip netns exec "$1" "$shim" "$1t" "$2" "$3" 20 0.02 "$6" > "$work/$1.shim" &
  pids+=($!)
  shims+=($!)
  for _ in $(seq 1 100); do grep -q ready "$work/$1.shim" 2>/dev/null && break; sleep 0.05; done
  ip netns exec "$1" sh -c "echo 1 > /proc/sys/net/ipv6/conf/$1t/disable_ipv6; echo 0 > /proc/sys/net/ipv4/conf/$1t/rp_filter"
  ip -n "$1" link set "$1t" up mtu 1500
  ip -n "$1" route replace "$4/32" dev "$1t" src "$5"
}
shape "$A" vtb$$a0 02:76:79:00:01:02 $IB $IA 1
shape "$B" vtb$$b0 02:76:79:00:01:01 $IA $IB 2

# nginx in B on its loopback, serving a sparse file of $mb MiB.
np=18080
mkdir -p "$work/www" "$work/nginx"
truncate -s "${mb}M" "$work/www/f"
chmod 755 "$work" "$work/www"; chmod 644 "$work/www/f"
cat > "$work/nginx.conf" <<CONF
daemon off; worker_processes 1; error_log $work/nginx/error.log; pid $work/nginx/pid;
events { worker_connections 1024; }
http { access_log off; sendfile on; client_body_temp_path $work/nginx; proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx; uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$np; root $work/www; } }
CONF
ip netns exec "$B" nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench.test \
  -keyout "$work/v.key" -out "$work/v.crt" 2>/dev/null
uuid=00000000-0000-4000-8000-000000000070

start() {  # NAME NS BINARY ARGS...: its pid in ${NAME}_pid and first line in ${NAME}_addr
  local name=$1 ns=$2; shift 2
  ip netns exec "$ns" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  pids+=($pid)
  for _ in $(seq 1 200); do [ -s "$work/$name.out" ] && break; sleep 0.05; done
  printf -v "${name}_pid" %s "$pid"
  printf -v "${name}_addr" %s "$(head -n1 "$work/$name.out")"
}
download() {  # LABEL CLIENT_PID SERVER_PID MIXED_ADDR
  local c0 s0 t0 t1 c1 s1 got
  c0=$(cpu_ticks "$2"); s0=$(cpu_ticks "$3"); t0=$(date +%s.%N)
  got=$(ip netns exec "$A" curl -s -S -o /dev/null -w '%{size_download}' --max-time 600 \
    -x "http://$4" "http://127.0.0.1:$np/f" || true)
  t1=$(date +%s.%N); c1=$(cpu_ticks "$2"); s1=$(cpu_ticks "$3")
  awk -v l="$1" -v b="$got" -v m="$mb" -v t0="$t0" -v t1="$t1" -v c="$((c1 - c0))" -v s="$((s1 - s0))" \
    -v hz="$hz" 'BEGIN { g = b / 1073741824; if (b + 0 < m * 1048576) l = l " (cut at " b " B)";
      printf "%-22s %8.2f MB/s   client %6.2f CPU s/GiB   server %6.2f CPU s/GiB\n",
      l, b / 1e6 / (t1 - t0), c / hz / g, s / hz / g }'
}
download_n() {  # LABEL CLIENT_PID SERVER_PID MIXED_ADDR N: the file as N ranges side by side
  local c0 s0 t0 t1 c1 s1 i got=0 part=$((mb * 1048576 / $5)) outs=() curls=()
  c0=$(cpu_ticks "$2"); s0=$(cpu_ticks "$3"); t0=$(date +%s.%N)
  for i in $(seq 0 $(($5 - 1))); do
    ip netns exec "$A" curl -s -S -o /dev/null -w '%{size_download}' --max-time 600 \
      -r "$((i * part))-$(((i + 1) * part - 1))" -x "http://$4" "http://127.0.0.1:$np/f" \
      > "$work/part$i" 2>/dev/null &
    curls+=($!)
  done
  wait "${curls[@]}" || true
  t1=$(date +%s.%N); c1=$(cpu_ticks "$2"); s1=$(cpu_ticks "$3")
  for i in $(seq 0 $(($5 - 1))); do got=$((got + $(cat "$work/part$i" 2>/dev/null || echo 0))); done
  awk -v l="$1" -v b="$got" -v m="$mb" -v t0="$t0" -v t1="$t1" -v c="$((c1 - c0))" -v s="$((s1 - s0))" \
    -v hz="$hz" 'BEGIN { g = b / 1073741824; if (b + 0 < m * 1048576) l = l " (cut at " b " B)";
      printf "%-22s %8.2f MB/s   client %6.2f CPU s/GiB   server %6.2f CPU s/GiB\n",
      l, b / 1e6 / (t1 - t0), c / hz / g, s / hz / g }'
}
streams=${TUIC_NETNS_STREAMS:-1 16}
echo "== $mb MiB from nginx, 20 ms and 2% loss each way, on $streams stream(s)"
port=19000
for cc in ${TUIC_NETNS_CC:-bbr cubic new_reno}; do
  port=$((port + 1))
  start st "$B" "$tuic_server" "$IB:$port" bench-token "$uuid" bench-pw "$cc"
  start ct "$A" "$client_engine" "{\"name\":\"t\",\"type\":\"tuic\",\"server\":\"$IB\",\"port\":$port,\"uuid\":\"$uuid\",\"password\":\"bench-pw\",\"skip-cert-verify\":true,\"congestion-controller\":\"$cc\"}"
  for n in $streams; do
    if [ "$n" = 1 ]; then download "tuic-v5 $cc" "$ct_pid" "$st_pid" "$ct_addr"
    else download_n "tuic-v5 $cc x$n" "$ct_pid" "$st_pid" "$ct_addr" "$n"; fi
  done
  kill "$ct_pid" "$st_pid"; wait "$ct_pid" "$st_pid" 2>/dev/null || true
done
start sv "$B" "$vless_server" vless "$IB:19100" "$uuid" "$work/v.crt" "$work/v.key"
start cv "$A" "$client_engine" "{\"name\":\"v\",\"type\":\"vless\",\"server\":\"$IB\",\"port\":19100,\"uuid\":\"$uuid\",\"tls\":true,\"skip-cert-verify\":true}"
for n in $streams; do
  if [ "$n" = 1 ]; then download "vless+tls" "$cv_pid" "$sv_pid" "$cv_addr"
  else download_n "vless+tls x$n" "$cv_pid" "$sv_pid" "$cv_addr" "$n"; fi
done
kill "${shims[@]}"; wait "${shims[@]}" 2>/dev/null || true
echo "shim A->B: $(tail -n1 "$work/$A.shim")"
echo "shim B->A: $(tail -n1 "$work/$B.shim")"
