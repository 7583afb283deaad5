#!/bin/sh
# Installs the dependencies, builds the program (build/) and the sanitizer
# test build (build-asan/), and runs every test. Exit status: the tests'.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELNOST_TESTS=ON >/dev/null
ninja -C build -j"$jobs" tarvelnost-cli
cmake -S . -B build-asan -G Ninja -DTARVELNOST_SANITIZE=ON >/dev/null
ninja -C build-asan -j"$jobs"
status=0
# Every fuzz target for a few seconds from its seed corpus (libFuzzer,
# AddressSanitizer, UBSan); scripts/fuzz.sh runs them longer.
./scripts/fuzz.sh "${FUZZ_SECONDS:-3}" || status=1
ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900 || status=1
exit "$status"
