#!/usr/bin/python3
"""The App's start as a signed-in user takes it: the App (with the real veyraCore beside it) over
the fake panel, the sign-in kept from an earlier run, a Secret Service in a private session bus.
It must find the panel, accept the stored sign-in, read the subscription once before the home
page, and turn the subscription into a profile the engine validated.

Usage: sign_in_start_test.py VEYRA_APP FAKE_PANEL
Exit 0: passed; 77: a peer is missing (a failure under CI=true); else failed.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

APP, PANEL = sys.argv[1], sys.argv[2]
KEY, NONCE = "aB3dE5fG7hJ9kL1mN2pQ4rS6tU8vW0xY", "a1b2c3d4e5f60718293a4b5c"


def missing(why):
    print("peer unavailable: " + why)
    sys.exit(1 if os.environ.get("CI") == "true" else 77)


def wait_for(what, test, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if test():
            return True
        time.sleep(0.05)
    print("timed out waiting for " + what)
    return False


for tool in ("dbus-run-session", "gnome-keyring-daemon"):
    if not shutil.which(tool):
        missing(tool + " is not installed")

work = tempfile.mkdtemp(prefix="veyra-sign-in-")
panel = subprocess.Popen(["/usr/bin/python3", PANEL], stdout=subprocess.PIPE, text=True)
app = None
try:
    first = panel.stdout.readline().split()
    if len(first) != 2 or first[0] != "listening":
        missing("fake_panel.py did not start")
    origin = "http://127.0.0.1:" + first[1]

    def control(method, what, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(origin + "/__control/" + what, data=data, method=method)
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.read()

    def routes():
        return [r["route"] for r in json.loads(control("GET", "requests"))]

    control("POST", "script", {"route": "link/c", "config": {"domain": [origin]}})
    link = subprocess.run(["/usr/bin/python3", PANEL, "encipher", KEY, NONCE, origin + "/link/c"],
                          capture_output=True, text=True, check=True).stdout.strip()
    values = {"linkText": link, "keyText": KEY, "nonce": NONCE,
              "noticeAddress": origin + "/getTime", "timeService": origin + "/time",
              "chatEmbedHost": "127.0.0.1", "updatePlatformKey": "linux"}
    with open(os.path.join(work, "values.json"), "w") as f:
        json.dump(values, f)
    # A sign-in kept by an earlier version in the preferences: the first load moves it into the
    # Secret Service. The disclaimer was accepted before.
    data = os.path.join(work, "data", "veyra_app")
    os.makedirs(data)
    with open(os.path.join(data, "preferences.json"), "w") as f:
        json.dump({"user_token": "tok", "auth_data": "auth",
                   "config": json.dumps({"appSetting": {"disclaimerAccepted": True}})}, f)

    env = dict(os.environ, HOME=work, XDG_DATA_HOME=os.path.join(work, "data"),
               XDG_RUNTIME_DIR=work, VEYRA_SERVICE_VALUES=os.path.join(work, "values.json"),
               QT_QPA_PLATFORM="offscreen", ASAN_OPTIONS="detect_leaks=0")
    os.chmod(work, 0o700)
    script = ("printf veyra-test | gnome-keyring-daemon --unlock --components=secrets "
              ">/dev/null 2>&1 || exit 3; exec '" + APP + "'")
    out_path = os.path.join(work, "app.out")
    out = open(out_path, "w")
    app = subprocess.Popen(["dbus-run-session", "--", "/bin/sh", "-c", script], env=env,
                           stdout=out, stderr=subprocess.STDOUT, start_new_session=True)

    def console():
        with open(out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    ok = wait_for("the profile made from the subscription",
                  lambda: "使用最佳域名创建成功" in console() or app.poll() is not None, 90)
    text = console()
    if app.poll() == 3:
        missing("gnome-keyring-daemon did not start")
    failures = []
    if not ok or "使用最佳域名创建成功" not in text:
        failures.append("no profile was made")
    lines = [l for l in ("登录init", "用户已登录，直接跳转到主页", "发现用户订阅URL，开始更新配置",
                         "使用最佳域名创建成功") if l in text]
    if lines != sorted(lines, key=text.find) or len(lines) != 4:
        failures.append("console lines out of order or missing: " + repr(lines))
    asked = routes()
    expected = ["getTime", "link/c", "guest/comm/config", "user/info", "user/getSubscribe"]
    # The download runs without being waited for, so the clock check may come before it.
    later = asked[len(expected):]
    if asked[:len(expected)] != expected or "sub/one" not in later:
        failures.append("panel routes: " + repr(asked))
    profiles = os.path.join(data, "profiles")
    if not os.path.isdir(profiles) or not any(n.endswith(".yaml") for n in os.listdir(profiles)):
        failures.append("no profile file under " + profiles)
    if failures:
        print(text)
        print("\n".join(failures))
        sys.exit(1)
    print("passed: " + " → ".join(asked))
finally:
    if app and app.poll() is None:
        os.killpg(app.pid, signal.SIGINT)
        try:
            app.wait(15)
        except subprocess.TimeoutExpired:
            os.killpg(app.pid, signal.SIGKILL)
            app.wait()
    panel.kill()
    panel.wait()
    shutil.rmtree(work, ignore_errors=True)
