#!/usr/bin/env bash
# `make run`: with a display ($DISPLAY or $WAYLAND_DISPLAY) builds the App (veyra_app, libApp.so
# and veyraCore beside them) and opens its window; Ctrl-C ends it. Without one (or with
# HEADLESS=1) it builds veyraCore and runs it under scripts/drive.py, which plays the App: a
# private socket and home, a MATCH,DIRECT profile and the App's default settings with
# "mixed-port" 7890 (or $PORT); Ctrl-C stops both. VEYRA_CORE names an engine binary to use
# instead of building (headless only).
# The build uses as many jobs as the processors this process may run on (JOBS=N overrides) and
# shows its progress on one line; its whole output is kept in build/release/make-run.log.
set -euo pipefail
cd "$(dirname "$0")/.."

# Builds the release targets given, printing ninja's [n/N] line in place.
build_release() {
  local jobs="${JOBS:-$(nproc)}" log=build/release/make-run.log
  mkdir -p build/release
  echo "make run: building $* in release mode with ${jobs} jobs (the first build takes a while;" \
    "later ones only rebuild what changed)"
  cmake --preset release >"$log" 2>&1 || { cat "$log"; return 1; }
  local rc
  set +e
  cmake --build --preset release --target "$@" -j "$jobs" 2>&1 | tee -a "$log" |
    awk -v tty="$([ -t 1 ] && echo 1 || echo 0)" '
      /^\[[0-9]+\/[0-9]+\]/ {
        line = substr($0, 1, 100)
        if (tty == 1) { printf "\r\033[K%s", line; fflush() } else if (++n % 50 == 1) print line
        next
      }
      END { if (tty == 1) printf "\r\033[K" }'
  rc=${PIPESTATUS[0]}
  set -e
  if [ "$rc" -ne 0 ]; then
    echo "make run: the build failed; its last lines (all in $log):"
    grep -v '^\[[0-9]*/[0-9]*\]' "$log" | tail -40
    return "$rc"
  fi
  echo "make run: built"
}

if [ -z "${HEADLESS:-}" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${VEYRA_CORE:-}" ]; then
  build_release veyra_app
  echo "make run: starting the App (its window opens; Ctrl-C ends it)"
  # The App's own handler of SIGINT runs its full exit (proxy, engine and system proxy off).
  exec build/release/app/runner/veyra_app
fi

core="${VEYRA_CORE:-}"
if [ -z "$core" ]; then
  build_release veyraCore
  core=build/release/engine/bridge/veyraCore
fi
# Debian's interpreter: another python3 may come first on PATH.
exec /usr/bin/python3 scripts/drive.py "$core"
