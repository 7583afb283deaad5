"""Runs the controller commands against a static server with a big reply.

Called by nodes_bench.sh with the program and the number of runs. The
server answers GET /proxies with one pre-encoded 3 MB body in the core's
format (5,000 proxies with latency histories in 20 groups, each group
listing every proxy), GET /configs and /version with small bodies and
PUT /proxies/<group> with 204, so that the figures show the client's own
cost and not the server's. Everything lives in a temporary directory on
loopback and is removed at the end.
"""
import json
import os
import shlex
import shutil
import socket
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading

PROXIES = 5000
GROUPS = 20
TESTS_PER_PROXY = 2
# Each command's median wall time against curl fetching the same reply.
GOAL = 1.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proxies_reply():
    kinds = ["Shadowsocks", "Vmess", "Trojan"]
    names = [f"HK {i:04d} IPLC" for i in range(PROXIES)]
    proxies = {}
    for i, name in enumerate(names):
        history = [{"time": "2026-01-01T00:00:00.000000000+08:00", "delay": 40 + (i + k) % 300}
                   for k in range(TESTS_PER_PROXY)]
        proxies[name] = {"alive": True, "extra": {}, "history": history, "id": "", "mptcp": False,
                         "name": name, "smux": False, "tfo": False, "type": kinds[i % 3],
                         "udp": True, "uot": False, "xudp": False}
    groups = ["节点选择"] + [f"分组 {g:02d}" for g in range(1, GROUPS)]
    types = ["Selector", "URLTest", "Fallback", "LoadBalance"]
    for g, name in enumerate(groups):
        proxies[name] = {"alive": True, "all": names, "extra": {}, "hidden": False, "history": [],
                         "icon": "", "name": name, "now": names[g], "testUrl": "",
                         "type": "Selector" if g == 0 else types[g % 4], "udp": True}
    proxies["GLOBAL"] = {"alive": True, "all": groups + names[:10] + ["DIRECT", "REJECT"],
                         "extra": {}, "hidden": True, "history": [], "icon": "", "name": "GLOBAL",
                         "now": "节点选择", "testUrl": "", "type": "Selector", "udp": True}
    return json.dumps({"proxies": proxies}, ensure_ascii=False, separators=(",", ":")).encode()


def response(status, body=b""):
    head = f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n"
    return head.encode() + body


class Handler(socketserver.BaseRequestHandler):
    """Reads one request at a time and answers it with a prepared reply."""

    def handle(self):
        conn = self.request
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        data = b""
        while True:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, data = data.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, path = lines[0].split(" ")[:2]
            length = 0
            for line in lines[1:]:
                if line.lower().startswith("content-length:"):
                    length = int(line.split(":", 1)[1])
            while len(data) < length:
                data += conn.recv(65536)
            data = data[length:]
            if method == "GET" and path in self.server.replies:
                conn.sendall(self.server.replies[path])
            elif method in ("PUT", "PATCH"):
                conn.sendall(response("204 No Content"))
            else:
                conn.sendall(response("404 Not Found", b'{"message":"not found"}'))


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def peak_memory(argv, env):
    """Peak resident memory of one run in kB, through GNU time: a child of
    this interpreter would report the interpreter's own pages as well."""
    if not os.access("/usr/bin/time", os.X_OK):
        return None
    p = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, env=env)
    return int(p.stderr.decode().strip().splitlines()[-1])


def main():
    cli, runs = sys.argv[1], int(sys.argv[2])
    work = tempfile.mkdtemp(prefix="tarvelnost-bench-")
    server = None
    try:
        home = os.path.join(work, "data")
        os.mkdir(home, 0o700)
        body = proxies_reply()
        server = Server(("127.0.0.1", 0), Handler)
        server.replies = {
            "/proxies": response("200 OK", body),
            "/configs": response("200 OK", b'{"mode":"rule","mixed-port":7890}'),
            "/version": response("200 OK", b'{"meta":true,"version":"bench"}'),
        }
        port = server.server_address[1]
        threading.Thread(target=server.serve_forever, daemon=True).start()
        with open(os.path.join(home, "config.json"), "w") as f:
            json.dump({"controller": f"127.0.0.1:{port}", "mixed_port": free_port()}, f)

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
        # hyperfine runs them side by side in one run, without a shell (-N),
        # so the figures share whatever the machine was doing. It runs each
        # command's runs in a block, so the run is split into rounds, and a
        # ratio is the median of the rounds' ratios: a machine that drifts
        # during one block then moves one round, not the result.
        rounds = 5
        per_round = max(1, runs // rounds)
        samples = {label: [] for label, _ in commands}
        ratios = {label: [] for label in ("nodes", "use 2", "status")}
        for _ in range(rounds):
            report = os.path.join(work, "hyperfine.json")
            subprocess.run(["hyperfine", "-N", "--style", "none", "-w", "3", "-r", str(per_round),
                            "--export-json", report] + [shlex.join(argv) for _, argv in commands],
                           env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(report) as f:
                results = json.load(f)["results"]
            round_medians = {}
            for (label, _), r in zip(commands, results):
                samples[label] += r["times"]
                round_medians[label] = statistics.median(r["times"])
            for label in ratios:
                ratios[label].append(round_medians[label] / round_medians["curl -s /proxies"])
        medians = {label: statistics.median(times) for label, times in samples.items()}
        peaks = {label: max((peak_memory(argv, env) or 0) for _ in range(3)) for label, argv in commands}

        print(f"/proxies reply: {len(body) / 1e6:.2f} MB, {PROXIES} proxies in {GROUPS} groups "
              f"(each listing every proxy), {rounds} x {per_round} runs each (hyperfine -N)")
        print(f"{'command':<18} {'median ms':>10} {'peak MB':>9}")
        for label, _ in commands:
            peak = f"{peaks[label] / 1024:>9.1f}" if peaks[label] else f"{'n/a':>9}"
            print(f"{label:<18} {medians[label] * 1e3:>10.2f} {peak}")
        for label in ("nodes", "use 2", "status"):
            ratio = statistics.median(ratios[label])
            verdict = "holds" if ratio <= GOAL else "MISSED"
            spread = ", ".join(f"{r:.2f}" for r in sorted(ratios[label]))
            print(f"{label} / curl: {ratio:.2f}x (goal <= {GOAL:.1f}x: {verdict}; rounds {spread})")
    finally:
        if server is not None:
            server.shutdown()
            server.server_close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
