#!/usr/bin/env bash
# DNS over QUIC and DNS over HTTPS/3 side by side, each driven by dnsperf (UDP, -c 8 -T 4) on
# loopback for a bounded time: the engine's DoQ upstream behind a UDP front -> the in-test DoQ
# server (own process) -> unbound; the engine's DoH upstream restricted to HTTP/3 -> the in-test
# HTTP/3 server -> unbound; the engine's DoH upstream over h2 -> unbound's DoH port; and dnsperf
# -> dnsdist with outgoing DoH -> unbound's DoH port (the anchor). Prints queries/s, lost
# queries, average and p99 latency, and CPU seconds per 100k queries of every process involved.
# With a second build directory (older binaries) its three engine rows run too, each beside the
# same row of the first build, against the same unbound and dnsdist.
# dnsdist 1.7 knows subjectName, not subjectAddr: without a name its DoH requests carry an empty
# :authority, which unbound's HTTP/2 server resets, and dnsdist then never answers the query.
# Usage: quic_bench.sh <build dir> [seconds] [base build dir]
set -euo pipefail
build=${1:-build/release}
secs=${2:-8}
base=${3:-}
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT
. "$(dirname "$0")/doh_unbound.sh"

ub=$(port); ubh=$(port); dd=$(port); dd8=$(port)
write_unbound_conf
cat > "$dir/dnsdist.conf" <<CONF
setLocal('127.0.0.1:$dd')
newServer({address='127.0.0.1:$ubh', tls='openssl', subjectName='127.0.0.1', dohPath='/dns-query', validateCertificates=false}):setUp()
CONF
# The same with eight outgoing DoH workers instead of the one by default: its rate grows with
# them (1.75k, 2.8k, 3.4k queries/s with 1, 4, 8 at load 21 here).
{ echo "setOutgoingDoHWorkerThreads(8)"; sed "s/:$dd'/:$dd8'/" "$dir/dnsdist.conf"; } \
  > "$dir/dnsdist8.conf"
/usr/sbin/unbound -d -c "$dir/unbound.conf" & ubpid=$!
/usr/bin/dnsdist --supervised --disable-syslog -C "$dir/dnsdist.conf" >"$dir/dnsdist.log" 2>&1 & ddpid=$!
/usr/bin/dnsdist --supervised --disable-syslog -C "$dir/dnsdist8.conf" >"$dir/dnsdist8.log" 2>&1 &
dd8pid=$!
declare -A pid ports  # by "<build tag>.<process>"
start() {  # tag build dir: the two in-test servers and the three fronts of one build
  local tag=$1 b=$2/bench/dns k
  for k in doq h3; do
    "$b/veyra_bench_quic_server" $k $ub "$dir/$tag.$k.pem" >"$dir/$tag.$k.port" 2>"$dir/$tag.$k.log" &
    pid[$tag.$k]=$!
  done
  for k in doq h3; do
    for _ in $(seq 1 100); do [ -s "$dir/$tag.$k.port" ] && break; sleep 0.1; done
  done
  ports[$tag.fq]=$(port); ports[$tag.f3]=$(port); ports[$tag.f2]=$(port)
  "$b/veyra_bench_quic_front" ${ports[$tag.fq]} "quic://127.0.0.1:$(cat "$dir/$tag.doq.port")" \
    "$dir/$tag.doq.pem" 2>"$dir/$tag.fq.log" & pid[$tag.fq]=$!
  "$b/veyra_bench_quic_front" ${ports[$tag.f3]} \
    "https://127.0.0.1:$(cat "$dir/$tag.h3.port")/dns-query" "$dir/$tag.h3.pem" \
    2>"$dir/$tag.f3.log" & pid[$tag.f3]=$!
  "$b/veyra_bench_doh_front" ${ports[$tag.f2]} "https://127.0.0.1:$ubh/dns-query" \
    2>"$dir/$tag.f2.log" & pid[$tag.f2]=$!
  for k in fq f3 f2; do ready ${ports[$tag.$k]}; done
}
ready() {
  for _ in $(seq 1 100); do
    dnsperf -s 127.0.0.1 -p $1 -d "$names" -n 1 -t 1 2>/dev/null | grep -q 'Queries completed: *[1-9]' && break
    sleep 0.1
  done
}
ready $ub
start new "$build"
[ -n "$base" ] && start old "$base"

ticks=$(getconf CLK_TCK)
run() {  # label port pids...
  local label=$1 p=$2
  shift 2
  local pids=("$@") before=() out
  for pid in "${pids[@]}"; do before+=("$(cpu "$pid")"); done
  out=$(dnsperf -s 127.0.0.1 -p "$p" -d "$names" -l "$secs" -c 8 -T 4 -v 2>/dev/null | tr -d '\r' || true)
  [ -n "${QUIC_BENCH_VERBOSE:-}" ] && echo "$out" | grep -E "Response codes" >&2
  local qps lost avg p99 q
  qps=$(echo "$out" | awk '/Queries per second/ {print $4}')
  lost=$(echo "$out" | awk '/Queries lost/ {print $3}')
  q=$(echo "$out" | awk '/Queries completed/ {print $3}')
  avg=$(echo "$out" | awk '/Average Latency/ {print $4*1000 " ms"; exit}')
  p99=$(echo "$out" | awk '$1 ~ /^>/ && $NF ~ /^[0-9.]+$/ {print $NF}' | sort -n |
        awk '{a[NR]=$1} END {if (NR) print a[int(NR*0.99)]*1000 " ms"; else print "n/a"}')
  local cpus="" i=0
  for pid in "${pids[@]}"; do
    local after; after=$(cpu "$pid" 2>/dev/null || echo "${before[i]}")
    cpus+=" $(ps -o comm= -p "$pid" || echo gone): $(awk -v c=$((after - before[i])) -v t="$ticks" -v q="${q:-1}" 'BEGIN{printf "%.2f", c/t/(q>0?q:1)*100000}') s/100k;"
    i=$((i + 1))
  done
  echo "$label: ${qps:-0} q/s, lost ${lost:-?}, avg ${avg:-?}, p99 $p99;$cpus"
}
tags=new; [ -n "$base" ] && tags="old new"
for t in $tags; do
  run "[$t] veyra DoQ upstream -> in-test DoQ server -> unbound" ${ports[$t.fq]} \
    ${pid[$t.fq]} ${pid[$t.doq]} $ubpid
done
for t in $tags; do
  run "[$t] veyra DoH upstream (h3) -> in-test HTTP/3 server -> unbound" ${ports[$t.f3]} \
    ${pid[$t.f3]} ${pid[$t.h3]} $ubpid
done
for t in $tags; do
  run "[$t] veyra DoH upstream (h2) -> unbound DoH" ${ports[$t.f2]} ${pid[$t.f2]} $ubpid
done
for d in "$dd $ddpid dnsdist" "$dd8 $dd8pid dnsdist8"; do
  set -- $d
  if kill -0 $2 2>/dev/null; then
    run "dnsperf -> $3 (outgoing DoH) -> unbound DoH" $1 $2 $ubpid
  else
    echo "$3 did not start:"; cat "$dir/$3.log"
  fi
done
