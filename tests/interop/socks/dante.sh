#!/usr/bin/env bash
# Runs dante's SOCKS server in the foreground on 127.0.0.1:PORT.
#   dante.sh DIR PORT none
#   dante.sh DIR PORT username USER PASSWORD
# For "username" dante checks the system's password files; it gets its own copies of them in a
# private mount namespace, so no account is added to the machine.
set -euo pipefail
dir=$1 port=$2 method=$3
cat >"$dir/danted.conf" <<CONF
logoutput: stderr
internal: 127.0.0.1 port = $port
external: 127.0.0.1
clientmethod: none
socksmethod: $method
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate udpreply }
CONF
if [ "$method" = none ]; then
  exec danted -f "$dir/danted.conf"
fi
user=$4 pass=$5
hash=$(openssl passwd -6 "$pass")
grep -v "^$user:" /etc/passwd >"$dir/passwd"
echo "$user:x:64999:64999::/nonexistent:/usr/sbin/nologin" >>"$dir/passwd"
grep -v "^$user:" /etc/shadow >"$dir/shadow" 2>/dev/null || true
echo "$user:$hash:19000:0:99999:7:::" >>"$dir/shadow"
chmod 600 "$dir/shadow"
exec unshare -m sh -c "mount --bind '$dir/passwd' /etc/passwd && mount --bind '$dir/shadow' /etc/shadow && exec danted -f '$dir/danted.conf'"
