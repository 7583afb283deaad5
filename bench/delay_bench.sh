#!/bin/sh
# Wall time of `nodes --test` over 200 members against the stand-in core,
# beside the sum of the delays. Usage: bench/delay_bench.sh [build-dir]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
cli=$build/tarvelnost-cli
core=$build/tools/standin-core/standin-core
if [ ! -x "$cli" ] || [ ! -x "$core" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" tarvelnost-cli standin-core >/dev/null
fi
exec python3 bench/delay_bench.py "$cli" "$core"
