#!/usr/bin/python3
"""Congestion controllers over a shaped path, side by side.

Two network namespaces on a veth pair: the sender's side (A) routes the peer's address into
the delay/loss shim's TUN, which after the delay writes each packet onto A's veth, whose tbf
is the bottleneck (rate, 1-BDP buffer). ACKs come back on the veth unshaped. Each run moves
one bulk flow A -> B for DURATION seconds:
  - the engine's QUIC with each controller (veyra_bench_congestion_quic),
  - kernel TCP, iperf3 -C bbr and -C cubic,
  - ngtcp2's gtlsserver (in A) to gtlsclient (in B), --cc=bbr/bbr2/cubic.
Reported: goodput, queueing delay at the bottleneck (tbf backlog sampled every 2 ms, divided
by the rate) p50/p99, tail drops there, and each process's CPU seconds.

Run as root through congestion_bench.sh; BIN names the release build's bench/congestion,
SHIM the delay/loss shim (tests/support/delay_shim.cpp).
"""
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

# Named with the pid: another run on the machine keeps its own pair.
NS_A, NS_B = f"vcgA{os.getpid()}", f"vcgB{os.getpid()}"
DEV_A, DEV_B, TUN = "vcgA0", "vcgB0", "vcgT"
IP_A, IP_B = "10.67.0.1", "10.67.0.2"
RATE_MBIT = float(os.environ.get("RATE_MBIT", "50"))
DELAY_MS = float(os.environ.get("DELAY_MS", "40"))
DURATION = float(os.environ.get("DURATION", "30"))
LOSSES = [float(x) for x in os.environ.get("LOSSES", "0,1,5").split(",")]
BDP = int(RATE_MBIT * 1e6 / 8 * DELAY_MS / 1000)
ONLY = os.environ.get("ONLY", "")  # comma-separated run names; empty: all
# Streams of the engine's flow (1); more lift the transport's per-stream unacknowledged cap.
STREAMS = os.environ.get("STREAMS", "1")
# The engine sender's per-stream unacknowledged budget: 4 MiB, as the TUIC client sets it (the
# transport's 1 MiB default is below 2 BDP of a fast long path); empty: the transport's own.
SEND_BUFFER = os.environ.get("SEND_BUFFER", str(4 << 20))
BIN = os.environ.get("BIN", "")
# Another build's bench/congestion: its engine rows run beside these, named "... (baseline)",
# with BASELINE_SEND_BUFFER (empty: that build's transport default).
BASELINE = os.environ.get("BASELINE", "")
BASELINE_SEND_BUFFER = os.environ.get("BASELINE_SEND_BUFFER", "")
SHIM = os.environ.get("SHIM", os.path.join(BIN, "../../tests/support/veyra_delay_shim"))

RUNS = [
    ("veyra bbr v1", "quic", "bbr_nimb_v1"),
    ("veyra bbr v2", "quic", "bbr"),
    ("veyra cubic", "quic", "cubic"),
    ("veyra reno", "quic", "new_reno"),
    ("tcp bbr", "tcp", "bbr"),
    ("tcp cubic", "tcp", "cubic"),
    ("ngtcp2 bbr", "ngtcp2", "bbr"),
    ("ngtcp2 bbr2", "ngtcp2", "bbr2"),
    ("ngtcp2 cubic", "ngtcp2", "cubic"),
]
# (name, kind, controller, bench dir, send budget): the baseline's rows follow the engine's.
ROWS = [(n, k, a, BIN, SEND_BUFFER) for n, k, a in RUNS]
if BASELINE:
    ROWS[4:4] = [(n + " (baseline)", k, a, BASELINE, BASELINE_SEND_BUFFER)
                 for n, k, a in RUNS if k == "quic"]


def sh(*cmd, check=True):
    return subprocess.run(cmd, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True).stdout


def ns(n, *cmd):
    return ["ip", "netns", "exec", n, *cmd]


def teardown():
    for n in (NS_A, NS_B):
        sh("ip", "netns", "del", n, check=False)


