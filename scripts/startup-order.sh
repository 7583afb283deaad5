#!/bin/sh
# Regenerates cmake/startup-order.txt: the functions of the executable that
# a start without network runs (`paths`, `version`, `help`, `status` and
# `nodes` without a running core), one mangled name per line. The release
# link places them side by side at the front of the code, so that a start
# faults in a few pages of it instead of pages all over it. Names that no
# longer exist are ignored by the link, so a stale list costs only speed;
# run this after larger changes to the start-up path.
# Needs valgrind (callgrind). Usage: scripts/startup-order.sh [build-dir]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-order}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELNOST_TESTS=OFF >/dev/null
fi
ninja -C "$build" tarvelnost-cli >/dev/null
cli=$(cd "$build" && pwd)/tarvelnost-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for command in paths version help status nodes; do
  TARVELNOST_HOME=$work/data HOME=$work valgrind -q --tool=callgrind --demangle=no \
    --callgrind-out-file="$work/callgrind.$command" "$cli" $command >/dev/null 2>&1 || true
  callgrind_annotate --threshold=100 --inclusive=no "$work/callgrind.$command" 2>/dev/null |
    grep -F "[$cli]" | grep -v '(below main)' | sed -E 's/^.*:([^ :]+) \[.*$/\1/'
done | grep -v '^0x' | LC_ALL=C sort -u >cmake/startup-order.txt
wc -l <cmake/startup-order.txt | sed 's/$/ functions in cmake\/startup-order.txt/'
