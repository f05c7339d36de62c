#!/usr/bin/env bash
# `make run`: with a display ($DISPLAY or $WAYLAND_DISPLAY; headless: `xvfb-run -a make run`)
# builds the App (veyra_app, libApp.so and veyraCore beside them) and opens its window; Ctrl-C
# ends it, and so does VEYRA_RUN_SECONDS=N after N seconds, both through the App's full exit.
# Without a display (or with VEYRA_RUN=engine or HEADLESS=1) it builds veyraCore and runs it under scripts/drive.py, which plays the App: a
# private socket and home, a MATCH,DIRECT profile and the App's default settings with
# "mixed-port" 7890 (or $PORT); Ctrl-C stops both. VEYRA_CORE names an engine binary to use
# instead of building (headless only), VEYRA_APP an App binary (with a display).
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

# Runs the App; with VEYRA_RUN_SECONDS=N it is sent SIGINT after N seconds. Its status is the
# App's.
run_app() {
  local app="$1" seconds="${VEYRA_RUN_SECONDS:-}"
  if [ -z "$seconds" ]; then
    # The App's own handler of SIGINT runs its full exit (proxy, engine and system proxy off).
    exec "$app"
  fi
  case "$seconds" in '' | *[!0-9]*) echo "make run: VEYRA_RUN_SECONDS must be a whole number" >&2; return 2 ;; esac
  "$app" &
  local pid=$! rc=0
  # The timer ends with the App when the App ends first.
  ( sleep "$seconds"; kill -INT "$pid" 2>/dev/null ) &
  local timer=$!
  wait "$pid" || rc=$?
  kill "$timer" 2>/dev/null || true
  wait "$timer" 2>/dev/null || true
  echo "make run: the App ended with status $rc"
  return "$rc"
}

mode="${VEYRA_RUN:-}"
if [ -z "$mode" ]; then
  if [ -z "${HEADLESS:-}" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${VEYRA_CORE:-}" ]; then
    mode=app
  else
    mode=engine
  fi
fi
case "$mode" in
  app)
    if [ -z "${VEYRA_APP:-}" ]; then
      build_release veyra_app veyraCore
    fi
    echo "make run: starting the App (its window opens; Ctrl-C ends it)"
    run_app "${VEYRA_APP:-build/release/app/runner/veyra_app}"
    exit $?
    ;;
  engine) ;;
  *) echo "make run: VEYRA_RUN is app or engine, not '$mode'" >&2; exit 2 ;;
esac

core="${VEYRA_CORE:-}"
if [ -z "$core" ]; then
  build_release veyraCore
  core=build/release/engine/bridge/veyraCore
fi
# Debian's interpreter: another python3 may come first on PATH.
exec /usr/bin/python3 scripts/drive.py "$core"
