#!/usr/bin/python3
"""A Snell test server (versions 1 to 3) for the interop test.

Usage: snell_server.py PSK VERSION
Prints "listening PORT" once it accepts on 127.0.0.1, then one line per event:
"accept N" for every TCP connection and "udp-header HEX" for the first plaintext bytes of a
UDP session. Version 1 uses ChaCha20-Poly1305 with the 32-byte argon2id output, versions 2
and 3 AES-128-GCM with its first 16 bytes.
"""

import os
import socket
import struct
import sys
import threading

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

SALT = 16
TAG = 16
MAX_CHUNK = 0x3FFF

PSK = sys.argv[1].encode()
VERSION = int(sys.argv[2])
out_lock = threading.Lock()


def say(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def make_aead(salt):
    key = hash_secret_raw(PSK, salt, time_cost=3, memory_cost=8, parallelism=1, hash_len=32,
                          type=Type.ID)
    if VERSION == 1:
        return ChaCha20Poly1305(key)
    return AESGCM(key[:16])


class Nonce:
    def __init__(self):
        self.n = 0

    def next(self):
        v = self.n.to_bytes(12, "little")
        self.n += 1
        return v


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        got = sock.recv(n - len(buf))
        if not got:
            if buf:
                raise EOFError("cut")
            return None
        buf += got
    return buf


class Reader:
    """Opens the client's chunks; read_chunk returns bytes, b"" for a zero chunk, None at EOF."""

    def __init__(self, sock):
        self.sock = sock
        self.aead = None
        self.nonce = Nonce()

    def read_chunk(self):
        if self.aead is None:
            salt = recv_exact(self.sock, SALT)
            if salt is None:
                return None
            self.aead = make_aead(salt)
        block = recv_exact(self.sock, 2 + TAG)
        if block is None:
            return None
        n = struct.unpack(">H", self.aead.decrypt(self.nonce.next(), block, None))[0] & MAX_CHUNK
        if n == 0:
            return b""
        return self.aead.decrypt(self.nonce.next(), recv_exact(self.sock, n + TAG), None)


class Writer:
    def __init__(self, sock):
        self.sock = sock
        salt = os.urandom(SALT)
        self.aead = make_aead(salt)
        self.nonce = Nonce()
        self.lock = threading.Lock()
        self.pending = salt

    def chunk(self, data):
        """One chunk per call; an empty one is the end marker."""
        with self.lock:
            out = self.pending
            self.pending = b""
            out += self.aead.encrypt(self.nonce.next(), struct.pack(">H", len(data)), None)
            if data:
                out += self.aead.encrypt(self.nonce.next(), data, None)
            self.sock.sendall(out)

    def data(self, data):
        for i in range(0, len(data), MAX_CHUNK):
            self.chunk(data[i:i + MAX_CHUNK])


def parse_header(rd, buf):
    """Reads chunks until a whole request header is in; returns (cmd, host, port, rest, head)."""
    need = 3
    while True:
        if len(buf) >= 3:
            cmd = buf[1]
            need = 3 + buf[2]
            if cmd == 6:
                if len(buf) >= need:
                    return cmd, None, None, buf[need:], buf[:need]
            elif len(buf) > need:
                hl = buf[need]
                if len(buf) >= need + 1 + hl + 2:
                    host = buf[need + 1:need + 1 + hl].decode()
                    port = struct.unpack(">H", buf[need + 1 + hl:need + 3 + hl])[0]
                    return cmd, host, port, buf[need + 3 + hl:], buf[:need + 3 + hl]
        c = rd.read_chunk()
        if c is None:
            return None
        buf += c


def pump_client(rd, target, rest):
    """Client data to the target until the client's end (marker or EOF); True on a marker."""
    try:
        if rest:
            target.sendall(rest)
        while True:
            c = rd.read_chunk()
            if c is None:
                return False
            if c == b"":
                return True
            target.sendall(c)
    finally:
        try:
            target.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def pump_target(target, wr):
    while True:
        d = target.recv(65536)
        if not d:
            return
        wr.data(d)


def serve_connect(rd, wr, host, port, rest, reuse):
    try:
        target = socket.create_connection((host, port), timeout=10)
        target.settimeout(None)
    except OSError as e:
        msg = str(e).encode()[:255]
        wr.chunk(bytes([2, 1, len(msg)]) + msg)
        return False
    wr.chunk(b"\x00")
    result = {}
    t = threading.Thread(target=lambda: result.update(marker=pump_client(rd, target, rest)))
    t.start()
    try:
        pump_target(target, wr)
    except OSError:
        pass
    if reuse:
        wr.chunk(b"")  # end of this request from our side
    t.join()
    target.close()
    return reuse and result.get("marker", False)


def serve_udp(rd, wr, rest):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    wr.chunk(b"\x00")

    def back():
        while True:
            try:
                data, (ip, port) = udp.recvfrom(65536)
            except OSError:
                return
            wr.chunk(b"\x04" + socket.inet_aton(ip) + struct.pack(">H", port) + data)

    threading.Thread(target=back, daemon=True).start()
    pkt = rest
    while True:
        if pkt:
            if pkt[0] != 1:
                break
            p = pkt[1:]
            if p[0] == 0:
                if p[1] == 4:
                    host, p = socket.inet_ntoa(p[2:6]), p[6:]
                else:
                    host, p = socket.inet_ntop(socket.AF_INET6, p[2:18]), p[18:]
            else:
                host, p = p[1:1 + p[0]].decode(), p[1 + p[0]:]
            port = struct.unpack(">H", p[:2])[0]
            udp.sendto(p[2:], (host, port))
        pkt = rd.read_chunk()
        if not pkt:
            break
    udp.close()


def serve(conn):
    try:
        rd, wr = Reader(conn), Writer(conn)
        while True:
            h = parse_header(rd, b"")
            if h is None:
                return
            cmd, host, port, rest, head = h
            if cmd == 6:
                say("udp-header " + head.hex())
                serve_udp(rd, wr, rest)
                return
            if cmd not in (1, 5):
                wr.chunk(b"\x02\x02\x0bbad command")
                return
            if not serve_connect(rd, wr, host, port, rest, cmd == 5):
                return
    except (OSError, EOFError, ValueError) as e:
        say("closed " + type(e).__name__)
    except Exception as e:  # an authentication failure and the like
        say("error " + type(e).__name__)
    finally:
        conn.close()


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    say("listening %d" % srv.getsockname()[1])
    n = 0
    while True:
        c, _ = srv.accept()
        n += 1
        say("accept %d" % n)
        threading.Thread(target=serve, args=(c,), daemon=True).start()


if __name__ == "__main__":
    main()
