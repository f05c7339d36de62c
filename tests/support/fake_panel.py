#!/usr/bin/python3
"""A stand-in for the service panel, its bootstrap links, the remote notice, the time service and
subscription downloads, for the App's account tests.

Usage:
  fake_panel.py [--api-path PATH] [--key-text TEXT --nonce HEX]
  fake_panel.py encipher KEY_TEXT NONCE_HEX TEXT      (prints the base64 of the ciphertext+tag)

Serves HTTP/1.1 on 127.0.0.1 and prints "listening PORT", then "request ROUTE" per request.
Routes: the 21 panel routes under /PATH/ (route words joined by "/"), "link/NAME" (a bootstrap
document: base64 of a JSON configuration), "getTime" (the notice in the header
"x-oss-meta-crc32", enciphered with the key text and nonce), "time" ({"t": seconds}) and
"sub/NAME" (a subscription with "subscription-userinfo" and "content-disposition").
Control, outside the routes: POST /__control/script {"route", "status", "body" (raw text) or
"json", "headers", "delay" (seconds), "hold", "config" (link), "notice" (getTime: an object or
the text "null")}; POST /__control/release {"route"}; POST /__control/reset;
GET /__control/requests gives [{"route", "raw" (base64 of the request as it came)}].
"""
import base64
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def encipher(key_text, nonce_hex, text):
    key = key_text.swapcase().encode()
    data = AESGCM(key).encrypt(bytes.fromhex(nonce_hex), text.encode(), None)
    return base64.b64encode(data).decode()


USER = {
    "email": "user@example.test", "transfer_enable": 107374182400, "last_login_at": 1700000000,
    "created_at": 1690000000, "banned": 0, "remind_expire": 1, "remind_traffic": 1,
    "expired_at": 1900000000, "balance": 1250, "commission_balance": 0, "plan_id": 1,
    "discount": None, "commission_rate": None, "telegram_id": None,
    "uuid": "0c3e9a56-8f3e-4a55-9d0f-2f8a4f0e6c11", "avatar_url": "", "u": 1024, "d": 2048,
    "token": "subtoken", "subscribe_url": "http://127.0.0.1/sub/one?token=subtoken",
    "reset_day": 12,
}
PLAN = {"id": 1, "group_id": 1, "name": "Basic", "month_price": 1000, "transfer_enable": 100,
        "content": "", "show": True, "renew": 1, "created_at": 1690000000,
        "updated_at": 1690000000}

PANEL = {
    "guest/comm/config": ("GET", {"data": {
        "email_whitelist_suffix": ["example.test"], "tos_url": None, "is_email_verify": 1,
        "is_invite_force": 0, "is_recaptcha": 0, "recaptcha_site_key": "",
        "app_description": "fake panel", "app_url": "http://127.0.0.1/", "logo": None}}),
    "passport/auth/login": ("POST", {"data": {"token": "tok", "auth_data": "auth"}}),
    "passport/auth/register": ("POST", {"data": {"token": "tok", "auth_data": "auth"}}),
    "passport/comm/sendEmailVerify": ("POST", {"data": True}),
    "passport/auth/forget": ("POST", {"data": True}),
    "user/info": ("GET", {"data": USER}),
    "user/getSubscribe": ("GET", {"data": dict(USER, plan=PLAN)}),
    "user/plan/fetch": ("GET", {"data": [PLAN]}),
    "user/coupon/check": ("POST", {"data": {"code": "C", "type": 1, "value": 100}}),
    "user/order/save": ("POST", {"data": "2024010100000001"}),
    "user/order/fetch": ("GET", {"data": []}),
    "user/order/detail": ("GET", {"data": {"trade_no": "2024010100000001", "status": 0}}),
    "user/order/check": ("GET", {"data": 0}),
    "user/order/getPaymentMethod": ("GET", {"data": [{"id": 1, "name": "card", "payment": "card"}]}),
    "user/order/checkout": ("POST", {"type": 1, "data": "http://127.0.0.1/pay"}),
    "user/order/cancel": ("POST", {"data": True}),
    "user/invite/fetch": ("GET", {"data": {"codes": [], "stat": [0, 0, 0, 0, 0]}}),
    "user/invite/save": ("GET", {"data": True}),
    "user/redeemgiftcard": ("POST", {"data": True, "type": 1, "value": 100}),
    "user/notice/fetch": ("GET", {"data": [], "total": 0}),
    "user/stat/getTrafficLog": ("GET", {"data": []}),
}

