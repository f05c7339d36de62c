#!/usr/bin/env bash
# Runs every benchmark binary of a build folder, then every load script under bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/release}
while IFS= read -r b; do
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done < <(find "$dir/bench" -type f -name 'veyra_bench_*' -perm -u+x | sort)
while IFS= read -r s; do
  echo "== $s"
  bash "$s" "$dir"
done < <(find bench -name '*.sh' | sort)
