#!/usr/bin/python3
"""gRPC tunnel client over TLS (python3-grpcio): one call to /<service>/Tun on 127.0.0.1:<port>
whose first message is the hex-decoded request head followed by an HTTP GET for /; prints the
bytes that came back, as text, once the call ends.

  grpc_tunnel_client.py <port> <service> <ca-file> <head-hex>"""
import os
import sys

import grpc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "grpc"))
from grpc_server import decode, encode  # noqa: E402


def main():
    port, service, ca, head = sys.argv[1], sys.argv[2], sys.argv[3], bytes.fromhex(sys.argv[4])
    with open(ca, "rb") as f:
        creds = grpc.ssl_channel_credentials(root_certificates=f.read())
    opts = [("grpc.ssl_target_name_override", "localhost")]
    with grpc.secure_channel("127.0.0.1:" + port, creds, options=opts) as ch:
        tun = ch.stream_stream("/" + service + "/Tun", request_serializer=encode,
                               response_deserializer=decode)
        req = head + b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        got = b""
        try:
            for m in tun(iter([req]), timeout=15):
                got += m
        except grpc.RpcError as e:
            if not got:
                print("error", e.code(), flush=True)
                return
        sys.stdout.write(got.decode("latin-1"))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
