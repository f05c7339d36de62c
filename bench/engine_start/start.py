#!/usr/bin/python3
"""Engine start-up against squid: both started as their own processes, each timed from spawn to
the first curl answered through its proxy port, with that process's CPU seconds and RSS then.
Rounds alternate between the two; the medians are printed."""
import importlib.util
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RULES = 20000
ROUNDS = int(os.environ.get("ROUNDS", "5"))
TICK = os.sysconf("SC_CLK_TCK")

mod_spec = importlib.util.spec_from_file_location("drive", os.path.join(ROOT, "scripts", "drive.py"))
drive = importlib.util.module_from_spec(mod_spec)
mod_spec.loader.exec_module(drive)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def domains():
    return ["d%05d.bench.test" % i for i in range(RULES)]


def usage(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / TICK
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024
    return cpu, rss


def curl(proxy_port, target):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                        "-x", "http://127.0.0.1:%d" % proxy_port, target],
                       capture_output=True, text=True)
    return r.stdout == "200"


def start_nginx(tmp):
    port = free_port()
    www = os.path.join(tmp, "www")
    os.makedirs(www)
    with open(os.path.join(www, "index.html"), "w") as f:
        f.write("hello\n")
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write("daemon off; master_process off; pid %s/nginx.pid; error_log %s/error.log;\n"
                "events {}\nhttp { access_log off; client_body_temp_path %s/cb;"
                " proxy_temp_path %s/px; fastcgi_temp_path %s/fc; uwsgi_temp_path %s/uw;"
                " scgi_temp_path %s/sc;\n server { listen 127.0.0.1:%d; root %s; } }\n"
                % ((tmp,) * 7 + (port, www)))
    p = subprocess.Popen(["/usr/sbin/nginx", "-p", tmp, "-c", conf],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return p, port
        except OSError:
            time.sleep(0.01)
    raise SystemExit("nginx did not start")


def run_engine(core, tmp, target):
    home = os.path.join(tmp, "home")
    os.makedirs(os.path.join(home, "profiles"), exist_ok=True)
    with open(os.path.join(home, "profiles", "bench.yaml"), "w") as f:
        f.write("rules:\n")
        for d in domains():
            f.write("  - DOMAIN-SUFFIX,%s,REJECT\n" % d)
        f.write("  - MATCH,DIRECT\n")
    path = os.path.join(tmp, "app.sock")
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(1)
    port = free_port()
    t0 = time.monotonic()
    engine = subprocess.Popen([core, path], stdout=subprocess.DEVNULL)
    try:
        conn, _ = server.accept()
        drive.send(conn, "startLog", "", False)
        drive.send(conn, "initVorne", home, False)
        params = {"profile-id": "bench", "config": drive.settings(port),
                  "params": {"is-patch": False, "selected-map": None, "test-url": None,
                             "override-dns": False}}
        drive.send(conn, "updateConfig", json.dumps(params), "")
        drive.send(conn, "startListener", "", False)
        wanted = "Mixed(http+socks) proxy listening at: 127.0.0.1:%d" % port
        for raw in conn.makefile("rb"):
            r = json.loads(raw)
            if r.get("id"):
                if r.get("method") == "updateConfig" and r.get("data"):
                    raise SystemExit("updateConfig: %s" % r["data"])
                continue
            m = json.loads(r["data"])
            if m.get("type") == "log" and m["data"].get("Payload") == wanted:
                break
        if not curl(port, target):
            raise SystemExit("engine: curl failed")
        elapsed = time.monotonic() - t0
        cpu, rss = usage(engine.pid)
        return elapsed, cpu, rss
    finally:
        engine.kill()
        engine.wait()
        server.close()


def run_squid(tmp, target):
    d = os.path.join(tmp, "squid")
    os.makedirs(d, exist_ok=True)
    os.chmod(d, 0o777)
    with open(os.path.join(d, "domains.txt"), "w") as f:
        for name in domains():
            f.write(".%s\n" % name)
    port = free_port()
    conf = os.path.join(d, "squid.conf")
    with open(conf, "w") as f:
        f.write("http_port 127.0.0.1:%d\npid_filename %s/squid.pid\ncache_log %s/cache.log\n"
                "access_log none\ncache deny all\ncache_mem 8 MB\ncoredump_dir %s\n"
                "visible_hostname bench\nshutdown_lifetime 0 seconds\n"
                "acl domains dstdomain -n \"%s/domains.txt\"\nhttp_access deny domains\n"
                "http_access allow all\n" % (port, d, d, d, d))
        if os.getuid() == 0:
            f.write("cache_effective_user proxy\n")
    for name in os.listdir(d):
        os.chmod(os.path.join(d, name), 0o666)
    t0 = time.monotonic()
    squid = subprocess.Popen(["/usr/sbin/squid", "-N", "-f", conf],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # squid says nothing when it is ready: poll its port.
        while True:
            if squid.poll() is not None:
                raise SystemExit("squid exited: see %s/cache.log" % d)
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.002)
        while not curl(port, target):
            time.sleep(0.002)
        elapsed = time.monotonic() - t0
        cpu, rss = usage(squid.pid)
        return elapsed, cpu, rss
    finally:
        squid.kill()
        squid.wait()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    core = os.path.join(build, "engine", "bridge", "veyraCore")
    if not os.access(core, os.X_OK):
        raise SystemExit("no %s: build the release preset first" % core)
    tmp = tempfile.mkdtemp(prefix="veyra-bench-start-")
    os.chmod(tmp, 0o755)
    ndir = os.path.join(tmp, "nginx")
    os.makedirs(ndir)
    nginx, nport = start_nginx(ndir)
    target = "http://127.0.0.1:%d/" % nport
    results = {"veyraCore": [], "squid": []}
    try:
        for _ in range(ROUNDS):
            results["veyraCore"].append(run_engine(core, tmp, target))
            results["squid"].append(run_squid(tmp, target))
    finally:
        nginx.kill()
        nginx.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    print("start to first answer through the proxy, %d DOMAIN-SUFFIX rules, median of %d:"
          % (RULES, ROUNDS))
    med = {}
    for name, rows in results.items():
        med[name] = [statistics.median(r[i] for r in rows) for i in range(3)]
        print("  %-10s %7.3f s   CPU %6.3f s   RSS %6.1f MiB" % (name, *med[name]))
    ratio = med["veyraCore"][0] / med["squid"][0]
    print("  time ratio veyraCore/squid %.2f (goal <= 0.5); RSS %s squid's"
          % (ratio, "below" if med["veyraCore"][2] < med["squid"][2] else "not below"))


if __name__ == "__main__":
    main()
