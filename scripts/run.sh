#!/usr/bin/env bash
# `make run`: the engine process and its driver land later; until then say what this will run.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -x build/release/engine/bridge/veyraCore ] && [ -f scripts/drive.py ]; then
  exec python3 scripts/drive.py build/release/engine/bridge/veyraCore scripts/sample-profile.yaml
fi
echo "make run will start veyraCore under scripts/drive.py with scripts/sample-profile.yaml"
echo "(the engine process is not built yet; 'make test' builds and tests the engine libraries)"
