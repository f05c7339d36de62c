#!/usr/bin/env bash
# 1 GiB from nginx through client/server pairs, side by side per cipher, fetched by curl
# --socks5-hostname, each side its own process: ss-local -> ss-server, the engine's "ss"
# outbound (mixed port) -> ss-server, ss-local -> the engine's Shadowsocks server, and the
# engine's outbound -> the engine's server. Reports MB/s, CPU seconds per GiB of the client and
# of the server process, and, in the first round, the RSS the server adds per held connection
# (1,000 held through ss-local to nginx). ROUNDS (1) repeats the rows; BASE, a second build
# folder (older binaries), adds its client -> ss-server, ss-local -> its server and its own pair
# to each round; CIPHERS limits the ciphers (all three by default).
#   [ROUNDS=n] [BASE=DIR] [CIPHERS="..."] bench/shadowsocks/ss_server_bench.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build/release}
server_engine=$build/bench/shadowsocks/veyra_bench_ss_server_engine
client_engine=$build/bench/outbound/veyra_bench_outbound_engine
base=${BASE:-}
base_server=$base/bench/shadowsocks/veyra_bench_ss_server_engine
base_client=$base/bench/outbound/veyra_bench_outbound_engine
for b in ss-server ss-local nginx curl; do
  command -v "$b" >/dev/null || { echo "ss_server_bench: $b is not installed"; exit 1; }
done
for e in "$server_engine" "$client_engine" ${base:+"$base_server" "$base_client"}; do
  [ -x "$e" ] || { echo "ss_server_bench: build $e first"; exit 1; }
done

BENCH_NAME=ss_server_bench
source "$(dirname "$0")/../support/load.sh"
start_nginx_1g
# Read once so the file's pages are cached before any pair runs.
cat "$work/www/1g" > /dev/null

# Each runs in a command substitution: the caller adds the pid in $work/<port>.pid to pids.
engine_server() {  # $1 binary, $2 cipher; prints the port
  local p
  p=$(free_port)
  "$1" "$p" "$2" bench-pw >/dev/null 2>>"$work/server.log" &
  echo $! > "$work/$p.pid"
  echo "$p"
}
ss_local() {  # $1 server port, $2 cipher; prints the SOCKS port
  local p
  p=$(free_port)
  ss-local -s 127.0.0.1 -p "$1" -b 127.0.0.1 -l "$p" -k bench-pw -m "$2" >/dev/null 2>&1 &
  echo $! > "$work/$p.pid"
  echo "$p"
}
engine_client() {  # $1 binary, $2 server port, $3 cipher; prints the mixed port
  outbound_engine "$1" "{\"name\":\"ss\",\"type\":\"ss\",\"server\":\"127.0.0.1\",\"port\":$2,\"cipher\":\"$3\",\"password\":\"bench-pw\"}"
}

printf '%-24s %-20s %9s %12s %12s %12s\n' cipher pair MB/s client_cpu_s/GiB server_cpu_s/GiB srv_RSS_KiB/conn
for cipher in ${CIPHERS:-aes-128-gcm aes-256-gcm chacha20-ietf-poly1305}; do
  rm -f "$work"/*.pid
  sp=$(free_port)
  ss-server -s 127.0.0.1 -p "$sp" -k bench-pw -m "$cipher" >/dev/null 2>&1 &
  echo $! > "$work/$sp.pid"
  es=$(engine_server "$server_engine" "$cipher")
  [ -n "$base" ] && bs=$(engine_server "$base_server" "$cipher")
  l1=$(ss_local "$sp" "$cipher")
  l2=$(ss_local "$es" "$cipher")
  c1=$(engine_client "$client_engine" "$sp" "$cipher")
  c2=$(engine_client "$client_engine" "$es" "$cipher")
  if [ -n "$base" ]; then
    l3=$(ss_local "$bs" "$cipher")
    c3=$(engine_client "$base_client" "$sp" "$cipher")
    c4=$(engine_client "$base_client" "$bs" "$cipher")
  fi
  started=()
  for f in "$work"/*.pid; do started+=($(cat "$f")); done
  pids+=("${started[@]}")
  for p in "$sp" "$es" ${base:+"$bs"} "$l1" "$l2" ${base:+"$l3"}; do wait_port "$p"; done
  run() {  # $1 label, $2 SOCKS port, $3 server port, $4 round
    local cl sv c0 s0 c1 s1 speed per=-
    cl=$(pid_of "$2"); sv=$(pid_of "$3")
    c0=$(cpu_ticks "$cl"); s0=$(cpu_ticks "$sv")
    speed=$(curl -sf --socks5-hostname "127.0.0.1:$2" "http://127.0.0.1:$np/1g" -o /dev/null -w '%{speed_download}')
    c1=$(cpu_ticks "$cl"); s1=$(cpu_ticks "$sv")
    [ "$4" = 1 ] && [ "${1%%/*}" = ss-local ] && per=$(hold "$2" "$sv")
    awk -v c="$cipher" -v s="$1" -v sp="$speed" -v cc=$((c1 - c0)) -v sc=$((s1 - s0)) \
        -v hz="$hz" -v r="$per" \
        'BEGIN { printf "%-24s %-20s %9.1f %12.2f %12.2f %12s\n", c, s, sp / 1e6, cc / hz, sc / hz, r }'
  }
  for round in $(seq 1 "${ROUNDS:-1}"); do
    run ss-local/ss-server "$l1" "$sp" "$round"
    run engine/ss-server "$c1" "$sp" "$round"
    [ -n "$base" ] && run base/ss-server "$c3" "$sp" "$round"
    run ss-local/engine "$l2" "$es" "$round"
    [ -n "$base" ] && run ss-local/base "$l3" "$bs" "$round"
    run engine/engine "$c2" "$es" "$round"
    [ -n "$base" ] && run base/base "$c4" "$bs" "$round"
  done
  kill "${started[@]}" 2>/dev/null || true
done
for f in engine.log server.log; do
  [ -s "$work/$f" ] && { echo "$f:"; sort "$work/$f" | uniq -c | head -5; }
done
true
