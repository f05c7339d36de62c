#!/usr/bin/env bash
# 1 GiB over one HTTP/3 stream on 127.0.0.1, each side its own process, run one after the
# other: gtlsserver -> gtlsclient (ngtcp2 over GnuTLS, --cc=reno, 1280-byte UDP payloads, no
# PMTU discovery, no dumps), the engine pair (NewReno, 1280-byte payloads), and both cross
# pairs. MB/s of the download and CPU seconds per GiB of the client and of the server.
# Then handshakes: HANDSHAKES (200) connections one after the other, each a full handshake, a
# GET of one byte and the close, per pairing: handshakes/s and CPU ms per handshake of each
# side. gtlsclient runs once per connection (its process start counts), the engine client
# makes all of them in one process.
#   bench/quic/quic_bench.sh [BUILD_DIR] [BYTES]   (PAIRS="engine engine" runs one pairing;
#   BYTES 0 skips the download, HANDSHAKES=0 the handshakes)
set -euo pipefail
build=${1:-build/release}
bytes=${2:-1073741824}
peer=$build/bench/quic/veyra_quic_bench_peer
[ -x "$peer" ] || { echo "quic_bench: build $peer first"; exit 1; }
for b in gtlsserver gtlsclient openssl; do
  command -v "$b" >/dev/null || { echo "quic_bench: $b is not installed"; exit 1; }
done
work=$(mktemp -d)
srv=
cleanup() {
  [ -n "$srv" ] && kill "$srv" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
hz=$(getconf CLK_TCK)
free_port() { /usr/bin/python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
cpu() { awk -v hz="$hz" '{ sub(/^.*\) /, ""); split($0, f, " "); print (f[12] + f[13]) / hz }' "/proc/$1/stat"; }
wait_udp() {
  local hex; hex=$(printf '%04X' "$1")
  for _ in $(seq 1 200); do grep -q ":$hex " /proc/net/udp && return 0; sleep 0.05; done
  echo "quic_bench: nothing is bound to UDP $1"; exit 1
}
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/k.pem" -out "$work/c.pem" >/dev/null 2>&1
mkdir -p "$work/www"
truncate -s "$bytes" "$work/www/$bytes"
ngopts=(-q --cc=reno --max-udp-payload-size=1280 --no-pmtud)

start_server() {  # engine|ngtcp2 PORT
  if [ "$1" = engine ]; then
    "$peer" server "$2" "$work/c.pem" "$work/k.pem" >"$work/server.log" 2>&1 &
  else
    gtlsserver "${ngopts[@]}" -d "$work/www" 127.0.0.1 "$2" "$work/k.pem" "$work/c.pem" \
      >"$work/server.log" 2>&1 &
  fi
  srv=$!
  wait_udp "$2"
}

run_client() {  # engine|ngtcp2 PORT; prints "seconds client_cpu"
  local t0 t1 c0 c1
  TIMEFORMAT='%U %S'
  t0=$(date +%s.%N)
  if [ "$1" = engine ]; then
    { time "$peer" client "$2" "$bytes" >"$work/client.out" 2>"$work/client.log"; } 2>"$work/time"
  else
    { time gtlsclient "${ngopts[@]}" --exit-on-all-streams-close 127.0.0.1 "$2" \
        "https://localhost:$2/$bytes" >"$work/client.out" 2>"$work/client.log"; } 2>"$work/time"
  fi
  t1=$(date +%s.%N)
  echo "$(echo "$t1 - $t0" | bc -l) $(awk '{ print $1 + $2 }' "$work/time")"
}

printf '%-26s %10s %14s %14s\n' "server -> client" "MB/s" "server CPU s/GiB" "client CPU s/GiB"
pairs=("ngtcp2 ngtcp2" "engine engine" "ngtcp2 engine" "engine ngtcp2")
[ -n "${PAIRS:-}" ] && pairs=("$PAIRS")
[ "$bytes" -gt 0 ] && for pair in "${pairs[@]}"; do
  set -- $pair
  port=$(free_port)
  start_server "$1" "$port"
  c0=$(cpu "$srv")
  read -r secs ccpu < <(run_client "$2" "$port")
  c1=$(cpu "$srv")
  kill "$srv"; wait "$srv" 2>/dev/null || true; srv=
  if [ "$2" = engine ] && ! grep -q "^$bytes " "$work/client.out"; then
    echo "quic_bench: $1 -> $2 failed: $(cat "$work/client.log")"; continue
  fi
  gib=$(echo "$bytes / 1073741824" | bc -l)
  printf '%-26s %10.1f %14.2f %14.2f\n' "$1 -> $2" "$(echo "$bytes / $secs / 1000000" | bc -l)" \
    "$(echo "($c1 - $c0) / $gib" | bc -l)" "$(echo "$ccpu / $gib" | bc -l)"
done

n=${HANDSHAKES:-200}
[ "$n" -gt 0 ] || exit 0
truncate -s 1 "$work/www/1"
echo
printf '%-26s %12s %16s %16s\n' "server <- client" "handshakes/s" "server CPU ms/hs" "client CPU ms/hs"
for pair in "${pairs[@]}"; do
  set -- $pair
  port=$(free_port)
  start_server "$1" "$port"
  c0=$(cpu "$srv")
  TIMEFORMAT='%U %S'
  t0=$(date +%s.%N)
  ok=1
  if [ "$2" = engine ]; then
    { time "$peer" client "$port" 1 "$n" >"$work/client.out" 2>"$work/client.log"; } 2>"$work/time" || ok=0
  else
    { time (for _ in $(seq 1 "$n"); do
        gtlsclient "${ngopts[@]}" --exit-on-all-streams-close 127.0.0.1 "$port" \
          "https://localhost:$port/1" >/dev/null 2>"$work/client.log" || exit 1
      done); } 2>"$work/time" || ok=0
  fi
  t1=$(date +%s.%N)
  c1=$(cpu "$srv")
  kill "$srv"; wait "$srv" 2>/dev/null || true; srv=
  [ "$ok" = 1 ] || { echo "quic_bench: $1 <- $2 handshakes failed: $(cat "$work/client.log")"; continue; }
  printf '%-26s %12.1f %16.2f %16.2f\n' "$1 <- $2" "$(echo "$n / ($t1 - $t0)" | bc -l)" \
    "$(echo "($c1 - $c0) * 1000 / $n" | bc -l)" \
    "$(echo "$(awk '{ print $1 + $2 }' "$work/time") * 1000 / $n" | bc -l)"
done
