#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang-16 and runs each for a bounded time.
#   fuzz.sh [SECONDS [NAME...]]   NAME is a target without its fuzz_ prefix; none means all.
# FUZZ_JOBS sets the build's parallel jobs (ninja's default otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
if [ ! -f fuzz/CMakeLists.txt ]; then echo "fuzz: no targets yet"; exit 0; fi
if [ "$secs" -lt 1 ]; then echo "fuzz: SECONDS must be at least 1"; exit 2; fi
cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=()
for n in "$@"; do targets+=("fuzz_$n"); done
cmake --build build/fuzz ${FUZZ_JOBS:+-j "$FUZZ_JOBS"} ${targets[@]:+--target "${targets[@]}"}
if [ ${#targets[@]} -eq 0 ]; then
  for t in build/fuzz/fuzz_*; do [ -x "$t" ] && targets+=("$(basename "$t")"); done
fi
failed=0
failed_names=()
mkdir -p build/fuzz/logs
for name in "${targets[@]}"; do
  t=build/fuzz/$name
  mkdir -p "build/fuzz/corpus/$name" build/fuzz/artifacts
  seeds=()
  [ -d "fuzz/corpus/${name#fuzz_}" ] && seeds=("fuzz/corpus/${name#fuzz_}")
  log=build/fuzz/logs/$name.log
  t0=$SECONDS
  # One input running a minute is a hang, reported as such (libFuzzer's own bound is 20 minutes).
  if "$t" -max_total_time="$secs" -timeout=60 -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ \
      "build/fuzz/corpus/$name" "${seeds[@]}" >"$log" 2>&1; then
    echo "== $name: $(grep -m1 -o 'Done [0-9]* runs' "$log" || echo done) in $((SECONDS - t0)) s"
  else
    echo "fuzz: $name FAILED after $((SECONDS - t0)) s (log $log, inputs in build/fuzz/artifacts/)"
    failed=$((failed + 1))
    failed_names+=("$name")
  fi
done
# The failing runs' own reports last, so they are in the lines a CI log's tail shows.
for name in "${failed_names[@]}"; do
  echo "== $name, the end of its run:"
  tail -n 60 "build/fuzz/logs/$name.log"
done
echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed${failed_names[*]:+: ${failed_names[*]}}"
[ "$failed" -eq 0 ]
