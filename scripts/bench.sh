#!/usr/bin/env bash
# Builds the release build with the benchmarks and runs them all (or those named).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVIK_TESTS=OFF -DORVIK_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)"
for b in build/bench/bench/*_bench; do
  name=$(basename "$b")
  if [ $# -eq 0 ] || [[ " $* " == *" $name "* ]]; then
    echo "== $name"
    "$b" --benchmark_counters_tabular=true
  fi
done
for s in bench/*.sh; do
  [ -e "$s" ] || continue
  name=$(basename "$s" .sh)
  if [ $# -eq 0 ] || [[ " $* " == *" $name "* ]]; then
    echo "== $name"
    bash "$s" build/bench
  fi
done
