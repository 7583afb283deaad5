"""The demo panel serving one subscription file, with a signed-in token.

Used by the refresh benchmarks: `with demo_session(panel_bin, path) as
(base, auth):` starts the panel on a free port, signs in with the demo
account and stops the panel when the block ends.
"""
import contextlib
import json
import subprocess
import urllib.request


@contextlib.contextmanager
def demo_session(panel_bin, subscription_path):
    panel = subprocess.Popen([panel_bin, "--port", "0", "--subscription", subscription_path],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        base = "http://" + panel.stdout.readline().split()[-1]
        req = urllib.request.Request(base + "/api/v1/passport/auth/login",
                                     data=json.dumps({"email": "demo@example.com",
                                                      "password": "demo-password"}).encode(),
                                     headers={"Content-Type": "application/json"})
        auth = json.load(urllib.request.urlopen(req))["data"]["auth_data"]
        yield base, auth
    finally:
        panel.terminate()
        panel.wait()
