#!/bin/sh
# Cost of the controller commands on a big subscription: `nodes`, `use 2`
# and `status` against the stand-in core serving 5,000 proxies in 20 groups
# (about 3 MB of /proxies JSON), beside /bin/true and a plain
# `curl -s <controller>/proxies -o /dev/null` in the same run. Prints the
# median wall time and peak memory of each. Goal: nodes within 2x curl.
# Usage: bench/nodes_bench.sh [build-dir] [runs]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-40}
cli=$build/tarvelnost-cli
core=$build/tools/standin-core/standin-core
if [ ! -x "$cli" ] || [ ! -x "$core" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" tarvelnost-cli standin-core >/dev/null
fi
exec python3 bench/nodes_bench.py "$cli" "$core" "$runs"
