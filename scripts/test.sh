#!/usr/bin/env bash
# Installs what is missing, builds the test build (AddressSanitizer + UndefinedBehaviorSanitizer),
# the fuzz build (clang + libFuzzer) and the ThreadSanitizer build of the tests whose code runs on
# several threads, and runs them. Any failure or sanitizer report makes the script exit non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)

# A finished build's object files and precompiled headers are needed again only to rebuild it.
# Where the disk is short, they are removed before the next build starts, so the run needs room
# for about one build at a time (the sanitizer build, the largest, takes about 10 GB).
mkdir -p build
prune_if_short() {
  local avail_kb
  avail_kb=$(df --output=avail -k build | tail -1)
  if [ "$avail_kb" -lt $((16 * 1024 * 1024)) ]; then
    echo "== $((avail_kb / 1024)) MB free: removing the object files of $*"
    find "$@" \( -name '*.o' -o -name '*.gch' \) -delete
  fi
}

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DORVIK_FUZZ=ON -DORVIK_TESTS=OFF >/dev/null
cmake --build build/fuzz -j "$jobs"
(cd build/fuzz && ctest --output-on-failure -j "$jobs")

prune_if_short build/fuzz
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVIK_SANITIZE=ON >/dev/null
cmake --build build/test -j "$jobs"
(cd build/test && ctest --output-on-failure -j "$jobs")

# ThreadSanitizer: the service host (runtime, WebSocket server and transport, dispatcher, log
# stream and file logger, guards), the records' concurrency test, the discovery registries'
# races, the I/O monitor registry under load, and bulk template apply against in-process simulated
# devices (its applies, their slots and pushes, and the service binary doing it end to end). Only
# those tests are built, at -O1, and each executable runs its cases in one process (a process per
# case would spend most of the time starting ThreadSanitizer); a race report makes the process
# exit non-zero, and a service binary that reports one fails its test by its exit code.
tsan_tests="service;records/records_concurrency_test.cpp"
tsan_tests+=";discovery/discovery_service_test.cpp;discovery/device_manager_test.cpp"
tsan_tests+=";discovery/adapter_contract_test.cpp;discovery/ghost_race_test.cpp"
tsan_tests+=";templates/sensor_code_map_test.cpp;templates/baseline_merge_threads_test.cpp"
tsan_tests+=";templates/bulk_template_applicator_test.cpp;templates/template_handler_test.cpp"
tsan_tests+=";app/template_process_test.cpp"
tsan_tests+=";bridge/io_monitor_threads_test.cpp;upgrade/recovery_arming_state_test.cpp;upgrade/operation_push_queue_test.cpp"
prune_if_short build/fuzz build/test
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" \
  -DORVIK_TSAN=ON -DORVIK_TEST_SIM_LIBRARY=ON "-DORVIK_TEST_FOLDERS=$tsan_tests" >/dev/null
cmake --build build/tsan -j "$jobs"
for tests in build/tsan/tests/orvik_*_tests; do
  echo "== ThreadSanitizer: $(basename "$tests")"
  TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}" GTEST_BRIEF=1 timeout 900 "$tests"
done
