#!/bin/sh
# The runtime patch and the whole refresh on a generated subscription of
# 10,000 proxies of mixed types, 20 groups that each list every proxy and
# 5,000 rules, one file in block style and one in flow style.
#
# Patch: median time of the patch itself and peak memory of the process,
# against two references doing the same round trip on the same file in the
# same run: Go's yaml.v3 decoding into a map and encoding again, and
# Python's yaml with the libyaml C loader and dumper.
# Refresh: `tarvelnost-cli update` against the demo panel on loopback
# serving the same file: median wall time and peak memory.
#
# Goals: the patch at least 2x faster than Go and 4x faster than Python,
# peak memory below Go's and at most 12x the file size.
# Usage: bench/profile.sh [build-dir] [runs]   (an optimised build, no sanitizers)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-bench-profile}
runs=${2:-5}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELNOST_SANITIZE=OFF >/dev/null
fi
ninja -C "$build" profile_bench tarvelnost-cli demo-panel >/dev/null
# Go's yaml.v3 from the Debian package, offline.
GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS= GOPROXY=off GOCACHE="$PWD/$build/go-cache" \
  go build -o "$build/bench/profile_roundtrip_go" bench/profile_roundtrip.go
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 bench/profile_gen.py block "$work/block.yaml"
python3 bench/profile_gen.py flow "$work/flow.yaml"

python3 - "$build" "$work" "$runs" <<'PY'
import json, os, statistics, subprocess, sys, time, urllib.request

build, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
MB = 1024 * 1024
sys.path.insert(0, "bench")
from demo_session import demo_session

def run(argv, env=None):
    """Wall seconds, peak resident bytes and output of one child."""
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out = p.stdout.read()
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit("%s failed: %s" % (argv[0], (out + err).decode(errors="replace")))
    return wall, usage.ru_maxrss * 1024, out.decode()

programs = [
    ("patch (ours)", [os.path.join(build, "bench", "profile_bench")]),
    ("Go yaml.v3", [os.path.join(build, "bench", "profile_roundtrip_go")]),
    ("Python yaml C", [sys.executable, "bench/profile_roundtrip.py"]),
]

summary = {}
for style in ("block", "flow"):
    path = os.path.join(work, style + ".yaml")
    size = os.path.getsize(path)
    samples = {name: ([], []) for name, _ in programs}
    # Interleaved, so that drift of the shared machine hits all alike.
    for _ in range(runs):
        for name, argv in programs:
            _, peak, out = run(argv + [path])
            samples[name][0].append(float(out.split()[0]))
            samples[name][1].append(peak)
    print("%s style: %.1f MB, %d runs" % (style, size / MB, runs))
    print("  %-14s %10s %12s %9s" % ("", "median s", "peak MB", "x file"))
    for name, _ in programs:
        t = statistics.median(samples[name][0])
        m = statistics.median(samples[name][1])
        summary[(style, name)] = (t, m)
        print("  %-14s %10.3f %12.1f %9.1f" % (name, t, m / MB, m / size))
    ours_t, ours_m = summary[(style, "patch (ours)")]
    go_t, go_m = summary[(style, "Go yaml.v3")]
    py_t, _ = summary[(style, "Python yaml C")]
    print("  speed: %.1fx Go (goal >= 2), %.1fx Python (goal >= 4)" % (go_t / ours_t, py_t / ours_t))
    print("  memory: %.2f of Go's (goal < 1), %.1fx the file (goal <= 12)" % (ours_m / go_m, ours_m / size))

# The whole refresh through the program against the demo panel.
cli = os.path.join(build, "tarvelnost-cli")
panel_bin = os.path.join(build, "tools", "demo-panel", "demo-panel")
for style in ("block", "flow"):
    path = os.path.join(work, style + ".yaml")
    with demo_session(panel_bin, path) as (base, auth):
        home = os.path.join(work, "home-" + style)
        data = os.path.join(home, "data")
        os.makedirs(data)
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump({"token": auth, "api_base_url": base}, f)
        env = dict(os.environ, HOME=home, TARVELNOST_HOME=data)
        env.pop("TARVELNOST_API", None)
        walls, peaks = [], []
        for _ in range(runs):
            wall, peak, _ = run([cli, "update"], env)
            walls.append(wall)
            peaks.append(peak)
        size = os.path.getsize(path)
        print("update (%s, %.1f MB over loopback): median %.3f s, peak %.1f MB (%.1fx the file)"
              % (style, size / MB, statistics.median(walls), statistics.median(peaks) / MB,
                 statistics.median(peaks) / size))
PY
