#!/usr/bin/env bash
# The engine's DNS server (fake-IP and hosts answers) beside dnsmasq and unbound, each started
# here with a configuration written here and driven by dnsperf on loopback (-c 8 -T 4 -l 8,
# 1,000 names), and the same server's resolver cache path over unbound. Prints queries/s, lost
# queries, CPU microseconds per query and RSS before and after the run of each serving process.
# Usage: dns_server_bench.sh <build dir> [seconds]
set -euo pipefail
build=${1:-build/release}
secs=${2:-8}
front=$build/bench/dns/veyra_dnsserver_front
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$dir"' EXIT
port() { /usr/bin/python3 -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
cpu() { awk '{print $14+$15}' /proc/$1/stat; }
rss() { awk '/VmRSS/ {print $2}' /proc/$1/status; }
threads=$(nproc)
names=$dir/names.txt; : > "$names"
zone=""
for i in $(seq 1 1000); do
  echo "n$i.example.com A" >> "$names"
  zone+="  local-data: \"n$i.example.com. 3600 IN A 198.18.0.4\""$'\n'
done

ub=$(port); dm=$(port); ef=$(port); eh=$(port); ec=$(port)
cat > "$dir/unbound.conf" <<CONF
server:
  do-daemonize: no
  use-syslog: no
  chroot: ""
  username: ""
  directory: "$dir"
  pidfile: ""
  num-threads: $threads
  so-reuseport: yes
  do-ip6: no
  interface: 127.0.0.1@$ub
  access-control: 127.0.0.0/8 allow
  local-zone: "example.com." static
$zone
remote-control:
  control-enable: no
CONF
/usr/sbin/unbound -d -c "$dir/unbound.conf" 2>/dev/null & ubpid=$!
/usr/sbin/dnsmasq -k --no-resolv --no-hosts --conf-file=/dev/null --port=$dm \
  --listen-address=127.0.0.1 --bind-interfaces --address=/example.com/198.18.0.4 2>/dev/null & dmpid=$!
"$front" fakeip $ef > "$dir/ef.out" & efpid=$!
"$front" hosts $eh > "$dir/eh.out" & ehpid=$!
"$front" cache $ec 127.0.0.1:$ub > "$dir/ec.out" & ecpid=$!
for p in $ub $dm $ef $eh $ec; do  # ready when each answers
  for _ in $(seq 1 100); do
    dig @127.0.0.1 -p $p +tries=1 +time=1 n1.example.com A >/dev/null 2>&1 && break
    sleep 0.1
  done
done

run() {  # name pid port
  local before after out qps lost q r0 r1 ticks
  r0=$(rss $2); before=$(cpu $2)
  out=$(dnsperf -s 127.0.0.1 -p $3 -d "$names" -c 8 -T 4 -l "$secs" 2>/dev/null | tr -d '\r' || true)
  after=$(cpu $2); r1=$(rss $2)
  qps=$(echo "$out" | awk '/Queries per second/ {print $4}')
  q=$(echo "$out" | awk '/Queries completed/ {print $3}')
  lost=$(echo "$out" | awk '/Queries lost/ {print $3}')
  ticks=$(getconf CLK_TCK)
  printf '%-22s %10s q/s  lost %-8s CPU %7s us/query  RSS %s -> %s KiB\n' "$1" "${qps:-0}" \
    "${lost:-?}" "$(awk -v c=$((after-before)) -v t=$ticks -v q=${q:-1} 'BEGIN{printf "%.2f", c/t/q*1e6}')" \
    "$r0" "$r1"
}
echo "== DNS server, $secs s per run, engine and unbound on $threads threads"
run "engine fake-ip" $efpid $ef
run "engine hosts" $ehpid $eh
run "engine cache/unbound" $ecpid $ec  # the resolver's cache hits (unbound's TTL is 3600 s)
run "dnsmasq" $dmpid $dm
run "unbound" $ubpid $ub
