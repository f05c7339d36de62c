#!/usr/bin/python3
"""Captures the ClientHello of Debian's chromium and firefox-esr once, for the TLS client's
independent check. Each browser opens https://localhost:PORT/ headless; the first TLS handshake
message it sends is written as hex to OUTDIR/<browser>.hex. Run again only to refresh them."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile


def capture(argv_for):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    srv.settimeout(60)
    port = srv.getsockname()[1]
    home = tempfile.mkdtemp(prefix="veyra-hello-")
    env = dict(os.environ, HOME=home)
    proc = subprocess.Popen(argv_for(port, home), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env)
    try:
        conn, _ = srv.accept()
        conn.settimeout(30)
        data = b""
        while True:
            while len(data) >= 5 and data[0] == 22:
                # Reassemble handshake records until the hello is whole.
                msg, off = b"", 0
                while off + 5 <= len(data):
                    n = int.from_bytes(data[off + 3:off + 5], "big")
                    if off + 5 + n > len(data):
                        break
                    msg += data[off + 5:off + 5 + n]
                    off += 5 + n
                if len(msg) >= 4 and len(msg) >= 4 + int.from_bytes(msg[1:4], "big"):
                    return msg[:4 + int.from_bytes(msg[1:4], "big")]
                break
            chunk = conn.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed before the hello")
            data += chunk
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(home, ignore_errors=True)
        srv.close()


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "engine/component/tls/testdata/browsers"
    os.makedirs(out, exist_ok=True)
    browsers = {
        "chromium": lambda port, home: [
            "chromium", "--headless", "--no-sandbox", "--disable-gpu",
            "--user-data-dir=" + home, "https://localhost:%d/" % port],
        "firefox-esr": lambda port, home: [
            "firefox-esr", "--headless", "--no-remote", "--profile", home,
            "https://localhost:%d/" % port],
    }
    for name, argv_for in browsers.items():
        hello = capture(argv_for)
        ver = subprocess.run([name, "--version"], capture_output=True, text=True).stdout.strip()
        with open(os.path.join(out, name + ".hex"), "w") as f:
            f.write(hello.hex() + "\n")
        with open(os.path.join(out, name + ".version"), "w") as f:
            f.write(ver + "\n")
        print(name, ver, len(hello), "bytes")


if __name__ == "__main__":
    main()
