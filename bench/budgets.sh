#!/bin/sh
# Every standing speed and memory budget in one run, each figure printed
# with its goal, so that a change that loses one shows:
#   update memory   peak <= 3 x subscription + 8 MiB at 3 MB and 32 MB
#                   (bench/update_memory.sh; --all adds 100 KB and 64 MiB)
#   node commands   nodes, use, status against curl of the same reply
#                   (bench/nodes_bench.sh)
#   start-up        `paths` <= 1.3 x /bin/true (bench/startup.sh)
#   extraction      >= 3 x the throughput of gzip -dc (bench/extract_bench.sh)
# Exits non-zero when the memory budget fails; the timed figures are for a
# quiet machine and are only printed.
# Usage: bench/budgets.sh [--all] [build-dir]   (an optimised build, no sanitizers)
set -u
cd "$(dirname "$0")/.."
all=
if [ "${1:-}" = "--all" ]; then all=--all; shift; fi
build=${1:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELNOST_SANITIZE=OFF >/dev/null
fi
ninja -C "$build" tarvelnost-cli demo-panel profile_bench extract_bench >/dev/null || exit 1
status=0
sh bench/update_memory.sh $all "$build" || status=1
echo "node commands:"
sh bench/nodes_bench.sh "$build" 2>&1 | grep -iE 'x curl|goal' | sed 's/^/  /'
echo "start-up:"
sh bench/startup.sh "$build/tarvelnost-cli" 2>&1 | grep -E '^ratio' | sed 's/^ratio */  paths against \/bin\/true: /'
echo "extraction:"
sh bench/extract_bench.sh "$build" 2>&1 | grep -E 'speed-up|peak memory' | sed 's/^/  /'
exit $status
