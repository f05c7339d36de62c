#!/usr/bin/env bash
# DNS over QUIC and DNS over HTTPS/3 side by side, each driven by dnsperf (UDP, -c 8 -T 4) on
# loopback for a bounded time: the engine's DoQ upstream behind a UDP front -> the in-test DoQ
# server (own process) -> unbound; the engine's DoH upstream restricted to HTTP/3 -> the in-test
# HTTP/3 server -> unbound; the engine's DoH upstream over h2 -> unbound's DoH port; and dnsperf
# -> dnsdist with outgoing DoH -> unbound's DoH port (the anchor). Prints queries/s, lost
# queries, average and p99 latency, and CPU seconds per 100k queries of every process involved.
# Usage: quic_bench.sh <build dir> [seconds]
set -euo pipefail
build=${1:-build/release}
secs=${2:-8}
front=$build/bench/dns/veyra_bench_quic_front
h2front=$build/bench/dns/veyra_bench_doh_front
server=$build/bench/dns/veyra_bench_quic_server
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT
. "$(dirname "$0")/doh_unbound.sh"

ub=$(port); ubh=$(port); dd=$(port); fq=$(port); f3=$(port); f2=$(port)
write_unbound_conf
cat > "$dir/dnsdist.conf" <<CONF
setLocal('127.0.0.1:$dd')
newServer({address='127.0.0.1:$ubh', tls='openssl', subjectAddr='127.0.0.1', dohPath='/dns-query', validateCertificates=false}):setUp()
CONF
/usr/sbin/unbound -d -c "$dir/unbound.conf" & ubpid=$!
/usr/bin/dnsdist --supervised --disable-syslog -C "$dir/dnsdist.conf" >"$dir/dnsdist.log" 2>&1 & ddpid=$!
"$server" doq $ub "$dir/doq.pem" >"$dir/doq.port" 2>"$dir/doq.log" & sqpid=$!
"$server" h3 $ub "$dir/h3.pem" >"$dir/h3.port" 2>"$dir/h3.log" & s3pid=$!
for f in doq h3; do
  for _ in $(seq 1 100); do [ -s "$dir/$f.port" ] && break; sleep 0.1; done
done
"$front" $fq "quic://127.0.0.1:$(cat "$dir/doq.port")" "$dir/doq.pem" 2>"$dir/fq.log" & fqpid=$!
"$front" $f3 "https://127.0.0.1:$(cat "$dir/h3.port")/dns-query" "$dir/h3.pem" 2>"$dir/f3.log" & f3pid=$!
"$h2front" $f2 "https://127.0.0.1:$ubh/dns-query" 2>"$dir/f2.log" & f2pid=$!
for p in $ub $fq $f3 $f2; do
  for _ in $(seq 1 100); do
    dnsperf -s 127.0.0.1 -p $p -d "$names" -n 1 -t 1 2>/dev/null | grep -q 'Queries completed: *[1-9]' && break
    sleep 0.1
  done
done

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
run "veyra DoQ upstream -> in-test DoQ server -> unbound" $fq $fqpid $sqpid $ubpid
run "veyra DoH upstream (h3) -> in-test HTTP/3 server -> unbound" $f3 $f3pid $s3pid $ubpid
run "veyra DoH upstream (h2) -> unbound DoH" $f2 $f2pid $ubpid
if kill -0 $ddpid 2>/dev/null; then
  run "dnsperf -> dnsdist (outgoing DoH) -> unbound DoH" $dd $ddpid $ubpid
else
  echo "dnsdist did not start:"; cat "$dir/dnsdist.log"
fi
