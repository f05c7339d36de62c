#!/usr/bin/env bash
# `make run`: builds veyraCore and runs it under scripts/drive.py, which plays the App: a private
# socket and home, a MATCH,DIRECT profile and the App's default settings with "mixed-port" 7890
# (or $PORT). Ctrl-C stops both. VEYRA_CORE names an engine binary to use instead of building.
set -euo pipefail
cd "$(dirname "$0")/.."
core="${VEYRA_CORE:-}"
if [ -z "$core" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target veyraCore -j "${JOBS:-3}" >/dev/null
  core=build/release/engine/bridge/veyraCore
fi
# Debian's interpreter: another python3 may come first on PATH.
exec /usr/bin/python3 scripts/drive.py "$core"
