"""Runs the controller commands against a stand-in core with a big profile.

Called by nodes_bench.sh with the program, the stand-in core and the number
of runs. Everything lives in a temporary directory on loopback and is
removed at the end, the core included.
"""
import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

PROXIES = 5000
GROUPS = 20
TESTS_PER_PROXY = 7  # the core keeps the last 10 latency tests of a proxy


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def profile(mixed_port):
    kinds = [("ss", "cipher: aes-128-gcm, password: p"), ("vmess", "uuid: 0"),
             ("trojan", "password: p")]
    regions = ["🇭🇰 香港", "🇯🇵 日本", "🇸🇬 新加坡", "🇺🇸 美国", "🇹🇼 台湾"]
    names = [f"{regions[i % len(regions)]} {i:04d} | IPLC 专线 | 倍率 1.0x" for i in range(PROXIES)]
    lines = [f"mixed-port: {mixed_port}", "proxies:"]
    for i, name in enumerate(names):
        kind, extra = kinds[i % len(kinds)]
        lines.append(f'  - {{name: "{name}", type: {kind}, server: n{i}.example.invalid, port: 443, {extra}}}')
    lines.append("proxy-groups:")
    types = ["select", "url-test", "fallback", "load-balance"]
    per = PROXIES // GROUPS
    for g in range(GROUPS):
        name = "节点选择" if g == 0 else f"分组 {g:02d}"
        kind = "select" if g == 0 else types[g % len(types)]
        members = ", ".join(json.dumps(n, ensure_ascii=False) for n in names[g * per:(g + 1) * per])
        lines.append(f'  - {{name: "{name}", type: {kind}, proxies: [{members}]}}')
    lines += ["rules:", "  - MATCH,节点选择", ""]
    return "\n".join(lines), names


def wait_controller(port, core):
    for _ in range(400):
        if core.poll() is not None:
            sys.exit("stand-in core exited")
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            c.request("GET", "/version")
            if c.getresponse().status == 200:
                return
        except OSError:
            pass
        time.sleep(0.05)
    sys.exit("stand-in core did not answer")


def fill_histories(port, names):
    # One connection per request: on a kept-alive connection every reply
    # waits for a delayed acknowledgement.
    query = "?timeout=5000&url=" + urllib.parse.quote("http://127.0.0.1/", safe="")
    for _ in range(TESTS_PER_PROXY):
        for name in names:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
            c.request("GET", "/proxies/" + urllib.parse.quote(name, safe="") + "/delay" + query,
                      headers={"Connection": "close"})
            c.getresponse().read()
            c.close()


def measure(argv, env):
    """Wall time of one run, in seconds."""
    start = time.perf_counter()
    p = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    elapsed = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit(f"{argv} failed: {p.stderr.decode(errors='replace')}")
    return elapsed


def peak_memory(argv, env):
    """Peak resident memory of one run in kB, through GNU time: a child of
    this interpreter would report the interpreter's own pages as well."""
    if not os.access("/usr/bin/time", os.X_OK):
        return None
    p = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, env=env)
    return int(p.stderr.decode().strip().splitlines()[-1])


def main():
    cli, core_path, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    work = tempfile.mkdtemp(prefix="tarvelnost-bench-")
    core = None
    try:
        home = os.path.join(work, "data")
        os.mkdir(home, 0o700)
        port, mixed = free_port(), free_port()
        text, names = profile(mixed)
        runtime = os.path.join(home, "runtime-config.yaml")
        with open(runtime, "w") as f:
            f.write(text)
        with open(os.path.join(home, "config.json"), "w") as f:
            json.dump({"controller": f"127.0.0.1:{port}", "mixed_port": mixed}, f)
        log = open(os.path.join(work, "core.log"), "w")
        core = subprocess.Popen([core_path, "-d", home, "-f", runtime, "-ext-ctl",
                                 f"127.0.0.1:{port}", "-secret", ""],
                                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_controller(port, core)
        fill_histories(port, names)
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
        c.request("GET", "/proxies")
        size = len(c.getresponse().read())

        env = dict(os.environ, TARVELNOST_HOME=home)
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
            env.pop(name, None)
        url = f"http://127.0.0.1:{port}/proxies"
        commands = [
            ("/bin/true", ["/bin/true"]),
            ("curl -s /proxies", ["curl", "-s", url, "-o", "/dev/null"]),
            ("nodes", [cli, "nodes"]),
            ("use 2", [cli, "use", "2"]),
            ("status", [cli, "status"]),
        ]
        for _, argv in commands:  # warm caches once
            measure(argv, env)
        times = {label: [] for label, _ in commands}
        # Interleaved, so any drift of the machine is shared by all.
        for _ in range(runs):
            for label, argv in commands:
                times[label].append(measure(argv, env))
        peaks = {label: max((peak_memory(argv, env) or 0) for _ in range(3)) for label, argv in commands}

        print(f"/proxies reply: {size / 1e6:.2f} MB, {PROXIES} proxies in {GROUPS} groups, "
              f"{runs} runs each")
        print(f"{'command':<18} {'median ms':>10} {'peak MB':>9}")
        for label, _ in commands:
            peak = f"{peaks[label] / 1024:>9.1f}" if peaks[label] else f"{'n/a':>9}"
            print(f"{label:<18} {statistics.median(times[label]) * 1e3:>10.2f} {peak}")
        ratio = statistics.median(times["nodes"]) / statistics.median(times["curl -s /proxies"])
        print(f"nodes / curl: {ratio:.2f}x (goal <= 2x)")
    finally:
        if core is not None and core.poll() is None:
            core.send_signal(signal.SIGTERM)
            try:
                core.wait(10)
            except subprocess.TimeoutExpired:
                core.kill()
                core.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
