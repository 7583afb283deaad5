"""`nodes --test` over 200 members against a stand-in core that really waits
each simulated delay (spread up to 3 s, 20 members timing out at the 5 s
limit). Prints the wall time beside the sum of the delays. Called by
delay_bench.sh with the program and the stand-in core."""
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

MEMBERS, TIMEOUTS, LIMIT_MS = 200, 20, 5000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    cli, core_path = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="tarvelnost-delay-bench-")
    core = None
    try:
        home = os.path.join(work, "data")
        os.mkdir(home, 0o700)
        port, mixed = free_port(), free_port()
        names = [f"节点 {i:03d}" for i in range(MEMBERS)]
        delays = {n: 15 * (i + 1) for i, n in enumerate(names[TIMEOUTS:])}  # up to 2700 ms
        lines = [f"mixed-port: {mixed}", "proxies:"]
        lines += [f'  - {{name: "{n}", type: ss, server: n.example.invalid, port: 443, '
                  f'cipher: aes-128-gcm, password: p}}' for n in names]
        lines += ["proxy-groups:",
                  f'  - {{name: "节点选择", type: select, proxies: {json.dumps(names, ensure_ascii=False)}}}',
                  "rules:", "  - MATCH,节点选择", ""]
        runtime = os.path.join(home, "runtime-config.yaml")
        with open(runtime, "w") as f:
            f.write("\n".join(lines))
        with open(os.path.join(home, "config.json"), "w") as f:
            json.dump({"controller": f"127.0.0.1:{port}", "mixed_port": mixed}, f)
        env = dict(os.environ, TARVELNOST_HOME=home,
                   STANDIN_DELAYS=",".join(f"{n}={d}" for n, d in delays.items()),
                   STANDIN_FAIL_NODES=",".join(names[:TIMEOUTS]))
        log = open(os.path.join(work, "core.log"), "w")
        core = subprocess.Popen([core_path, "-d", home, "-f", runtime, "-ext-ctl",
                                 f"127.0.0.1:{port}", "-secret", ""], env=env,
                                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        for _ in range(400):
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
                c.request("GET", "/version")
                if c.getresponse().status == 200:
                    break
            except OSError:
                time.sleep(0.05)
        start = time.perf_counter()
        p = subprocess.run([cli, "nodes", "--test", "--url", "http://127.0.0.1/",
                            "--timeout", str(LIMIT_MS)], env=env, capture_output=True)
        wall = time.perf_counter() - start
        if p.returncode != 0:
            sys.exit("nodes --test failed: " + p.stderr.decode(errors="replace"))
        total = (sum(delays.values()) + TIMEOUTS * LIMIT_MS) / 1000
        print(f"nodes --test over {MEMBERS} members ({TIMEOUTS} time out at {LIMIT_MS} ms): "
              f"wall {wall:.2f} s; sum of delays {total:.1f} s; goal <= {LIMIT_MS / 1000 + 0.5:.1f} s")
    finally:
        if core:
            core.terminate()
            core.wait()
        shutil.rmtree(work, ignore_errors=True)


main()
