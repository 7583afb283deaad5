#!/bin/sh
# Start-up cost of a command that needs no network: wall time of
# `tarvelnost-cli paths` against /bin/true, the two run in alternation many
# times (goal: the median ratio of the pairs at most 1.3x), then where the
# time goes: CPU time and page faults of both (perf stat, when perf is
# installed), the dynamic loader's own figures (LD_DEBUG=statistics) and the
# shared libraries the executable loads.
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
def once(argv):
    t = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, env=env, check=True)
    return time.perf_counter() - t
# One run of each in turn, so that both share any drift of a busy machine;
# the ratio is the median of the pairs' ratios.
t_true, t_cli, ratios = [], [], []
for i in range(runs):
    pair = (once(["/bin/true"]), once([cli, "paths"])) if i % 2 == 0 else \
        tuple(reversed((once([cli, "paths"]), once(["/bin/true"]))))
    t_true.append(pair[0])
    t_cli.append(pair[1])
    ratios.append(pair[1] / pair[0])
print(f"/bin/true            median {statistics.median(t_true)*1e3:.3f} ms")
print(f"tarvelnost-cli paths median {statistics.median(t_cli)*1e3:.3f} ms")
print(f"ratio                {statistics.median(ratios):.2f}x (goal <= 1.3x)")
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
