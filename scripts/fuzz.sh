#!/bin/sh
# Builds the libFuzzer targets with clang, AddressSanitizer and UBSan, and
# runs each for SECONDS (default 10) from its seed corpus in fuzz/corpus.
# New inputs go to a scratch corpus; crashes to fuzz/crashes/.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-10}
[ $# -gt 0 ] && shift
# RapidJSON 1.1 adds an offset to a null stack pointer before its first
# allocation (harmless, fixed upstream); clang's UBSan reports it, so that one
# check is made recoverable and the header suppressed.
export UBSAN_OPTIONS="suppressions=$(pwd)/fuzz/ubsan.supp:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$(pwd)/fuzz/lsan.supp"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTARVELNOST_FUZZ=ON \
  -DTARVELNOST_SANITIZE=ON -DTARVELNOST_TESTS=OFF >/dev/null
targets=${*:-$(cd fuzz && ls *_fuzz.cc | sed 's/_fuzz\.cc$//')}
for t in $targets; do ninja -C build-fuzz "fuzz_$t" >/dev/null; done
mkdir -p fuzz/crashes
status=0
for t in $targets; do
  scratch=$(mktemp -d)
  mkdir -p "fuzz/corpus/$t"
  log=$(mktemp)
  if ./build-fuzz/fuzz/fuzz_$t -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="fuzz/crashes/$t-" -print_final_stats=1 "$scratch" "fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz_$t: ok, $runs executions in ${seconds}s"
  else
    echo "fuzz_$t: FAILED"; tail -40 "$log"; status=1
  fi
  rm -rf "$scratch" "$log"
done
exit $status
