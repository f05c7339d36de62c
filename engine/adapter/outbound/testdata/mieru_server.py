#!/usr/bin/python3
"""A mieru TCP server for tests, written from the wire notes.

Prints "PORTS <mieru port>... ECHO <echo port>" once listening, then serves until stdin closes.
Sessions carry SOCKS5 CONNECT (no authentication); the echo port answers every byte back.
  --user NAME:PASS   accepted users (repeatable)
  --ports N          mieru ports to listen on
  --flip             flip a payload byte in the first data segment sent to a client
"""
import argparse, hashlib, os, socket, struct, sys, threading, time
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

TAG = 16
OPEN_REQ, OPEN_RESP, CLOSE_REQ, CLOSE_RESP = 2, 3, 4, 5
DATA_C2S, DATA_S2C, ACK_C2S, ACK_S2C = 6, 7, 8, 9


def derive(user, password, t):
    hashed = hashlib.sha256(password.encode() + b"\x00" + user.encode()).digest()
    rounded = (t + 30) // 60 * 60
    salt = hashlib.sha256(struct.pack(">Q", rounded)).digest()
    return hashlib.pbkdf2_hmac("sha256", hashed, salt, 4096, 32)


def inc(nonce):
    return ((int.from_bytes(nonce, "big") + 1) % (1 << 96)).to_bytes(12, "big")


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        b = s.recv(n - len(out))
        if not b:
            raise EOFError
        out += b
    return out


class Conn:
    def __init__(self, sock, users, flip):
        self.s = sock
        self.users = users
        self.flip = flip
        self.wlock = threading.Lock()
        self.send_nonce = os.urandom(12)
        self.nonce_sent = False
        self.sessions = {}
        self.seq = {}

    def seal(self, data):
        out = self.aead.encrypt(self.send_nonce, data, None)
        self.send_nonce = inc(self.send_nonce)
        return out

    def send(self, typ, sid, payload=b"", status=0):
        with self.wlock:
            seq = self.seq.get(sid, 0)
            self.seq[sid] = seq + 1
            suffix = os.urandom(1)[0]
            ts = int(time.time()) // 60
            if typ in (OPEN_REQ, OPEN_RESP, CLOSE_REQ, CLOSE_RESP):
                md = struct.pack(">BBIIIBHB", typ, 0, ts, sid, seq, status, len(payload), suffix) + bytes(14)
                prefix = 0
            else:
                prefix = os.urandom(1)[0]
                md = struct.pack(">BBIIIIHBBHB", typ, 0, ts, sid, seq, 0, 64, 0, prefix, len(payload), suffix) + bytes(7)
            out = b""
            if not self.nonce_sent:
                out += self.send_nonce
                self.nonce_sent = True
            out += self.seal(md) + os.urandom(prefix)
            if payload:
                body = bytearray(self.seal(payload))
                if self.flip and typ == DATA_S2C:
                    body[0] ^= 1
                    self.flip = False
                out += bytes(body)
            out += os.urandom(suffix)
            self.s.sendall(out)

    def open(self, data):
        try:
            return self.aead.decrypt(self.recv_nonce, data, None)
        finally:
            self.recv_nonce = inc(self.recv_nonce)

    def serve(self):
        try:
            self.recv_nonce = recv_exact(self.s, 12)
            head = recv_exact(self.s, 48)
            now = int(time.time())
            for user, password in self.users:
                for t in (now - 60, now, now + 60):
                    try:
                        md = AESGCM(derive(user, password, t)).decrypt(self.recv_nonce, head, None)
                        self.aead = AESGCM(derive(user, password, t))
                        break
                    except Exception:
                        continue
                else:
                    continue
                break
            else:
                return  # no user and minute decrypts: refused
            self.recv_nonce = inc(self.recv_nonce)
            while True:
                self.segment(md)
                md = self.open(recv_exact(self.s, 48))
        except Exception:
            pass
        finally:
            for sess in list(self.sessions.values()):
                sess.close()
            self.s.close()

    def segment(self, md):
        typ = md[0]
        sid = struct.unpack(">I", md[6:10])[0]
        if typ in (OPEN_REQ, CLOSE_REQ, CLOSE_RESP):
            length, suffix, prefix = struct.unpack(">H", md[15:17])[0], md[17], 0
        elif typ in (DATA_C2S, ACK_C2S):
            prefix, length, suffix = md[21], struct.unpack(">H", md[22:24])[0], md[24]
        else:
            raise ValueError("bad type")
        recv_exact(self.s, prefix)
        payload = self.open(recv_exact(self.s, length + TAG)) if length else b""
        recv_exact(self.s, suffix)
        if typ == OPEN_REQ:
            self.sessions[sid] = Session(self, sid)
            self.send(OPEN_RESP, sid)
        sess = self.sessions.get(sid)
        if sess is None:
            return
        if typ == CLOSE_REQ:
            sess.close()
            self.sessions.pop(sid, None)
            self.send(CLOSE_RESP, sid)
        elif payload:
            sess.feed(payload)


