#!/usr/bin/env bash
# Cache hits and misses through veyra_bench_dns_front beside unbound and dnsmasq, each driven
# by dnsperf on loopback for a bounded time; prints queries/s, p99 latency and CPU seconds per
# 100k queries of the serving process. Usage: dns_bench.sh <build dir> [seconds]
set -euo pipefail
build=${1:-build/release}
secs=${2:-5}
front=$build/bench/dns/veyra_bench_dns_front
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$dir"' EXIT
port() { /usr/bin/python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
cpu() { awk '{print $14+$15}' /proc/$1/stat; }
names=$dir/hits.txt; : > "$names"
zone=""
for i in $(seq 1 200); do
  echo "h$i.bench A" >> "$names"
  zone+="  local-data: \"h$i.bench. 3600 IN A 10.0.$((i/250)).$((i%250))\""$'\n'
done
misses=$dir/misses.txt; : > "$misses"
for i in $(seq 1 200000); do echo "m$i.bench A" >> "$misses"; done

ub=$(port); dm=$(port); fh=$(port); fm=$(port)
cat > "$dir/unbound.conf" <<CONF
server:
  do-daemonize: no
  use-syslog: no
  chroot: ""
  username: ""
  directory: "$dir"
  pidfile: ""
  num-threads: 1
  do-ip6: no
  interface: 127.0.0.1@$ub
  access-control: 127.0.0.0/8 allow
  local-zone: "bench." static
$zone
remote-control:
  control-enable: no
CONF
/usr/sbin/unbound -d -c "$dir/unbound.conf" & ubpid=$!
dnsmasq -k --no-resolv --no-hosts --port=$dm --listen-address=127.0.0.1 --bind-interfaces \
  --address=/bench/10.9.9.9 --cache-size=0 & dmpid=$!
"$front" $fh 127.0.0.1:$ub & fhpid=$!
"$front" $fm 127.0.0.1:$dm & fmpid=$!
# Ready when each answers.
for p in $ub $dm $fh $fm; do
  for _ in $(seq 1 100); do
    dnsperf -s 127.0.0.1 -p $p -d "$names" -n 1 >/dev/null 2>&1 && break
    sleep 0.1
  done
done

run() {  # name pid port file
  local before after out qps p99
  before=$(cpu $2)
  out=$(dnsperf -s 127.0.0.1 -p $3 -d "$4" -l "$secs" -c 4 -Q 500000 -v 2>/dev/null | tr -d '\r' || true)
  after=$(cpu $2)
  qps=$(echo "$out" | awk '/Queries per second/ {print $4}')
  # dnsperf prints the average and the standard deviation; p99 comes from the -v lines.
  p99=$(echo "$out" | awk '$1 ~ /^>/ && $NF ~ /^[0-9.]+$/ {print $NF}' | sort -n |
        awk '{a[NR]=$1} END {if (NR) print a[int(NR*0.99)]*1000 " ms"; else print "n/a"}')
  local q=$(echo "$out" | awk '/Queries completed/ {print $3}')
  local ticks=$(getconf CLK_TCK)
  echo "$1: ${qps:-0} q/s, p99 $p99, CPU $(awk -v c=$((after-before)) -v t=$ticks -v q=${q:-1} 'BEGIN{printf "%.3f", c/t/q*100000}') s per 100k queries"
}
echo "== cache hits"
run "veyra front (hits)" $fhpid $fh "$names"
run "unbound" $ubpid $ub "$names"
run "dnsmasq" $dmpid $dm "$names"
echo "== misses"
run "veyra front over dnsmasq (misses)" $fmpid $fm "$misses"
run "dnsmasq directly" $dmpid $dm "$misses"
