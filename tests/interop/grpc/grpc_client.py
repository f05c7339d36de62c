#!/usr/bin/python3
"""gRPC tunnel client (python3-grpcio): one call to /<service>/Tun on 127.0.0.1:<port> in
clear text, sending each argument as one message and printing "echo <text>" per message back.

  grpc_client.py <port> <service> <payload>..."""
import sys

import grpc

from grpc_server import decode, encode


def main():
    port, service, payloads = sys.argv[1], sys.argv[2], sys.argv[3:]
    with grpc.insecure_channel("127.0.0.1:" + port) as ch:
        tun = ch.stream_stream("/" + service + "/Tun", request_serializer=encode,
                               response_deserializer=decode)
        got = b""
        want = b"".join(p.encode() for p in payloads)
        call = tun(iter([p.encode() for p in payloads]), timeout=20)
        for m in call:
            got += m
            if len(got) >= len(want):
                break
        print("echo", got.decode(), flush=True)
        call.cancel()


if __name__ == "__main__":
    main()