class Session:
    def __init__(self, conn, sid):
        self.c, self.sid, self.buf, self.target, self.stage = conn, sid, b"", None, 0

    def feed(self, data):
        if self.target is not None:
            self.target.sendall(data)
            return
        self.buf += data
        if self.stage == 0 and len(self.buf) >= 2 and len(self.buf) >= 2 + self.buf[1]:
            self.buf = self.buf[2 + self.buf[1]:]
            self.stage = 1
            self.c.send(DATA_S2C, self.sid, b"\x05\x00")
        if self.stage == 1 and len(self.buf) >= 5:
            atyp = self.buf[3]
            if atyp == 1:
                n = 4 + 4 + 2
                host = socket.inet_ntop(socket.AF_INET, self.buf[4:8]) if len(self.buf) >= n else None
            elif atyp == 4:
                n = 4 + 16 + 2
                host = socket.inet_ntop(socket.AF_INET6, self.buf[4:20]) if len(self.buf) >= n else None
            else:
                n = 4 + 1 + self.buf[4] + 2
                host = self.buf[5:5 + self.buf[4]].decode() if len(self.buf) >= n else None
            if host is None:
                return
            port = struct.unpack(">H", self.buf[n - 2:n])[0]
            rest = self.buf[n:]
            if host not in ("127.0.0.1", "::1", "localhost"):  # loopback only: no network here
                self.c.send(DATA_S2C, self.sid, b"\x05\x02\x00\x01" + bytes(6))
                return
            try:
                self.target = socket.create_connection((host, port))
            except OSError:
                self.c.send(DATA_S2C, self.sid, b"\x05\x05\x00\x01" + bytes(6))
                return
            self.c.send(DATA_S2C, self.sid, b"\x05\x00\x00\x01" + bytes(6))
            threading.Thread(target=self.pump, daemon=True).start()
            if rest:
                self.target.sendall(rest)

    def pump(self):
        try:
            while True:
                b = self.target.recv(32768)
                if not b:
                    break
                self.c.send(DATA_S2C, self.sid, b)
            self.c.send(CLOSE_REQ, self.sid)
        except Exception:
            pass

    def close(self):
        if self.target is not None:
            try:
                self.target.close()
            except OSError:
                pass


def echo(sock):
    try:
        while True:
            b = sock.recv(65536)
            if not b:
                break
            sock.sendall(b)
    except OSError:
        pass
    sock.close()


def accept_loop(lst, handler):
    while True:
        s, _ = lst.accept()
        threading.Thread(target=handler, args=(s,), daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--user", action="append", default=[])
    ap.add_argument("--ports", type=int, default=1)
    ap.add_argument("--flip", action="store_true")
    a = ap.parse_args()
    users = [tuple(u.split(":", 1)) for u in a.user]
    ports, lsts = [], []
    while len(lsts) < a.ports:  # adjacent ports, so that they form a range
        lst = socket.socket()
        try:
            lst.bind(("127.0.0.1", 0 if not ports else ports[-1] + 1))
        except OSError:
            for x in lsts:
                x.close()
            ports, lsts = [], []
            continue
        lsts.append(lst)
        ports.append(lst.getsockname()[1])
    for lst in lsts:
        lst.listen(64)
        threading.Thread(target=accept_loop,
                         args=(lst, lambda s: Conn(s, users, a.flip).serve()), daemon=True).start()
    el = socket.socket()
    el.bind(("127.0.0.1", 0))
    el.listen(64)
    threading.Thread(target=accept_loop, args=(el, echo), daemon=True).start()
    print("PORTS", *ports, "ECHO", el.getsockname()[1], flush=True)
    sys.stdin.read()


main()
