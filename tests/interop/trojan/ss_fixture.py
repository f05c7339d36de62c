# A TLS server that decrypts the Shadowsocks AEAD (AES-128-GCM) stream inside its first
# connection and prints the first chunk's plaintext: "plain HEX".
import hashlib
import socket
import ssl
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

cert, key, password = sys.argv[1], sys.argv[2], sys.argv[3].encode()


def bytes_to_key(pw, n):
    out, prev = b"", b""
    while len(out) < n:
        prev = hashlib.md5(prev + pw).digest()
        out += prev
    return out[:n]


def read_exact(c, n):
    b = b""
    while len(b) < n:
        x = c.recv(n - len(b))
        if not x:
            raise EOFError
        b += x
    return b


ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
ls = socket.socket()
ls.bind(("127.0.0.1", 0))
ls.listen(1)
print("listening", ls.getsockname()[1], flush=True)
conn, _ = ls.accept()
c = ctx.wrap_socket(conn, server_side=True)
salt = read_exact(c, 16)
sub = HKDF(algorithm=hashes.SHA1(), length=16, salt=salt, info=b"ss-subkey").derive(
    bytes_to_key(password, 16))
aead = AESGCM(sub)
nonce = lambda i: i.to_bytes(12, "little")
length = int.from_bytes(aead.decrypt(nonce(0), read_exact(c, 18), None), "big")
plain = aead.decrypt(nonce(1), read_exact(c, length + 16), None)
print("plain", plain.hex(), flush=True)
c.close()
