#!/usr/bin/env bash
# Installs what is missing, builds the test build (AddressSanitizer + UndefinedBehaviorSanitizer)
# and the fuzz build (clang + libFuzzer), and runs every test. Any failure or sanitizer report
# makes the script exit non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DORVIK_FUZZ=ON -DORVIK_TESTS=OFF >/dev/null
cmake --build build/fuzz -j "$jobs"
(cd build/fuzz && ctest --output-on-failure -j "$jobs")

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVIK_SANITIZE=ON >/dev/null
cmake --build build/test -j "$jobs"
(cd build/test && ctest --output-on-failure -j "$jobs")
