#!/usr/bin/python3
"""A Trojan client inside a Shadowsocks AES-128-GCM stream over plain TCP: connects to
127.0.0.1:<port>, asks for 127.0.0.1:<web> with <trojan-password>, sends an HTTP GET for / and
prints the decrypted answer.

  ss_trojan_client.py <port> <ss-password> <trojan-password> <web>"""
import hashlib
import os
import socket
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

port, sspass, tjpass, web = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3].encode(), int(sys.argv[4])


def bytes_to_key(pw, n):
    out, prev = b"", b""
    while len(out) < n:
        prev = hashlib.md5(prev + pw).digest()
        out += prev
    return out[:n]


def subkey(key, salt):
    return HKDF(algorithm=hashes.SHA1(), length=16, salt=salt, info=b"ss-subkey").derive(key)


class Aead:
    def __init__(self, key):
        self.a, self.n = AESGCM(key), 0

    def _nonce(self):
        v = self.n.to_bytes(12, "little")
        self.n += 1
        return v

    def seal(self, b):
        return self.a.encrypt(self._nonce(), b, None)

    def open(self, b):
        return self.a.decrypt(self._nonce(), b, None)


def read_exact(c, n):
    b = b""
    while len(b) < n:
        x = c.recv(n - len(b))
        if not x:
            raise EOFError
        b += x
    return b


key = bytes_to_key(sspass, 16)
c = socket.create_connection(("127.0.0.1", port))
salt = os.urandom(16)
enc = Aead(subkey(key, salt))
head = hashlib.sha224(tjpass).hexdigest().encode() + b"\r\n\x01\x01" + socket.inet_aton("127.0.0.1")
head += struct.pack(">H", web) + b"\r\n"
body = head + b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
c.sendall(salt + enc.seal(struct.pack(">H", len(body))) + enc.seal(body))
dec = Aead(subkey(key, read_exact(c, 16)))
out = b""
try:
    while True:
        n = struct.unpack(">H", dec.open(read_exact(c, 18)))[0]
        out += dec.open(read_exact(c, n + 16))
except EOFError:
    pass
sys.stdout.write(out.decode("latin-1"))
