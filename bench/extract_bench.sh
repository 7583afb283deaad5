#!/bin/sh
# Extraction of the carried core: throughput and peak memory of the
# program's whole-buffer extraction against `gzip -dc` on the same member
# in the same run. When the carried core is small (the development stand-in),
# a 49 MB member made of this machine's own executables and libraries is
# measured instead, which compresses about as a core executable does.
# Goals: at least 3x the throughput of gzip -dc; peak memory at most the
# compressed member and its output (both resident when the one
# decompression call ends) plus 8 MiB.
# Usage: bench/extract_bench.sh [build-dir]   (an optimised build, no sanitizers)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-bench-extract}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELNOST_SANITIZE=OFF >/dev/null
fi
ninja -C "$build" extract_bench >/dev/null
bench="$build/bench/extract_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

size=$("$bench" --carried-size)
if [ "$size" -ge 40000000 ]; then
  "$bench" - "$work"
else
  echo "the carried core is small ($size bytes): measuring a generated 49 MB member"
  find /usr/lib/x86_64-linux-gnu /usr/bin -maxdepth 1 -type f -size +100k 2>/dev/null | sort |
    xargs cat 2>/dev/null | head -c 49000000 >"$work/member"
  gzip -6 -n "$work/member"
  "$bench" "$work/member.gz" "$work"
fi
