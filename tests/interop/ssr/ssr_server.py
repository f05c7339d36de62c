#!/usr/bin/python3
"""A ShadowsocksR server for interop tests, on 127.0.0.1 only.

Obfs: plain, http_simple, http_post, random_head, tls1.2_ticket_auth.
Protocols: origin, auth_sha1_v4 (TCP, with origin for UDP), auth_aes128_md5, auth_aes128_sha1,
auth_chain_a, auth_chain_b (TCP and UDP).
Ciphers: none (dummy), aes-128/256-cfb, aes-128-ctr, rc4-md5, chacha20-ietf.

usage: ssr_server.py PORT CIPHER PASSWORD OBFS PROTOCOL
"""
import asyncio
import base64
import hashlib
import hmac
import os
import random
import struct
import sys
import time
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

KEY_IV = {
    "none": (16, 0),
    "dummy": (16, 0),
    "aes-128-cfb": (16, 16),
    "aes-256-cfb": (32, 16),
    "aes-128-ctr": (16, 16),
    "rc4-md5": (16, 16),
    "chacha20-ietf": (32, 12),
}


def evp_bytes_to_key(password, n):
    out, prev = b"", b""
    while len(out) < n:
        prev = hashlib.md5(prev + password).digest()
        out += prev
    return out[:n]


class Stream:
    """One direction of a legacy stream cipher: IV first, then XOR with the key stream."""

    def __init__(self, method, key, iv, encrypt):
        if method.endswith("-ctr"):
            c = Cipher(algorithms.AES(key), modes.CTR(iv))
        elif method.startswith("aes-"):
            c = Cipher(algorithms.AES(key), modes.CFB(iv))
        elif method == "rc4-md5":
            c = Cipher(algorithms.ARC4(hashlib.md5(key + iv).digest()), mode=None)
        elif method == "chacha20-ietf":
            c = Cipher(algorithms.ChaCha20(key, b"\0\0\0\0" + iv), mode=None)
        else:
            raise ValueError(method)
        self.op = c.encryptor() if encrypt else c.decryptor()

    def update(self, data):
        return self.op.update(data)


class CipherLayer:
    def __init__(self, method, key):
        self.method, self.key = method, key
        self.iv_size = KEY_IV[method][1]
        self.dec = self.enc = None
        self.inbuf = b""

    def decrypt(self, data):
        if self.iv_size == 0:
            return data
        if self.dec is None:
            self.inbuf += data
            if len(self.inbuf) < self.iv_size:
                return b""
            self.recv_iv = self.inbuf[: self.iv_size]
            self.dec = Stream(self.method, self.key, self.recv_iv, False)
            data, self.inbuf = self.inbuf[self.iv_size :], b""
        return self.dec.update(data)

    def encrypt(self, data):
        if self.iv_size == 0:
            return data
        if self.enc is None:
            iv = os.urandom(self.iv_size)
            self.enc = Stream(self.method, self.key, iv, True)
            return iv + self.enc.update(data)
        return self.enc.update(data)

    def pack_packet(self, data):
        if self.iv_size == 0:
            return data
        iv = os.urandom(self.iv_size)
        return iv + Stream(self.method, self.key, iv, True).update(data)

    def unpack_packet(self, data):
        if self.iv_size == 0:
            return data
        iv = data[: self.iv_size]
        return Stream(self.method, self.key, iv, False).update(data[self.iv_size :])


class ProtocolError(Exception):
    pass


# ---- obfs, server side -------------------------------------------------------------------


class Plain:
    async def handshake(self, reader, writer):
        return b""

    def decode(self, data):
        return data

    def encode(self, data):
        return data


class HttpSimple(Plain):
    async def handshake(self, reader, writer):
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = await reader.read(65536)
            if not chunk or len(buf) > 65536:
                raise ProtocolError("no request head")
            buf += chunk
        head, rest = buf.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        method, path, version = lines[0].split(b" ")
        if method not in (b"GET", b"POST") or version != b"HTTP/1.1" or not path.startswith(b"/"):
            raise ProtocolError("bad request line")
        if not any(l.startswith(b"Host: ") for l in lines[1:]):
            raise ProtocolError("no Host")
        enc = path[1:]
        if len(enc) % 3 != 0 or any(enc[i : i + 1] != b"%" for i in range(0, len(enc), 3)):
            raise ProtocolError("path not percent-encoded")
        data = bytes(int(enc[i + 1 : i + 3], 16) for i in range(0, len(enc), 3))
        writer.write(
            b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\n"
            b"Content-Type: text/html\r\nServer: nginx\r\nVary: Accept-Encoding\r\n\r\n"
        )
        return data + rest


