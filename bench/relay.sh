#!/usr/bin/env bash
# Runs the relay benchmark side by side with haproxy (TCP mode, splicing on) on 127.0.0.1.
set -euo pipefail
dir=${1:-build/release}
bin="$dir/bench/relay/veyra_bench_relay"
[ -x "$bin" ] || { echo "relay.sh: $bin not built"; exit 0; }
command -v haproxy >/dev/null || { echo "relay.sh: haproxy missing, running without it"; exec "$bin"; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
stream_front=$(free_port); sink=$(free_port); echo_front=$(free_port); echo_back=$(free_port)
work=$(mktemp -d)
cat >"$work/haproxy.cfg" <<CFG
global
  maxconn 4096
defaults
  mode tcp
  option splice-auto
  timeout connect 5s
  timeout client 60s
  timeout server 60s
listen stream
  bind 127.0.0.1:$stream_front
  server sink 127.0.0.1:$sink
listen echo
  bind 127.0.0.1:$echo_front
  server echo 127.0.0.1:$echo_back
CFG
haproxy -f "$work/haproxy.cfg" -db >"$work/haproxy.log" 2>&1 &
hp=$!
trap 'kill $hp 2>/dev/null; wait $hp 2>/dev/null; rm -rf "$work"' EXIT
# Wait until haproxy listens.
for _ in $(seq 50); do
  python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$stream_front),0.1)" 2>/dev/null && break
  kill -0 $hp 2>/dev/null || { echo "relay.sh: haproxy did not start:"; cat "$work/haproxy.log"; exit 1; }
  sleep 0.1
done
VEYRA_HAPROXY_STREAM=127.0.0.1:$stream_front VEYRA_SINK_PORT=$sink \
VEYRA_HAPROXY_ECHO=127.0.0.1:$echo_front VEYRA_ECHO_PORT=$echo_back \
  "$bin" --benchmark_counters_tabular=true
