#!/usr/bin/env bash
# Process lookup among 5,000 sockets in 20 processes beside `ss -Htnp`.
#   bench/process/process_bench.sh [BUILD_DIR]
set -euo pipefail
dir=${1:-build/release}
command -v ss >/dev/null || { echo "process_bench: ss is not installed"; exit 1; }
"$dir/bench/process/veyra_bench_process" 100