class RandomHead(Plain):
    async def handshake(self, reader, writer):
        head = await reader.read(65536)
        if len(head) < 8 or len(head) > 103:
            raise ProtocolError("random head size %d" % len(head))
        if zlib.crc32(head[:-4]) ^ 0xFFFFFFFF != struct.unpack("<I", head[-4:])[0]:
            raise ProtocolError("random head crc")
        writer.write(os.urandom(random.randint(1, 60)))
        return b""


class Tls12Ticket(Plain):
    def __init__(self, key):
        self.key = key
        self.buf = b""

    def mac(self, data):
        return hmac.new(self.key + self.client_id, data, hashlib.sha1).digest()[:10]

    async def handshake(self, reader, writer):
        hdr = await reader.readexactly(5)
        if hdr[:3] != b"\x16\x03\x01":
            raise ProtocolError("not a client hello")
        body = await reader.readexactly(struct.unpack(">H", hdr[3:5])[0])
        hello = hdr + body
        if hello[5] != 1 or hello[9:11] != b"\x03\x03" or hello[43] != 0x20:
            raise ProtocolError("client hello layout")
        self.client_id = hello[44:76]
        rnd = hello[11:43]
        if self.mac(rnd[:22]) != rnd[22:]:
            raise ProtocolError("client random checksum")
        if abs(struct.unpack(">I", rnd[:4])[0] - int(time.time())) > 86400:
            raise ProtocolError("client time")
        srnd = struct.pack(">I", int(time.time()) & 0xFFFFFFFF) + os.urandom(18)
        srnd += self.mac(srnd)
        sh = b"\x03\x03" + srnd + b"\x20" + self.client_id + b"\xc0\x2f\x00"
        ext = b"\xff\x01\x00\x01\x00" + b"\x00\x17\x00\x00" + b"\x00\x0b\x00\x02\x01\x00"
        sh += struct.pack(">H", len(ext)) + ext
        sh = b"\x02\x00" + struct.pack(">H", len(sh)) + sh
        flight = b"\x16\x03\x03" + struct.pack(">H", len(sh)) + sh
        flight += b"\x14\x03\x03\x00\x01\x01"
        flight += b"\x16\x03\x03\x00\x20" + os.urandom(22)
        flight += self.mac(flight)
        writer.write(flight)
        fin = await reader.readexactly(43)
        if fin[:11] != b"\x14\x03\x03\x00\x01\x01\x16\x03\x03\x00\x20":
            raise ProtocolError("finishing flight layout")
        if self.mac(fin[:33]) != fin[33:]:
            raise ProtocolError("finishing flight checksum")
        return b""

    def decode(self, data):
        self.buf += data
        out = []
        while len(self.buf) >= 5:
            if self.buf[:3] != b"\x17\x03\x03":
                raise ProtocolError("record head")
            n = struct.unpack(">H", self.buf[3:5])[0]
            if len(self.buf) < 5 + n:
                break
            out.append(self.buf[5 : 5 + n])
            self.buf = self.buf[5 + n :]
        return b"".join(out)

    def encode(self, data):
        out = []
        while data:
            n = min(len(data), random.randint(100, 4096))
            out.append(b"\x17\x03\x03" + struct.pack(">H", n) + data[:n])
            data = data[n:]
        return b"".join(out)


# ---- protocols, server side --------------------------------------------------------------


class Origin:
    def __init__(self, key, cipher):
        pass

    def decode(self, data):
        return data

    def encode(self, data):
        return data


def random_section(r):
    if r < 128:
        return bytes([r + 1]) + os.urandom(r)
    return b"\xff" + struct.pack(">H", r + 3) + os.urandom(r)


