#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in the ci build (clang-16, the engine libraries the tests
# use) and runs each for a bounded time.
#   fuzz.sh [SECONDS [NAME...]]   NAME is a target without its fuzz_ prefix; none means all.
# FUZZ_JOBS sets the build's parallel jobs (ninja's default otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
if [ ! -f fuzz/CMakeLists.txt ]; then echo "fuzz: no targets yet"; exit 0; fi
if [ "$secs" -lt 1 ]; then echo "fuzz: SECONDS must be at least 1"; exit 2; fi
cmake --preset ci >/dev/null
bin=build/ci/fuzz
targets=()
for n in "$@"; do targets+=("fuzz_$n"); done
cmake --build --preset ci ${FUZZ_JOBS:+-j "$FUZZ_JOBS"} --target "${targets[@]:-veyra_fuzz_all}"
if [ ${#targets[@]} -eq 0 ]; then
  for t in "$bin"/fuzz_*; do [ -x "$t" ] && targets+=("$(basename "$t")"); done
fi
mkdir -p build/fuzz/logs build/fuzz/artifacts build/fuzz/status
rm -f build/fuzz/status/*
# One target's run; its verdict goes to build/fuzz/status/NAME (ok or the seconds it failed after).
run_one() {
  local name=$1 t=$bin/$1 log=build/fuzz/logs/$1.log t0=$SECONDS seeds=()
  mkdir -p "build/fuzz/corpus/$name"
  [ -d "fuzz/corpus/${name#fuzz_}" ] && seeds=("fuzz/corpus/${name#fuzz_}")
  # One input running a minute is a hang, reported as such (libFuzzer's own bound is 20 minutes).
  if "$t" -max_total_time="$secs" -timeout=60 -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ \
      "build/fuzz/corpus/$name" "${seeds[@]}" >"$log" 2>&1; then
    echo "== $name: $(grep -m1 -o 'Done [0-9]* runs' "$log" || echo done) in $((SECONDS - t0)) s"
    echo ok >"build/fuzz/status/$name"
  else
    echo "fuzz: $name FAILED after $((SECONDS - t0)) s (log $log, inputs in build/fuzz/artifacts/)"
    echo "$((SECONDS - t0))" >"build/fuzz/status/$name"
  fi
}
# Targets run side by side, one per core (FUZZ_PARALLEL to choose); each is one process.
parallel=${FUZZ_PARALLEL:-$(nproc)}
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run_one "$name" &
done
wait
failed=0
failed_names=()
for name in "${targets[@]}"; do
  if [ "$(cat "build/fuzz/status/$name" 2>/dev/null)" != ok ]; then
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
