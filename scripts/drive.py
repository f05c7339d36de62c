#!/usr/bin/python3
"""Plays the App for one veyraCore: a private socket and home, an embedded MATCH,DIRECT profile,
the App's default engine settings with "mixed-port" 7890 (or $PORT), then startLog, initVorne,
updateConfig and startListener. Prints the engine's log until Ctrl-C.

Usage: drive.py VEYRACORE        (drive.py --print-defaults prints the settings sent)
"""
import json
import os
import random
import shutil
import signal
import socket
import string
import subprocess
import sys
import tempfile
import time

PROFILE = "rules:\n  - MATCH,DIRECT\n"

# The App's default engine settings, as its record writes them.
APP_DEFAULTS = json.loads(r"""
{
  "mixed-port": 7890,
  "mode": "rule",
  "allow-lan": false,
  "log-level": "info",
  "ipv6": false,
  "find-process-mode": "off",
  "keep-alive-interval": 30,
  "unified-delay": true,
  "tcp-concurrent": true,
  "tun": {
    "enable": false,
    "device": "Quillan",
    "stack": "gvisor",
    "dns-hijack": [
      "any:53"
    ],
    "route-address": []
  },
  "dns": {
    "enable": true,
    "listen": "0.0.0.0:1053",
    "prefer-h3": false,
    "use-hosts": true,
    "use-system-hosts": true,
    "respect-rules": false,
    "ipv6": false,
    "default-nameserver": [
      "223.5.5.5"
    ],
    "enhanced-mode": "fake-ip",
    "fake-ip-range": "198.18.0.1/16",
    "fake-ip-filter": [
      "*.lan",
      "localhost.ptlogin2.qq.com"
    ],
    "nameserver-policy": {
      "www.example.com": "114.114.114.114",
      "+.internal.example.com": "10.0.0.1",
      "geosite:cn": "https://doh.pub/dns-query"
    },
    "nameserver": [
      "https://doh.pub/dns-query",
      "https://dns.alidns.com/dns-query"
    ],
    "fallback": [
      "tls://8.8.4.4",
      "tls://1.1.1.1"
    ],
    "proxy-server-nameserver": [
      "https://doh.pub/dns-query"
    ],
    "fallback-filter": {
      "geoip": true,
      "geoip-code": "CN",
      "geosite": [
        "gfw"
      ],
      "ipcidr": [
        "240.0.0.0/4"
      ],
      "domain": [
        "+.google.com",
        "+.facebook.com",
        "+.youtube.com"
      ]
    }
  },
  "geox-url": {
    "mmdb": "https://github.com/veyra-core/rules-data/releases/latest/download/geoip.nimbdb",
    "asn": "https://github.com/veyra-core/rules-data/releases/latest/download/GeoLite2-ASN.mmdb",
    "geoip": "https://github.com/veyra-core/rules-data/releases/latest/download/geoip.dat",
    "geosite": "https://github.com/veyra-core/rules-data/releases/latest/download/geosite.dat"
  },
  "geodata-loader": "memconservative",
  "proxy-groups": [],
  "rule": [],
  "global-ua": null,
  "external-controller": "",
  "hosts": {}
}
""")


def action_id(method):
    letters = "".join(random.choice(string.ascii_lowercase) for _ in range(8))
    return "%s#%d%s" % (method, int(time.time() * 1e6), letters)


def send(conn, method, data, default):
    line = json.dumps({"id": action_id(method), "method": method, "data": data,
                       "default-value": default}, separators=(",", ":"))
    conn.sendall(line.encode() + b"\n")


def settings(port):
    cfg = json.loads(json.dumps(APP_DEFAULTS))
    cfg["mixed-port"] = port
    return cfg


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--print-defaults":
        print(json.dumps(APP_DEFAULTS, separators=(",", ":")))
        return 0
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    core = sys.argv[1]
    port = int(os.environ.get("PORT", "7890"))
    tmp = tempfile.mkdtemp(prefix="veyra-run-")  # mode 0700: socket and home stay private
    home = os.path.join(tmp, "home")
    os.makedirs(os.path.join(home, "profiles"))
    with open(os.path.join(home, "profiles", "run.yaml"), "w") as f:
        f.write(PROFILE)
    path = os.path.join(tmp, "app.sock")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(1)
    engine = subprocess.Popen([core, path], stdout=subprocess.DEVNULL)
    wanted = "Mixed(http+socks) proxy listening at: 127.0.0.1:%d" % port
    status = 0
    try:
        server.settimeout(30)
        conn, _ = server.accept()
        server.settimeout(None)
        send(conn, "startLog", "", False)
        send(conn, "initVorne", home, False)
        params = {"profile-id": "run", "config": settings(port),
                  "params": {"is-patch": False, "is-compatible": True, "selected-map": None,
                             "test-url": None, "override-dns": False}}
        send(conn, "updateConfig", json.dumps(params, separators=(",", ":")), "")
        send(conn, "startListener", "", False)
        reader = conn.makefile("rb")
        for raw in reader:
            result = json.loads(raw)
            if result.get("id"):
                if result.get("method") == "updateConfig" and result.get("data"):
                    print("updateConfig failed: %s" % result["data"], flush=True)
                    status = 1
                    break
                continue
            message = json.loads(result.get("data") or "{}")
            if message.get("type") != "log":
                continue
            event = message.get("data") or {}
            payload = event.get("Payload", "")
            print("[%s] %s" % (event.get("LogLevel", ""), payload), flush=True)
            if payload == wanted:
                print("\nveyraCore is running. Use it as a proxy:\n"
                      "  curl -x http://127.0.0.1:%d URL\n"
                      "  curl --socks5-hostname 127.0.0.1:%d URL\n"
                      "Ctrl-C stops it.\n" % (port, port), flush=True)
            elif payload.startswith("Start Mixed(http+socks) server error"):
                status = 1
                break
        else:
            status = engine.poll() or 1
    except KeyboardInterrupt:
        status = 0
    except (OSError, ValueError) as e:
        print("drive: %s" % e, file=sys.stderr)
        status = 1
    finally:
        if engine.poll() is None:
            engine.send_signal(signal.SIGTERM)
            try:
                engine.wait(timeout=5)
            except subprocess.TimeoutExpired:
                engine.kill()
                engine.wait()
        server.close()
        shutil.rmtree(tmp, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