class AuthSha1V4:
    def __init__(self, key, cipher):
        self.key, self.cipher = key, cipher
        self.buf = b""
        self.head = False

    def decode(self, data):
        self.buf += data
        out = []
        while len(self.buf) >= 4:
            n = struct.unpack(">H", self.buf[:2])[0]
            if not self.head:
                crc = zlib.crc32(self.buf[:2] + b"auth_sha1_v4" + self.key) & 0xFFFFFFFF
                if crc != struct.unpack("<I", self.buf[2:6])[0]:
                    raise ProtocolError("head checksum")
                if len(self.buf) < n:
                    break
                f, self.buf = self.buf[:n], self.buf[n:]
                iv = getattr(self.cipher, "recv_iv", b"")
                if hmac.new(iv + self.key, f[:-10], hashlib.sha1).digest()[:10] != f[-10:]:
                    raise ProtocolError("head keyed checksum")
                rl = f[6] if f[6] != 0xFF else struct.unpack(">H", f[7:9])[0]
                auth = f[6 + rl : 6 + rl + 12]
                if abs(struct.unpack("<I", auth[:4])[0] - int(time.time())) > 86400:
                    raise ProtocolError("head time")
                out.append(f[6 + rl + 12 : -10])
                self.head = True
                continue
            if zlib.crc32(self.buf[:2]) & 0xFFFF != struct.unpack("<H", self.buf[2:4])[0]:
                raise ProtocolError("length check")
            if n < 7 or n > 8191:
                raise ProtocolError("length")
            if len(self.buf) < n:
                break
            f, self.buf = self.buf[:n], self.buf[n:]
            if zlib.adler32(f[:-4]) & 0xFFFFFFFF != struct.unpack("<I", f[-4:])[0]:
                raise ProtocolError("adler32")
            rl = f[4] if f[4] != 0xFF else struct.unpack(">H", f[5:7])[0]
            out.append(f[4 + rl : -4])
        return b"".join(out)

    def encode(self, data):
        out = []
        while data:
            d, data = data[:8000], data[8000:]
            r = random.randint(0, 150) if len(d) > 1200 else random.randint(0, 300)
            n = len(d) + r + (9 if r < 128 else 11)
            f = struct.pack(">H", n)
            f += struct.pack("<H", zlib.crc32(f) & 0xFFFF)
            f += random_section(r) + d
            f += struct.pack("<I", zlib.adler32(f) & 0xFFFFFFFF)
            out.append(f)
        return b"".join(out)


# auth_aes128_* and auth_chain_*: written from the wire description, with their own generator,
# HMACs and RC4, so they check the client rather than share its code.

M64 = (1 << 64) - 1


class XorShift:
    def __init__(self, seed=b"", length=None):
        b = bytearray((bytes(seed) + bytes(16))[:16])
        if length is not None:
            b[0:2] = struct.pack("<H", length & 0xFFFF)
        self.s0, self.s1 = struct.unpack("<QQ", bytes(b))
        if length is not None:
            for _ in range(4):
                self.next()

    def next(self):
        x, y = self.s0, self.s1
        self.s0 = y
        x ^= (x << 23) & M64
        x ^= y ^ (x >> 17) ^ (y >> 26)
        self.s1 = x
        return (x + y) & M64


def rc4(key):
    return Cipher(algorithms.ARC4(key), mode=None).encryptor()


def b64(b):
    return base64.b64encode(b)


def auth_block(user_key, salt, block):
    """The decrypted 16-byte block: (time, client id, connection id, first, second)."""
    key = evp_bytes_to_key(b64(user_key) + salt.encode(), 16)
    d = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    plain = d.update(block) + d.finalize()
    return struct.unpack("<I4sIHH", plain)


def check_time(t):
    if abs(t - int(time.time())) > 86400:
        raise ProtocolError("head time")