def setup():
    teardown()
    sh("ip", "netns", "add", NS_A)
    sh("ip", "netns", "add", NS_B)
    sh("ip", "link", "add", DEV_A, "netns", NS_A, "type", "veth", "peer", "name", DEV_B,
       "netns", NS_B)
    for n, d, ip in ((NS_A, DEV_A, IP_A), (NS_B, DEV_B, IP_B)):
        sh("ip", "-n", n, "link", "set", "lo", "up")
        sh("ip", "-n", n, "addr", "add", ip + "/24", "dev", d)
        sh("ip", "-n", n, "link", "set", d, "up")
        sh(*ns(n, "ethtool", "-K", d, "tso", "off", "gso", "off", "gro", "off"), check=False)
        for k in ("net.core.rmem_max=33554432", "net.core.wmem_max=33554432",
                  "net.ipv4.tcp_rmem=4096 131072 33554432",
                  "net.ipv4.tcp_wmem=4096 131072 33554432",
                  "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0",
                  f"net.ipv4.conf.{d}.rp_filter=0", "net.ipv4.tcp_no_metrics_save=1"):
            sh(*ns(n, "sysctl", "-q", "-w", k), check=False)
    # The bottleneck: tbf at the rate with a 1-BDP byte queue; a bucket of three frames.
    sh(*ns(NS_A, "tc", "qdisc", "add", "dev", DEV_A, "root", "tbf", "rate",
           f"{RATE_MBIT}mbit", "burst", "4542", "limit", str(BDP)))
    mac = json.loads(sh("ip", "-n", NS_B, "-j", "link", "show", DEV_B))[0]["address"]
    return mac


class Shim:
    def __init__(self, mac, loss, seed):
        self.p = subprocess.Popen(
            ns(NS_A, SHIM, TUN, DEV_A, mac,
               str(DELAY_MS), str(loss / 100.0), str(seed)),
            stdout=subprocess.PIPE, text=True)
        if self.p.stdout.readline().strip() != "ready":
            raise RuntimeError("shim did not start")
        sh("ip", "-n", NS_A, "link", "set", TUN, "up", "mtu", "1500")
        sh("ip", "-n", NS_A, "route", "replace", IP_B + "/32", "dev", TUN, "src", IP_A)
        sh(*ns(NS_A, "sysctl", "-q", "-w", f"net.ipv4.conf.{TUN}.rp_filter=0"), check=False)

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        out = self.p.communicate(timeout=10)[0]
        try:
            return json.loads(out.strip().splitlines()[-1])
        except (ValueError, IndexError):
            return {}


# --- the bottleneck's backlog, read over rtnetlink from inside namespace A -----------------

def qdisc_queue(sock, ifindex, seq):
    """(backlog bytes, drops) of the root qdisc on ifindex."""
    RTM_GETQDISC, NLM_F_REQUEST, NLM_F_DUMP = 38, 1, 0x300
    tcm = struct.pack("=BxxxiIII", socket.AF_UNSPEC, ifindex, 0, 0, 0)
    sock.send(struct.pack("=IHHII", 16 + len(tcm), RTM_GETQDISC, NLM_F_REQUEST | NLM_F_DUMP,
                          seq, 0) + tcm)
    found = None
    while True:
        data = sock.recv(65536)
        off = 0
        while off + 16 <= len(data):
            ln, typ, _, _, _ = struct.unpack_from("=IHHII", data, off)
            if typ == 3:  # NLMSG_DONE
                return found
            if typ == 2:  # NLMSG_ERROR
                return found
            _, idx, _, parent, _ = struct.unpack_from("=BxxxiIII", data, off + 16)
            if idx == ifindex and parent == 0xFFFFFFFF:
                a = off + 36
                while a + 4 <= off + ln:
                    alen, atyp = struct.unpack_from("=HH", data, a)
                    if alen < 4:
                        break
                    if atyp == 7:  # TCA_STATS2
                        b = a + 4
                        while b + 4 <= a + alen:
                            blen, btyp = struct.unpack_from("=HH", data, b)
                            if blen < 4:
                                break
                            if btyp == 3:  # TCA_STATS_QUEUE
                                _, backlog, drops, _, _ = struct.unpack_from("=IIIII", data, b + 4)
                                found = (backlog, drops)
                            b += (blen + 3) & ~3
                    a += (alen + 3) & ~3
            off += (ln + 3) & ~3


def sampler_main(dev):
    """Runs inside namespace A: samples until SIGTERM, then prints the samples' summary."""
    sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)
    sock.bind((0, 0))
    ifindex = socket.if_nametoindex(dev)
    done = []
    signal.signal(signal.SIGTERM, lambda *_: done.append(1))
    backlog = []
    first = last = None
    seq = 1
    print("ready", flush=True)
    while not done:
        q = qdisc_queue(sock, ifindex, seq)
        seq += 1
        if q:
            backlog.append(q[0])
            first = q[1] if first is None else first
            last = q[1]
        time.sleep(0.002)
    print(json.dumps({"backlog": backlog, "drops": (last or 0) - (first or 0)}), flush=True)


