#!/bin/bash
# Congestion controllers over a shaped path (two namespaces, tbf, the TUN delay/loss shim):
# the engine's QUIC with each controller, kernel TCP (iperf3 -C bbr/cubic) and ngtcp2
# (gtlsserver/gtlsclient --cc=bbr/bbr2/cubic). Needs root. Builds the release bench programs.
#   bench/congestion/congestion_bench.sh
# Environment: DURATION (30 s), LOSSES (0,1,5 %), RATE_MBIT (50), DELAY_MS (40),
# ONLY (comma-separated run names), JSON_OUT (a file for the raw results).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/release}
if [ ! -f "$build/build.ninja" ]; then cmake --preset release -S "$root" >/dev/null; fi
cmake --build "$build" --target veyra_bench_congestion_quic veyra_bench_congestion_shim -j3 >/dev/null
BIN=$build/bench/congestion exec /usr/bin/python3 "$root/bench/congestion/congestion_bench.py"
