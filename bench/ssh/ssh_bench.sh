#!/usr/bin/env bash
# 1 GiB from nginx through one sshd, side by side: (a) `ssh -N -D` and (b) the engine's mixed
# port with the "ssh" outbound, both fetched by curl --socks5-hostname. sshd allows only
# aes128-ctr with hmac-sha2-256, so both clients run the same cipher and MAC. Reports MB/s with
# 1 and 8 parallel downloads (8 x 128 MiB ranges), CPU seconds per GiB of each client and of
# sshd, and the RSS each client holds with 500 open channels. Needs root (sshd and its account).
#   bench/ssh/ssh_bench.sh [BUILD_DIR | ENGINE_BINARY]
set -euo pipefail
engine=${1:-build/release}
[ -d "$engine" ] && engine=$engine/bench/outbound/veyra_bench_outbound_engine
for b in /usr/sbin/sshd ssh ssh-keygen nginx curl; do
  command -v "$b" >/dev/null || { echo "ssh_bench: $b is not installed"; exit 1; }
done
[ -x "$engine" ] || { echo "ssh_bench: build $engine first"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "ssh_bench: needs root for sshd"; exit 1; }

BENCH_NAME=ssh_bench
source "$(dirname "$0")/../support/load.sh"
start_nginx_1g

user=veyrassh
id "$user" >/dev/null 2>&1 || useradd -m -s /bin/sh "$user" >/dev/null 2>&1
mkdir -p /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$work/host"
ssh-keygen -q -t ed25519 -N '' -f "$work/id"
cp "$work/id.pub" "$work/authorized_keys"
chmod 755 "$work"; chmod 644 "$work/authorized_keys"
sp=$(free_port)
cat > "$work/sshd_config" <<CONF
Port $sp
ListenAddress 127.0.0.1
HostKey $work/host
UsePAM no
PubkeyAuthentication yes
PasswordAuthentication no
AuthorizedKeysFile $work/authorized_keys
StrictModes no
AllowTcpForwarding yes
PidFile $work/sshd.pid
Ciphers aes128-ctr
MACs hmac-sha2-256
MaxStartups 100
CONF
/usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
pids+=($!)
wait_port "$sp"
sshd_ticks() {  # every sshd process serving this configuration
  local t=0
  for p in $(pgrep -f "$work/sshd_config") $(pgrep -f "sshd: $user"); do
    t=$((t + $(awk '{print $14+$15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo $t
}

dp=$(free_port)
ssh -N -D "127.0.0.1:$dp" -p "$sp" -i "$work/id" -c aes128-ctr -m hmac-sha2-256 \
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
  "$user@127.0.0.1" &
spid=$!
pids+=($spid)
wait_port "$dp"
coproc ENG { exec "$engine" "{\"name\":\"ssh\",\"type\":\"ssh\",\"server\":\"127.0.0.1\",\"port\":$sp,\"username\":\"$user\",\"private-key\":\"$work/id\"}"; }
epid=$ENG_PID
pids+=($epid)
read -r eaddr <&"${ENG[0]}"
ep=${eaddr##*:}

# $1: proxy port, $2: parallel downloads; prints the seconds the whole GiB took.
fetch() {
  local port=$1 n=$2 part=$((1073741824 / $2)) i t0 t1
  t0=$(date +%s.%N)
  for i in $(seq 0 $((n - 1))); do
    curl -sf --socks5-hostname "127.0.0.1:$port" -r "$((i * part))-$(((i + 1) * part - 1))" \
      "http://127.0.0.1:$np/1g" -o /dev/null &
  done
  wait
  t1=$(date +%s.%N)
  awk -v a="$t1" -v b="$t0" 'BEGIN { print a - b }'
}

printf '%-8s %8s %9s %17s %15s %14s\n' client parallel MB/s client_cpu_s/GiB sshd_cpu_s/GiB RSS_MiB@500ch
for side in ssh engine; do
  if [ "$side" = ssh ]; then port=$dp; pid=$spid; else port=$ep; pid=$epid; fi
  for n in 1 8; do
    c0=$(cpu_ticks "$pid"); s0=$(sshd_ticks)
    secs=$(fetch "$port" "$n")
    c1=$(cpu_ticks "$pid"); s1=$(sshd_ticks)
    rss=""
    if [ "$n" = 8 ]; then
      b0=$(rss_kb "$pid")
      per=$(hold "$port" "$pid" 500)
      rss=$(awk -v b="$b0" -v p="$per" 'BEGIN { printf "%.1f", (b + 500 * p) / 1024 }')
    fi
    awk -v s="$side" -v n="$n" -v t="$secs" -v cc=$((c1 - c0)) -v sc=$((s1 - s0)) -v hz="$hz" \
        -v r="$rss" 'BEGIN { printf "%-8s %8d %9.1f %17.2f %15.2f %14s\n", s, n, 1073.741824 / t, cc / hz, sc / hz, r }'
  done
done
