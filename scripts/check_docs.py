#!/usr/bin/python3
"""Checks that docs/architecture.md names every package folder under engine/ and app/.

A folder counts as named when its path from engine/ or app/ (or from one of its parents) stands
in backticks, alone or inside a brace list: `engine/transport/vless`, `vless`, or
`shadowsocks/{core,method}`. Prints the folders it misses and exits 1 when there are any.
"""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
doc = open(os.path.join(root, "docs", "architecture.md"), encoding="utf-8").read()

named = set()
for tok in re.findall(r"`([^`\n]+)`", doc):
    m = re.fullmatch(r"([\w./-]*?)\{([\w,/.-]+)\}", tok)
    if m:
        for part in m.group(2).split(","):
            named.add((m.group(1) + part).strip("/"))
    else:
        named.add(tok.strip("/"))

missing = []
for top in ("engine", "app"):
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
        dirnames[:] = [d for d in dirnames if d not in ("testdata", "node_modules")]
        if "CMakeLists.txt" not in filenames or dirpath == os.path.join(root, top):
            continue
        rel = os.path.relpath(dirpath, root)
        parts = rel.split(os.sep)
        # Any tail of the path names it: engine/transport/anytls/session, transport/anytls/session,
        # anytls/session, session.
        if not any("/".join(parts[i:]) in named for i in range(len(parts))):
            missing.append(rel)

for m in sorted(missing):
    print(f"docs/architecture.md does not name {m}")
sys.exit(1 if missing else 0)
