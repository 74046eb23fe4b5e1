#!/usr/bin/env bash
# Installs what is missing, builds the release build and runs the service with the given
# arguments (JSON-RPC on standard input and output).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

./scripts/install-deps.sh >&2
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVIK_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" >&2
exec build/release/src/qx-orvik-tandle "$@"
