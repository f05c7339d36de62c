#!/usr/bin/env bash
# DNS over HTTPS side by side, each driven by dnsperf (UDP, -c 8 -T 4) on loopback for a bounded
# time: the engine's upstream behind a UDP front -> unbound's DoH port; dnsperf's own DoH
# straight to unbound (the ceiling); and the engine's upstream over cleartext HTTP/1.1 to
# dnsdist's DoH front (dnsdist forwards over UDP to the same unbound). Prints queries/s, lost
# queries, average and p99 latency, and CPU seconds per 100k queries of every process involved.
# dnsdist's outgoing DoH to unbound is a row of quic_bench.sh.
# Usage: doh_bench.sh <build dir> [seconds]
set -euo pipefail
build=${1:-build/release}
secs=${2:-8}
front=$build/bench/dns/veyra_bench_doh_front
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT
. "$(dirname "$0")/doh_unbound.sh"

ub=$(port); ubh=$(port); dd=$(port); ddh=$(port); fr=$(port); fr1=$(port)
write_unbound_conf
cat > "$dir/dnsdist.conf" <<CONF
setLocal('127.0.0.1:$dd')
addDOHLocal('127.0.0.1:$ddh', nil, nil, '/dns-query')
newServer({address='127.0.0.1:$ub'}):setUp()
CONF
/usr/sbin/unbound -d -c "$dir/unbound.conf" & ubpid=$!
/usr/bin/dnsdist --supervised --disable-syslog -C "$dir/dnsdist.conf" >"$dir/dnsdist.log" 2>&1 & ddpid=$!
"$front" $fr "https://127.0.0.1:$ubh/dns-query" 2>"$dir/front.log" & frpid=$!
"$front" $fr1 "http://127.0.0.1:$ddh/dns-query" 2>"$dir/front1.log" & fr1pid=$!
for p in $ub $fr $fr1; do
  for _ in $(seq 1 100); do
    dnsperf -s 127.0.0.1 -p $p -d "$names" -n 1 -t 1 2>/dev/null | grep -q 'Queries completed: *[1-9]' && break
    sleep 0.1
  done
done

if ! kill -0 $ddpid 2>/dev/null; then echo "dnsdist did not start:"; cat "$dir/dnsdist.log"; exit 1; fi
ticks=$(getconf CLK_TCK)
run() {  # label mode port pids...
  local label=$1 mode=$2 p=$3
  shift 3
  local pids=("$@") before=() out
  for pid in "${pids[@]}"; do before+=("$(cpu "$pid")"); done
  if [ "$mode" = doh ]; then
    out=$(dnsperf -m doh -O doh-uri="https://127.0.0.1:$p/dns-query" -s 127.0.0.1 -p "$p" \
      -d "$names" -l "$secs" -c 8 -T 4 -v 2>/dev/null | tr -d '\r' || true)
  else
    out=$(dnsperf -s 127.0.0.1 -p "$p" -d "$names" -l "$secs" -c 8 -T 4 -v 2>/dev/null | tr -d '\r' || true)
  fi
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
run "veyra DoH upstream (h2) -> unbound" udp $fr $frpid $ubpid
run "dnsperf -m doh -> unbound (ceiling)" doh $ubh $ubpid
run "veyra DoH upstream (HTTP/1.1 cleartext) -> dnsdist" udp $fr1 $fr1pid $ddpid $ubpid
echo "front connections: $(tail -1 "$dir/front.log"); HTTP/1.1 front: $(tail -1 "$dir/front1.log")"
