#!/bin/sh
# Wall time of `start` against the core's own time to answer its
# controller (goal: at most 1.5x). The core is the stand-in unless one is
# named. Usage: bench/start_bench.sh [build-dir] [core] [rounds]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
cli=$build/tarvelnost-cli
core=${2:-$build/tools/standin-core/standin-core}
if [ ! -x "$cli" ] || [ ! -x "$build/bench/start_bench" ] || [ ! -x "$core" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" tarvelnost-cli standin-core start_bench >/dev/null
fi
exec "$build/bench/start_bench" "$cli" "$core" "${3:-30}"