class Sampler:
    def __init__(self):
        self.p = subprocess.Popen(ns(NS_A, "/usr/bin/python3", os.path.abspath(__file__),
                                     "--sample", DEV_A), stdout=subprocess.PIPE, text=True)
        LIVE.append(self)
        if self.p.stdout.readline().strip() != "ready":
            raise RuntimeError("sampler did not start")

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        r = json.loads(self.p.communicate(timeout=10)[0].strip().splitlines()[-1])
        b = sorted(r["backlog"]) or [0]
        to_ms = lambda x: x * 8 / (RATE_MBIT * 1e6) * 1000
        pick = lambda q: to_ms(b[min(len(b) - 1, int(q * len(b)))])
        return {"qd_p50": pick(0.50), "qd_p99": pick(0.99), "bn_drops": r["drops"],
                "samples": len(b)}


# --- processes, with their CPU time --------------------------------------------------------

LIVE = []  # every process of the current run, stopped when the run fails


class Proc:
    def __init__(self, cmd, **kw):
        self.p = subprocess.Popen(cmd, **kw)
        self.cpu = None
        self.rc = None
        LIVE.append(self)

    def wait(self, timeout=None):
        end = None if timeout is None else time.monotonic() + timeout
        while True:
            pid, status, ru = os.wait4(self.p.pid, os.WNOHANG if end else 0)
            if pid:
                self.rc = os.waitstatus_to_exitcode(status)
                self.p.returncode = self.rc
                self.cpu = ru.ru_utime + ru.ru_stime
                return self.rc
            if end and time.monotonic() > end:
                raise TimeoutError(" ".join(self.p.args))
            time.sleep(0.05)

    def stop(self, sig=signal.SIGTERM):
        if self.rc is None:
            try:
                self.p.send_signal(sig)
            except ProcessLookupError:
                pass
            try:
                self.wait(10)
            except TimeoutError:
                self.p.kill()
                self.wait()
        return self.cpu


def run_quic(controller, bindir, send_buffer):
    port = "4467"
    prog = os.path.join(bindir, "veyra_bench_congestion_quic")
    env = dict(os.environ)
    env.pop("VEYRA_CC_SEND_BUFFER", None)
    if send_buffer:
        env["VEYRA_CC_SEND_BUFFER"] = send_buffer
    recv = Proc(ns(NS_B, prog, "recv",
                   f"{IP_B}:{port}", STREAMS), stdout=subprocess.PIPE, text=True)
    if recv.p.stdout.readline().strip() != "ready":
        raise RuntimeError("receiver did not start")
    sampler = Sampler()
    send = Proc(ns(NS_A, prog, "send", f"{IP_B}:{port}", controller, str(DURATION), STREAMS),
                env=env)
    # The receiver's line comes at the FIN: the flow ends there, not when the sender exits.
    out = recv.p.stdout.readline()
    q = sampler.stop()
    send.wait(DURATION + 60)
    recv.wait(30)
    if recv.rc != 0 or send.rc != 0:
        raise RuntimeError(f"engine QUIC failed (receiver rc {recv.rc}, sender rc {send.rc})")
    r = json.loads(out.strip().splitlines()[-1])
    return dict(q, bytes=r["bytes"], seconds=r["seconds"], cpu_send=send.cpu,
                cpu_recv=recv.cpu)


def run_tcp(cc):
    srv = Proc(ns(NS_B, "iperf3", "-s", "-1", "-B", IP_B, "-p", "5267"),
               stdout=subprocess.DEVNULL)
    time.sleep(0.5)  # iperf3 has no readiness signal
    sampler = Sampler()
    cli = Proc(ns(NS_A, "iperf3", "-c", IP_B, "-p", "5267", "-t", str(int(DURATION)),
                  "-C", cc, "-J"), stdout=subprocess.PIPE, text=True)
    out = cli.p.stdout.read()
    cli.wait()
    q = sampler.stop()
    srv.wait(30)
    j = json.loads(out)
    end = j["end"]["sum_received"]
    return dict(q, bytes=end["bytes"], seconds=end["seconds"], cpu_send=cli.cpu,
                cpu_recv=srv.cpu, retrans=j["end"]["sum_sent"].get("retransmits"))


