#!/usr/bin/env bash
# Runs every benchmark binary of a build folder and prints their tables.
set -euo pipefail
dir=${1:-build/release}
shopt -s nullglob
for b in "$dir"/bench/veyra_bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
for s in bench/*.sh; do
  echo "== $(basename "$s")"
  bash "$s" "$dir"
done
