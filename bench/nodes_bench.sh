#!/bin/sh
# Cost of the controller commands on a big reply: `nodes`, `use 2` and
# `status` against a static server that sends a pre-encoded 3 MB /proxies
# body (5,000 proxies in 20 groups, each group listing every proxy),
# beside /bin/true and `curl -s <controller>/proxies -o /dev/null` in the
# same run (hyperfine -N, in five rounds). Prints the median wall time and
# peak memory of each and the ratios to curl (the median of the rounds').
# Goal: each command within 1.0x curl.
# Usage: bench/nodes_bench.sh [build-dir] [runs]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-100}
cli=$build/tarvelnost-cli
if [ ! -x "$cli" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" tarvelnost-cli >/dev/null
fi
exec python3 bench/nodes_bench.py "$cli" "$runs"