def run_ngtcp2(cc, work):
    srv = Proc(ns(NS_A, "gtlsserver", "-q", "--no-quic-dump", "--no-http-dump", f"--cc={cc}",
                  "-d", work + "/htdocs", IP_A, "4468", work + "/k.pem", work + "/c.pem"),
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)  # gtlsserver has no readiness signal
    dl = work + "/dl"
    shutil.rmtree(dl, ignore_errors=True)
    os.makedirs(dl)
    sampler = Sampler()
    start = time.monotonic()
    cli = Proc(ns(NS_B, "gtlsclient", "-q", "--no-quic-dump", "--no-http-dump",
                  f"--download={dl}", "--exit-on-all-streams-close", IP_A, "4468",
                  f"https://{IP_A}:4468/big"),
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(DURATION)
    got = sum(os.path.getsize(os.path.join(dl, f)) for f in os.listdir(dl))
    secs = time.monotonic() - start
    cli.stop()
    q = sampler.stop()
    srv.stop()
    shutil.rmtree(dl, ignore_errors=True)
    return dict(q, bytes=got, seconds=secs, cpu_send=srv.cpu, cpu_recv=cli.cpu)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--sample":
        return sampler_main(sys.argv[2])
    if os.geteuid() != 0:
        sys.exit("run as root (namespaces, tc)")
    for tool in ("iperf3", "gtlsserver", "gtlsclient", "ethtool", "openssl"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: scripts/install-deps.sh")
    runs = [r for r in ROWS if not ONLY or r[0] in ONLY.split(",")]
    # Sparse file for gtlsserver and the downloads: in memory, removed at the end.
    work = tempfile.mkdtemp(prefix="veyra-cc-", dir="/dev/shm")
    results = []
    try:
        os.makedirs(work + "/htdocs")
        with open(work + "/htdocs/big", "wb") as f:
            f.truncate(4 << 30)
        sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-days", "2", "-subj", "/CN=localhost", "-keyout", work + "/k.pem",
           "-out", work + "/c.pem")
        mac = setup()
        for loss in LOSSES:
            for name, kind, arg, bindir, budget in runs:
                # The seed follows the run's place in the full list: ONLY repeats a run exactly,
                # and a baseline row draws the same losses as its engine row.
                base = name.removesuffix(" (baseline)")
                index = next(i for i, r in enumerate(RUNS) if r[0] == base)
                shim = Shim(mac, loss, seed=1000 * int(loss * 10) + index + 1)
                try:
                    if kind == "quic":
                        r = run_quic(arg, bindir, budget)
                    elif kind == "tcp":
                        r = run_tcp(arg)
                    else:
                        r = run_ngtcp2(arg, work)
                except (RuntimeError, TimeoutError, ValueError, KeyError, IndexError) as e:
                    r = {"failed": str(e)}
                finally:
                    for p in LIVE:
                        if p.p.poll() is None:
                            p.p.kill()
                            p.p.wait()
                    LIVE.clear()
                    s = shim.stop()
                r.update(name=name, loss=loss, shim=s)
                if "failed" not in r:
                    r["mbit"] = r["bytes"] * 8 / r["seconds"] / 1e6 if r["seconds"] else 0.0
                results.append(r)
                print(json.dumps(r), file=sys.stderr, flush=True)
    finally:
        teardown()
        shutil.rmtree(work, ignore_errors=True)
    print(f"\n{RATE_MBIT:g} Mbit/s tbf, {BDP} B queue (1 BDP), {DELAY_MS:g} ms delay, "
          f"{DURATION:g} s per run\n")
    print("| loss | sender | Mbit/s | queue p50 ms | queue p99 ms | bottleneck drops "
          "| CPU s sender | CPU s receiver | CPU s/GiB (both) |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r in results:
        if "failed" in r:
            print(f"| {r['loss']:g}% | {r['name']} | failed: {r['failed']} | | | | | | |")
            continue
        gib = r["bytes"] / (1 << 30)
        per = (r["cpu_send"] + r["cpu_recv"]) / gib if gib else float("nan")
        print(f"| {r['loss']:g}% | {r['name']} | {r['mbit']:.1f} | {r['qd_p50']:.1f} | "
              f"{r['qd_p99']:.1f} | {r['bn_drops']} | {r['cpu_send']:.2f} | "
              f"{r['cpu_recv']:.2f} | {per:.1f} |")
    if os.environ.get("JSON_OUT"):
        with open(os.environ["JSON_OUT"], "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
