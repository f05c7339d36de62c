#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang-16 and runs each for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
if [ ! -f fuzz/CMakeLists.txt ]; then echo "fuzz: no targets yet"; exit 0; fi
cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/fuzz
for t in build/fuzz/fuzz_*; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  mkdir -p "build/fuzz/corpus/$name"
  seeds=()
  [ -d "fuzz/corpus/${name#fuzz_}" ] && seeds=("fuzz/corpus/${name#fuzz_}")
  echo "== $name for ${secs}s"
  "$t" -max_total_time="$secs" -print_final_stats=1 "build/fuzz/corpus/$name" "${seeds[@]}"
done
