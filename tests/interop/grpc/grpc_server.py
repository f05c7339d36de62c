#!/usr/bin/python3
"""gRPC tunnel peer: a generic handler for /<service>/Tun whose messages hold one bytes field
(number 1). Each call echoes its payloads, or relays them to a TCP backend and back.

  grpc_server.py <service> [--tls CERT KEY] [--relay HOST:PORT]

Prints "listening <port>" once it serves on 127.0.0.1 (port chosen by the system), and
"call <peer address>" for each call."""
import socket
import sys
import threading
from concurrent import futures

import grpc


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def encode(payload):
    return b"\x0a" + varint(len(payload)) + payload


def decode(msg):
    if not msg:
        return b""
    if msg[0] != 0x0A:
        raise ValueError("field 1 expected")
    n, shift, i = 0, 0, 1
    while True:
        b = msg[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    return msg[i:i + n]


def main():
    args = sys.argv[1:]
    service = args.pop(0)
    tls = relay = None
    while args:
        a = args.pop(0)
        if a == "--tls":
            tls = (args.pop(0), args.pop(0))
        elif a == "--relay":
            relay = args.pop(0)

    def tun(requests, context):
        print("call", context.peer(), flush=True)
        if relay is None:
            for r in requests:
                yield r
            return
        host, port = relay.rsplit(":", 1)
        s = socket.create_connection((host, int(port)))

        def up():
            try:
                for r in requests:
                    s.sendall(r)
            finally:
                try:
                    s.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        threading.Thread(target=up, daemon=True).start()
        while True:
            b = s.recv(65536)
            if not b:
                break
            yield b
        s.close()

    handler = grpc.method_handlers_generic_handler(service, {
        "Tun": grpc.stream_stream_rpc_method_handler(
            tun, request_deserializer=decode, response_serializer=encode)})
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=64))
    server.add_generic_rpc_handlers((handler,))
    if tls:
        with open(tls[0], "rb") as f:
            cert = f.read()
        with open(tls[1], "rb") as f:
            key = f.read()
        port = server.add_secure_port("127.0.0.1:0", grpc.ssl_server_credentials([(key, cert)]))
    else:
        port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print("listening", port, flush=True)
    server.wait_for_termination()


if __name__ == "__main__":
    main()
