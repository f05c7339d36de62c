#!/usr/bin/env bash
# Runs every Google Benchmark binary of a build folder, then every load script under bench/
# (each given the build folder). A failing run is reported and the rest still run.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/release}
failed=0
while IFS= read -r b; do
  # Bench-only servers and fronts (run by the scripts below) are not Google Benchmark binaries.
  "$b" --benchmark_list_tests=true >/dev/null 2>&1 || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true || { echo "bench: $b FAILED"; failed=$((failed + 1)); }
done < <(find "$dir/bench" -type f -name 'veyra_bench_*' -perm -u+x | sort)
while IFS= read -r s; do
  echo "== $s"
  bash "$s" "$dir" || { echo "bench: $s FAILED"; failed=$((failed + 1)); }
done < <(find bench -name '*.sh' | sort)
[ "$failed" -eq 0 ]