class AuthAes128:
    def __init__(self, key, cipher, name):
        self.key, self.cipher = key, cipher
        self.salt = name
        self.digest = hashlib.md5 if name.endswith("md5") else hashlib.sha1
        self.user_key = key
        self.buf = b""
        self.head = False
        self.recv_id = self.pack_id = 1

    def mac(self, k, data, n):
        return hmac.new(k, data, self.digest).digest()[:n]

    def frame_key(self, n):
        return self.user_key + struct.pack("<I", n & 0xFFFFFFFF)

    def decode(self, data):
        self.buf += data
        out = []
        while True:
            if not self.head:
                if len(self.buf) < 31:
                    break
                k = getattr(self.cipher, "recv_iv", b"") + self.key
                if self.mac(k, self.buf[:1], 6) != self.buf[1:7]:
                    raise ProtocolError("head random checksum")
                if self.mac(k, self.buf[7:27], 4) != self.buf[27:31]:
                    raise ProtocolError("head block checksum")
                t, _cid, _conn, n, r = auth_block(self.user_key, self.salt, self.buf[11:27])
                check_time(t)
                if len(self.buf) < n:
                    break
                f, self.buf = self.buf[:n], self.buf[n:]
                if self.mac(self.user_key, f[:-4], 4) != f[-4:]:
                    raise ProtocolError("head checksum")
                out.append(f[31 + r : -4])
                self.head = True
                continue
            if len(self.buf) < 4:
                break
            k = self.frame_key(self.recv_id)
            if self.mac(k, self.buf[:2], 2) != self.buf[2:4]:
                raise ProtocolError("length mac")
            n = struct.unpack("<H", self.buf[:2])[0]
            if n < 7 or n > 8191:
                raise ProtocolError("length")
            if len(self.buf) < n:
                break
            f, self.buf = self.buf[:n], self.buf[n:]
            if self.mac(k, f[:-4], 4) != f[-4:]:
                raise ProtocolError("frame checksum")
            self.recv_id += 1
            start = f[4] + 4 if f[4] != 0xFF else struct.unpack("<H", f[5:7])[0] + 4
            out.append(f[start:-4])
        return b"".join(out)

    def encode(self, data):
        out = []
        while data:
            d, data = data[:8100], data[8100:]
            # Frames stay within 8191 bytes.
            r = random.randint(0, 80) if len(d) > 1200 else random.randint(0, 300)
            n = len(d) + r + (9 if r < 128 else 11)
            k = self.frame_key(self.pack_id)
            self.pack_id += 1
            f = struct.pack("<H", n)
            f += self.mac(k, f, 2)
            if r < 128:
                f += bytes([r + 1]) + os.urandom(r)
            else:
                f += b"\xff" + struct.pack("<H", r + 3) + os.urandom(r)
            f += d
            out.append(f + self.mac(k, f, 4))
        return b"".join(out)

    def decode_packet(self, data):
        if len(data) < 8:
            raise ProtocolError("datagram length")
        if self.mac(self.user_key, data[:-4], 4) != data[-4:]:
            raise ProtocolError("datagram checksum")
        return data[:-8]

    def encode_packet(self, data):
        return data + self.mac(self.key, data, 4)


def fallback_len(d, g):
    if d > 1300:
        return g.next() % 31
    if d > 900:
        return g.next() % 127
    if d > 400:
        return g.next() % 521
    return g.next() % 1021


def lower_bound(xs, t):
    for i, x in enumerate(xs):
        if x >= t:
            return i
    return len(xs)


