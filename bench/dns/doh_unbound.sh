# Sourced by doh_bench.sh and quic_bench.sh, with $dir set: port and CPU helpers, 200 names in
# $names (their answers in $zone), a test certificate in $dir, and write_unbound_conf, which
# writes $dir/unbound.conf serving the names on UDP/TCP port $ub and DoH port $ubh.
port() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
cpu() { awk '{print $14+$15}' /proc/$1/stat; }
names=$dir/names.txt; : > "$names"
zone=""
for i in $(seq 1 200); do
  echo "h$i.bench A" >> "$names"
  zone+="  local-data: \"h$i.bench. 3600 IN A 10.0.$((i/250)).$((i%250))\""$'\n'
done
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1

write_unbound_conf() {
  cat > "$dir/unbound.conf" <<CONF
server:
  do-daemonize: no
  use-syslog: no
  chroot: ""
  username: ""
  directory: "$dir"
  pidfile: ""
  num-threads: 1
  # Room for every client's TCP/DoH connections at once (10 by default: the second dnsdist's
  # eight DoH workers then waited for a free one).
  incoming-num-tcp: 100
  do-ip6: no
  interface: 127.0.0.1@$ub
  interface: 127.0.0.1@$ubh
  https-port: $ubh
  tls-service-key: "$dir/key.pem"
  tls-service-pem: "$dir/cert.pem"
  access-control: 127.0.0.0/8 allow
  local-zone: "bench." static
$zone
remote-control:
  control-enable: no
CONF
}
