#!/usr/bin/env bash
# Parse of the benchmark profile beside the C loader of python3-yaml reading the same file,
# each in its own process: CPU seconds and peak memory of both.
set -euo pipefail
dir=${1:-build/release}
bin="$dir/bench/config/veyra_bench_config"
[ -x "$bin" ] || { echo "parse_anchor.sh: $bin not built"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
VEYRA_CONFIG_PROFILE_OUT="$work/profile.yaml" "$bin" --benchmark_filter=BM_Parse \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_counters_tabular=true
/usr/bin/python3 - "$work/profile.yaml" <<'PY'
import resource, sys, time, yaml
runs = []
for _ in range(3):
    with open(sys.argv[1], "rb") as f:
        start = time.process_time()
        yaml.load(f, Loader=yaml.CSafeLoader)
        runs.append(time.process_time() - start)
rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(f"python3-yaml CSafeLoader: cpu {min(runs):.3f} s (best of 3), maxrss {rss:.1f} MiB")
PY
