#!/usr/bin/env bash
# Instructions per query of the DoQ or DoH3 bench front, counted by callgrind (repeatable on a
# loaded machine, unlike rates): dnsperf (UDP, -c 8 -T 4, paced) -> veyra_bench_quic_front
# under callgrind -> the in-test server (own process, native) -> unbound. Counting starts after
# a warm-up (handshake, first allocations) and covers <rounds> x 200 queries.
# Usage: quic_front_callgrind.sh <build dir> <doq|h3> [rounds] [queries/s] [callgrind out file]
set -euo pipefail
build=${1:-build/release}
kind=${2:-h3}
rounds=${3:-20}
qps=${4:-300}
out=${5:-}
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT
. "$(dirname "$0")/doh_unbound.sh"

ub=$(port); ubh=$(port); fp=$(port)
write_unbound_conf
/usr/sbin/unbound -d -c "$dir/unbound.conf" &
b=$build/bench/dns
"$b/veyra_bench_quic_server" "$kind" $ub "$dir/srv.pem" >"$dir/srv.port" 2>"$dir/srv.log" &
for _ in $(seq 1 100); do [ -s "$dir/srv.port" ] && break; sleep 0.1; done
target="quic://127.0.0.1:$(cat "$dir/srv.port")"
[ "$kind" = h3 ] && target="https://127.0.0.1:$(cat "$dir/srv.port")/dns-query"
valgrind --tool=callgrind --callgrind-out-file="$dir/cg.out" \
  "$b/veyra_bench_quic_front" $fp "$target" "$dir/srv.pem" 2>"$dir/front.log" & vpid=$!
perf() { dnsperf -s 127.0.0.1 -p $fp -d "$names" -c 8 -T 4 -t 10 "$@" 2>/dev/null | tr -d '\r'; }
for _ in $(seq 1 600); do
  perf -n 1 -Q 50 | grep -q 'Queries completed: *[1-9]' && break
  sleep 0.5
done
perf -n 2 -Q "$qps" >/dev/null  # warm-up
callgrind_control -z $vpid >/dev/null
res=$(perf -n "$rounds" -Q "$qps")
callgrind_control -d $vpid >/dev/null
sleep 1
q=$(echo "$res" | awk '/Queries completed/ {print $3}')
lost=$(echo "$res" | awk '/Queries lost/ {print $3}')
f=$(ls -t "$dir"/cg.out* | head -1)
ir=$(callgrind_annotate "$f" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1; exit}')
echo "$kind: $q queries (lost $lost), $ir instructions, $((ir / q)) per query"
[ -n "$out" ] && cp "$f" "$out"
true
