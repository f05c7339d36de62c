#!/bin/bash
# Congestion controllers over a shaped path (two namespaces, tbf, the TUN delay/loss shim):
# the engine's QUIC with each controller, kernel TCP (iperf3 -C bbr/cubic) and ngtcp2
# (gtlsserver/gtlsclient --cc=bbr/bbr2/cubic). Needs root. Builds the release bench programs.
# Environment: DURATION (30 s), LOSSES (0,1,5 %), RATE_MBIT (50), DELAY_MS (40),
# ONLY (comma-separated run names), STREAMS (of the engine's flow, 1), JSON_OUT (a file for
# the raw results).
#   bench/congestion/congestion_bench.sh [BUILD_DIR]   (scripts/bench.sh passes its folder)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$root/build/release}")
if [ "$(id -u)" -ne 0 ]; then
  echo "congestion_bench: needs root (namespaces, tc); skipped"
  exit 0
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target veyra_bench_congestion_quic veyra_delay_shim -j3 >/dev/null
BIN=$build/bench/congestion SHIM=$build/tests/support/veyra_delay_shim exec /usr/bin/python3 "$root/bench/congestion/congestion_bench.py"