api_path = "api/v1"
key_text = "aB3dE5fG7hJ9kL1mN2pQ4rS6tU8vW0xY"
nonce_hex = "a1b2c3d4e5f60718293a4b5c"
lock = threading.Lock()
scripts = {}
holds = {}
requests = []


def say(line):
    # One write per line under the lock: lines of concurrent requests never interleave.
    with lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def hold_of(route):
    with lock:
        return holds.setdefault(route, threading.Event())


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def control(self, what, body):
        global scripts, requests
        if what == "requests":
            with lock:
                return self.answer(200, json.dumps(requests).encode())
        data = json.loads(body or b"{}")
        with lock:
            if what == "script":
                scripts[data["route"]] = data
                holds[data["route"]] = threading.Event()
            elif what == "release":
                holds.setdefault(data["route"], threading.Event()).set()
            elif what == "reset":
                for e in holds.values():
                    e.set()
                scripts, requests = {}, []
                holds.clear()
        self.answer(200, b"{}")

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = urlsplit(self.path).path
        if path.startswith("/__control/"):
            return self.control(path[len("/__control/"):], body)
        prefix = "/" + api_path.strip("/") + "/"
        route = path[len(prefix):] if path.startswith(prefix) else path.lstrip("/")
        raw = self.requestline + "\r\n" + "".join(
            f"{k}: {v}\r\n" for k, v in self.headers.items()) + "\r\n"
        with lock:
            requests.append({"route": route,
                             "raw": base64.b64encode(raw.encode() + body).decode()})
            script = scripts.get(route, {})
        say("request " + route)
        if script.get("hold"):
            hold_of(route).wait(120)
        if script.get("delay"):
            time.sleep(float(script["delay"]))
        status, headers, out = self.default(route, path)
        status = script.get("status", status)
        headers = dict(headers, **script.get("headers", {}))
        if "json" in script:
            out = json.dumps(script["json"]).encode()
        if "body" in script:
            out = script["body"].encode()
        if route.startswith("link/") and "config" in script:
            out = base64.b64encode(json.dumps(script["config"]).encode())
        if route == "getTime" and "notice" in script:
            notice = script["notice"]
            headers["x-oss-meta-crc32"] = notice if isinstance(notice, str) else encipher(
                key_text, nonce_hex, json.dumps(notice))
        self.answer(status, out, headers)

    def default(self, route, path):
        if route in PANEL:
            return 200, {"Content-Type": "application/json"}, json.dumps(PANEL[route][1]).encode()
        if route.startswith("link/"):
            config = {"domain": ["http://127.0.0.1:1"], "api_path": api_path}
            return 200, {}, base64.b64encode(json.dumps(config).encode())
        if route == "getTime":
            notice = {"T": ["veyra"], "S": ""}
            return 200, {"x-oss-meta-crc32": encipher(key_text, nonce_hex, json.dumps(notice))}, b"{}"
        if route == "time":
            return 200, {"Content-Type": "application/json"}, json.dumps({"t": int(time.time())}).encode()
        if route.startswith("sub/"):
            return 200, {"subscription-userinfo": "upload=1; download=2; total=10; expire=3",
                         "content-disposition": "attachment; filename=sub.yaml"}, b"proxies: []\n"
        return 404, {"Content-Type": "application/json"}, b'{"message":"not found"}'

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def main(argv):
    global api_path, key_text, nonce_hex
    if argv and argv[0] == "encipher":
        print(encipher(argv[1], argv[2], argv[3]))
        return
    i = 0
    while i < len(argv):
        if argv[i] == "--api-path":
            api_path = argv[i + 1]
        elif argv[i] == "--key-text":
            key_text = argv[i + 1]
        elif argv[i] == "--nonce":
            nonce_hex = argv[i + 1]
        i += 2
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(f"listening {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv[1:])