class AuthChain:
    def __init__(self, key, cipher, name):
        self.key, self.cipher, self.salt = key, cipher, name
        self.user_key = key
        self.buf = b""
        self.head = False
        self.first_out = True
        self.recv_id = self.pack_id = 1
        self.overhead = 4
        if name == "auth_chain_b":
            g = XorShift(key)
            self.sizes1 = sorted(g.next() % 2340 % 2040 % 1440 for _ in range(g.next() % 8 + 4))
            self.sizes2 = sorted(g.next() % 2340 % 2040 % 1440 for _ in range(g.next() % 16 + 8))

    def rand_len(self, d, h):
        """The padding length and the generator it leaves, for d data bytes after hash h."""
        if self.salt == "auth_chain_a":
            if d > 1440:
                return 0, None
            g = XorShift(h, d)
            return fallback_len(d, g), g
        if d >= 1440:
            return 0, None
        t = d + self.overhead
        g = XorShift(h, d)
        i1 = lower_bound(self.sizes1, t)
        q1 = i1 + g.next() % len(self.sizes1)
        if q1 < len(self.sizes1):
            return self.sizes1[q1] - t, g
        i2 = lower_bound(self.sizes2, t)
        q2 = i2 + g.next() % len(self.sizes2)
        if q2 < len(self.sizes2):
            return self.sizes2[q2] - t, g
        if q2 < i2 + len(self.sizes2) - 1:
            return 0, g
        return fallback_len(d, g), g

    @staticmethod
    def start(d, r, g):
        if d == 0 or r == 0:
            return 0
        return (g.next() % 8589934609) % r

    def md5(self, k, data):
        return hmac.new(k, data, hashlib.md5).digest()

    def frame_key(self, n):
        return self.user_key + struct.pack("<I", n & 0xFFFFFFFF)

    def decode(self, data):
        self.buf += data
        out = []
        while True:
            if not self.head:
                if len(self.buf) < 36:
                    break
                f, self.buf = self.buf[:36], self.buf[36:]
                k = getattr(self.cipher, "recv_iv", b"") + self.key
                h = self.md5(k, f[:4])
                if h[:8] != f[4:12]:
                    raise ProtocolError("head random checksum")
                server_hash = self.md5(self.user_key, f[12:32])
                if server_hash[:4] != f[32:36]:
                    raise ProtocolError("head block checksum")
                t, _cid, _conn, overhead, _ = auth_block(self.user_key, self.salt, f[16:32])
                check_time(t)
                self.overhead = overhead
                self.client_hash, self.server_hash = h, server_hash
                rk = evp_bytes_to_key(b64(self.user_key) + b64(h), 16)
                self.dec, self.enc = rc4(rk), rc4(rk)
                self.head = True
                continue
            if len(self.buf) < 4:
                break
            d = struct.unpack("<H", self.buf[:2])[0] ^ struct.unpack("<H", self.client_hash[14:16])[0]
            r, g = self.rand_len(d, self.client_hash)
            if d + r >= 4096:
                raise ProtocolError("frame length")
            if len(self.buf) < d + r + 4:
                break
            f, self.buf = self.buf[: d + r + 4], self.buf[d + r + 4 :]
            h = self.md5(self.frame_key(self.recv_id), f[:-2])
            if h[:2] != f[-2:]:
                raise ProtocolError("frame checksum")
            self.client_hash = h
            p = self.start(d, r, g)
            out.append(self.dec.update(f[2 + p : 2 + p + d]))
            self.recv_id += 1
        return b"".join(out)

    def encode(self, data):
        if self.first_out:
            # The first frame's two leading bytes are not data.
            data = os.urandom(2) + data
            self.first_out = False
        out = []
        while data:
            d, data = data[:2800], data[2800:]
            n = len(d)
            enc = self.enc.update(d)
            k = self.frame_key(self.pack_id)
            self.pack_id += 1
            f = struct.pack("<H", n ^ struct.unpack("<H", self.server_hash[14:16])[0])
            r, g = self.rand_len(n, self.server_hash)
            p = self.start(n, r, g)
            f += os.urandom(p) + enc + os.urandom(r - p)
            self.server_hash = self.md5(k, f)
            out.append(f + self.server_hash[:2])
        return b"".join(out)

    def decode_packet(self, data):
        m = len(data)
        if m < 9:
            raise ProtocolError("datagram length")
        if self.md5(self.user_key, data[:-1])[:1] != data[-1:]:
            raise ProtocolError("datagram checksum")
        h = self.md5(self.key, data[m - 8 : m - 5])
        r = XorShift(h).next() % 127
        if m < r + 8:
            raise ProtocolError("datagram padding")
        rk = evp_bytes_to_key(b64(self.user_key) + b64(h), 16)
        return rc4(rk).update(data[: m - 8 - r])

    def encode_packet(self, data):
        b = os.urandom(7)
        h = self.md5(self.key, b)
        r = XorShift(h).next() % 127
        rk = evp_bytes_to_key(b64(self.user_key) + b64(h), 16)
        p = rc4(rk).update(data) + os.urandom(r) + b
        return p + self.md5(self.user_key, p)[:1]


OBFS = {
    "plain": lambda key: Plain(),
    "http_simple": lambda key: HttpSimple(),
    "http_post": lambda key: HttpSimple(),
    "random_head": lambda key: RandomHead(),
    "tls1.2_ticket_auth": lambda key: Tls12Ticket(key),
    "tls1.2_ticket_fastauth": lambda key: Tls12Ticket(key),
}
PROTOCOLS = {
    "origin": lambda key, cipher: Origin(key, cipher),
    "auth_sha1_v4": lambda key, cipher: AuthSha1V4(key, cipher),
    "auth_aes128_md5": lambda key, cipher: AuthAes128(key, cipher, "auth_aes128_md5"),
    "auth_aes128_sha1": lambda key, cipher: AuthAes128(key, cipher, "auth_aes128_sha1"),
    "auth_chain_a": lambda key, cipher: AuthChain(key, cipher, "auth_chain_a"),
    "auth_chain_b": lambda key, cipher: AuthChain(key, cipher, "auth_chain_b"),
}


