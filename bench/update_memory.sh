#!/bin/sh
# Peak memory of `tarvelnost-cli update` against the size of the
# subscription it refreshes. The demo panel on loopback serves a generated
# subscription (flow-style proxies of mixed types, 20 groups that each list
# every proxy, 1,000 rules) of about 3 MB and 32 MB, and with --all also
# 100 KB and just under the 64 MiB cap, after a one-proxy subscription
# that shows the fixed cost of a refresh; the record names a node host
# rewrite that matches, so the refresh also rewrites hosts. Each size runs
# in its own temporary data directory; the peak resident memory of the
# program (its getrusage, read by /usr/bin/time) is the median over the runs.
#
# Goal: peak <= 3 x the subscription size + 8 MiB, at every size.
# Beside the fixed cost it prints the floor no refresh can go below: a
# program that only loads libcurl as the program does and makes one GET
# (bench/curl_floor_bench.cc). A goal under that floor is marked so.
# With --keep DIR the opened stored profile of each size is left in DIR
# (sub-<size>.yaml, profile-<size>.yaml), to compare two builds' output.
# Usage: bench/update_memory.sh [--all] [--keep DIR] [build-dir] [runs]
#        (an optimised build, no sanitizers)
set -eu
cd "$(dirname "$0")/.."
all=0
keep=
while [ $# -gt 0 ]; do
  case $1 in
    --all) all=1; shift ;;
    --keep) keep=$2; shift 2 ;;
    *) break ;;
  esac
done
build=${1:-build}
runs=${2:-3}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELNOST_SANITIZE=OFF >/dev/null
fi
ninja -C "$build" tarvelnost-cli demo-panel profile_bench curl_floor_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$build" "$work" "$runs" "$all" "$keep" <<'PY'
import json, os, shutil, statistics, subprocess, sys, urllib.request

build, work, runs, everything, keep = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1", sys.argv[5]
MiB = 1024 * 1024
sys.path.insert(0, "bench")
import profile_gen
from demo_session import demo_session

def subscription(target):
    """Flow-style text of about `target` bytes (proxies scaled to fit)."""
    proxies = 5000
    for _ in range(4):
        text = profile_gen.generate("flow", proxies, 20, 1000).encode()
        if abs(len(text) - target) < target // 50 or len(text) < target < len(text) * 1.01:
            break
        proxies = max(10, int(proxies * target / len(text)))
    while len(text) >= 64 * MiB:  # the download's cap
        proxies = int(proxies * 0.98)
        text = profile_gen.generate("flow", proxies, 20, 1000).encode()
    return text, proxies

# The first, tiny subscription gives the fixed cost of a refresh (the
# program, libcurl and its TLS libraries): each size also prints its peak
# beyond that against its size.
sizes = [("fixed", 0), ("3 MB", 3 * 10**6), ("32 MB", 32 * 10**6)]
if everything:
    sizes = sizes[:1] + [("100 KB", 100 * 10**3)] + sizes[1:] + [("64 MiB", 64 * MiB - 1)]
fixed = None
cli = os.path.join(build, "tarvelnost-cli")
panel_bin = os.path.join(build, "tools", "demo-panel", "demo-panel")
failed = False
print("update: peak resident memory against the subscription (goal: <= 3 x size + 8 MiB)")
for label, target in sizes:
    if target:
        text, proxies = subscription(target)
    else:
        proxies = 1
        text = profile_gen.generate("flow", proxies, 1, 1).encode()
    size = len(text)
    path = os.path.join(work, "sub.yaml")
    with open(path, "wb") as f:
        f.write(text)
    del text
    with demo_session(panel_bin, path) as (base, auth):
        peaks = []
        for run in range(runs):
            home = os.path.join(work, "home%d" % run)
            data = os.path.join(home, "data")
            os.makedirs(data)
            with open(os.path.join(data, "config.json"), "w") as f:
                json.dump({"token": auth, "api_base_url": base,
                           "node_host_rewrite": {"node1.example-1.com": "rewritten.example"}}, f)
            env = dict(os.environ, HOME=home, TARVELNOST_HOME=data)
            env.pop("TARVELNOST_API", None)
            # Through /usr/bin/time: a child's getrusage peak starts from
            # the memory of the process that forked it, here this script
            # with the generated text; time's own is small.
            rss = os.path.join(work, "rss")
            p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss, cli, "update"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
            if p.returncode != 0:
                sys.exit("update failed: " + p.stderr.decode(errors="replace"))
            with open(rss) as f:
                peaks.append(int(f.read().split()[-1]) * 1024)
            if keep and run == 0:
                os.makedirs(keep, exist_ok=True)
                tag = label.replace(" ", "")
                shutil.copy(path, os.path.join(keep, "sub-%s.yaml" % tag))
                with open(os.path.join(keep, "profile-%s.yaml" % tag), "wb") as f:
                    subprocess.run([os.path.join(build, "bench", "profile_bench"), "--open",
                                    os.path.join(data, "profile.yaml.enc")], env=env, stdout=f, check=True)
            shutil.rmtree(home)
    peak = statistics.median(peaks)
    if fixed is None:
        fixed = peak
        print("  fixed cost (a %d-byte subscription): peak %.1f MB" % (size, peak / 1e6))
        with demo_session(panel_bin, path) as (base, auth):
            floors = []
            for run in range(runs):
                rss = os.path.join(work, "rss")
                subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss,
                                os.path.join(build, "bench", "curl_floor_bench"), base + "/"],
                               stdout=subprocess.DEVNULL, check=True)
                with open(rss) as f:
                    floors.append(int(f.read().split()[-1]) * 1024)
        floor = statistics.median(floors)
        print("  libcurl alone (loaded as the program does, one GET): peak %.1f MB" % (floor / 1e6))
        continue
    goal = 3 * size + 8 * MiB
    ok = peak <= goal
    below = " (the goal is under libcurl's own peak)" if goal < floor else ""
    failed = failed or not ok
    print("  %-7s %9.2f MB (%6d proxies): peak %7.1f MB, ratio %5.2f x size, goal %7.1f MB: %s;"
          " beyond the fixed cost %.2f x size"
          % (label, size / 1e6, proxies, peak / 1e6, peak / size, goal / 1e6, "met" if ok else "NOT met" + below,
             (peak - fixed) / size))
sys.exit(1 if failed else 0)
PY
