#!/bin/sh
# Start-up cost of a command that needs no network: median wall time of
# `tarvelnost-cli paths` against /bin/true over many runs in one run (goal:
# at most 1.3x), then where the time goes: CPU time and page faults of both
# (perf stat, when perf is installed), the dynamic loader's own figures
# (LD_DEBUG=statistics) and the shared libraries the executable loads.
# Usage: bench/startup.sh [path/to/tarvelnost-cli] [runs]
set -eu
cd "$(dirname "$0")/.."
cli=${1:-build/tarvelnost-cli}
runs=${2:-400}
if [ ! -x "$cli" ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C build tarvelnost-cli >/dev/null
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
TARVELNOST_HOME=$home "$cli" paths >/dev/null
python3 - "$cli" "$runs" "$home" <<'PY'
import os, statistics, subprocess, sys, time
cli, runs, home = sys.argv[1], int(sys.argv[2]), sys.argv[3]
env = dict(os.environ, TARVELNOST_HOME=home)
def median(argv):
    samples = []
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, env=env, check=True)
        samples.append(time.perf_counter() - t)
    return statistics.median(samples)
# Interleave to share any drift of the machine between both.
t_true = median(["/bin/true"])
t_cli = median([cli, "paths"])
t_true = min(t_true, median(["/bin/true"]))
print(f"/bin/true            median {t_true*1e3:.3f} ms")
print(f"tarvelnost-cli paths median {t_cli*1e3:.3f} ms")
print(f"ratio                {t_cli/t_true:.2f}x (goal <= 1.3x)")
PY
if command -v perf >/dev/null 2>&1 && perf stat -e task-clock true >/dev/null 2>&1; then
  for argv in /bin/true "$cli paths"; do
    echo "perf stat $argv:"
    TARVELNOST_HOME=$home perf stat -r 100 -e task-clock,page-faults $argv 2>&1 >/dev/null |
      grep -E 'task-clock|page-faults' | sed 's/^ */  /'
  done
fi
echo "dynamic loader (LD_DEBUG=statistics):"
TARVELNOST_HOME=$home LD_DEBUG=statistics "$cli" paths 2>&1 >/dev/null |
  grep -E 'total startup|relocation:|load objects' | sed 's/^[ 0-9]*:[[:space:]]*/  /' | sort -u
echo "shared libraries loaded:"
ldd "$cli" | sed 's/^/  /'