def split_addr(b):
    """The SOCKS address at the front of b: (host, port, length), or None while incomplete."""
    if not b:
        return None
    t = b[0]
    if t == 1 and len(b) >= 7:
        return ".".join(str(x) for x in b[1:5]), struct.unpack(">H", b[5:7])[0], 7
    if t == 4 and len(b) >= 19:
        import ipaddress

        return str(ipaddress.IPv6Address(b[1:17])), struct.unpack(">H", b[17:19])[0], 19
    if t == 3 and len(b) >= 2 and len(b) >= 4 + b[1]:
        n = b[1]
        return b[2 : 2 + n].decode(), struct.unpack(">H", b[2 + n : 4 + n])[0], 4 + n
    if t not in (1, 3, 4):
        raise ProtocolError("address type %d" % t)
    return None


class Server:
    def __init__(self, method, password, obfs, protocol):
        self.method = "dummy" if method == "none" else method
        self.key = evp_bytes_to_key(password.encode(), KEY_IV[self.method][0])
        self.obfs, self.protocol = obfs, protocol

    async def serve(self, reader, writer):
        try:
            await self.relay(reader, writer)
        except (ProtocolError, asyncio.IncompleteReadError, ConnectionError, ValueError) as e:
            print("connection failed:", repr(e), flush=True)
        finally:
            writer.close()

    async def relay(self, reader, writer):
        obfs = OBFS[self.obfs](self.key)
        cipher = CipherLayer(self.method, self.key)
        proto = PROTOCOLS[self.protocol](self.key, cipher)

        def down(data):
            return proto.decode(cipher.decrypt(obfs.decode(data)))

        def up(data):
            return obfs.encode(cipher.encrypt(proto.encode(data)))

        plain = proto.decode(cipher.decrypt(await obfs.handshake(reader, writer)))
        while True:
            a = split_addr(plain)
            if a is not None:
                break
            chunk = await reader.read(65536)
            if not chunk:
                return
            plain += down(chunk)
        host, port, n = a
        tr, tw = await asyncio.open_connection(host, port)
        if plain[n:]:
            tw.write(plain[n:])

        async def client_to_target():
            while True:
                chunk = await reader.read(65536)
                if not chunk:
                    break
                tw.write(down(chunk))
                await tw.drain()
            tw.write_eof()

        async def target_to_client():
            while True:
                chunk = await tr.read(65536)
                if not chunk:
                    break
                writer.write(up(chunk))
                await writer.drain()

        try:
            await asyncio.gather(client_to_target(), target_to_client())
        finally:
            tw.close()


class Udp(asyncio.DatagramProtocol):
    def __init__(self, server):
        self.cipher = CipherLayer(server.method, server.key)
        self.proto = PROTOCOLS[server.protocol](server.key, self.cipher)
        self.flows = {}

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, client):
        try:
            plain = self.cipher.unpack_packet(data)
            plain = getattr(self.proto, "decode_packet", lambda b: b)(plain)
            host, port, n = split_addr(plain)
        except Exception as e:
            print("udp datagram dropped:", repr(e), flush=True)
            return
        asyncio.ensure_future(self.forward(client, host, port, plain[n:]))

    async def forward(self, client, host, port, payload):
        loop = asyncio.get_running_loop()
        flow = self.flows.get(client)
        if flow is None:
            outer = self

            class Back(asyncio.DatagramProtocol):
                def datagram_received(self, data, src):
                    ip = bytes(int(x) for x in src[0].split("."))
                    reply = b"\x01" + ip + struct.pack(">H", src[1]) + data
                    reply = getattr(outer.proto, "encode_packet", lambda b: b)(reply)
                    outer.transport.sendto(outer.cipher.pack_packet(reply), client)

            flow, _ = await loop.create_datagram_endpoint(Back, local_addr=("127.0.0.1", 0))
            self.flows[client] = flow
        flow.sendto(payload, (host, port))


async def main():
    port, method, password, obfs, protocol = sys.argv[1:6]
    server = Server(method, password, obfs, protocol)
    srv = await asyncio.start_server(server.serve, "127.0.0.1", int(port))
    loop = asyncio.get_running_loop()
    await loop.create_datagram_endpoint(lambda: Udp(server), local_addr=("127.0.0.1", int(port)))
    print("listening", port, flush=True)
    async with srv:
        await srv.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
