#!/usr/bin/python3
"""HTTP/2 peer (python3-h2), clear text with prior knowledge: answers every request with a 200
head at once and echoes its body. Prints "listening <port>" on 127.0.0.1 and, per request,
"request <method> <authority> <path> <accept-encoding>"."""
import socket
import sys
import threading

import h2.config
import h2.connection
import h2.events


def serve(sock):
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    while True:
        data = sock.recv(65536)
        if not data:
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                h = {k.decode(): v.decode() for k, v in ev.headers}
                print("request", h.get(":method"), h.get(":authority"), h.get(":path"),
                      h.get("accept-encoding"), flush=True)
                conn.send_headers(ev.stream_id, [(":status", "200")])
            elif isinstance(ev, h2.events.DataReceived):
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                if ev.data:
                    conn.send_data(ev.stream_id, ev.data)
            elif isinstance(ev, h2.events.StreamEnded):
                conn.end_stream(ev.stream_id)
        out = conn.data_to_send()
        if out:
            sock.sendall(out)
    sock.close()


def main():
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(16)
    print("listening", ls.getsockname()[1], flush=True)
    while True:
        s, _ = ls.accept()
        threading.Thread(target=serve, args=(s,), daemon=True).start()


if __name__ == "__main__":
    main()
