#!/bin/sh
# The whole path on loopback, in a throw-away data directory: the demo
# panel, login, subscription refresh, the carried (stand-in) core started
# without TUN, the node list, a node switch, a page fetched through the
# proxy port (HTTP proxy and SOCKS5) with the core's log line for it,
# global mode and the status.
# The core and the panel are stopped and the data directory removed at the
# end, also on failure or interruption; nothing is left running.
#
# Usage: scripts/demo.sh
# TARVELNOST_BUILD_DIR names the build directory (default: build).
set -eu
cd "$(dirname "$0")/.."
build=${TARVELNOST_BUILD_DIR:-build}

# Dependencies on a fresh machine, then the two programs the demo runs.
for tool in cmake ninja g++ python3 curl; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    ./scripts/install-deps.sh
    break
  fi
done
if [ ! -f /usr/include/httplib.h ] || [ ! -f /usr/include/rapidjson/reader.h ]; then
  ./scripts/install-deps.sh
fi
cli=$(pwd)/$build/tarvelnost-cli
panel=$(pwd)/$build/tools/demo-panel/demo-panel
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvelnost-demo.XXXXXX")
build_pid=
panel_pid=
core_pid=

# Everything the demo started goes, whatever way the script ends.
cleanup() {
  status=$?
  trap - EXIT INT TERM
  if [ -n "$build_pid" ]; then
    kill "$build_pid" 2>/dev/null || true
    wait "$build_pid" 2>/dev/null || true
  fi
  if [ -f "$work/data/config.json" ]; then
    pid=$("$cli" status </dev/null 2>/dev/null | sed -n 's/^PID: //p')
    if [ -n "$pid" ]; then core_pid=$pid; fi
    "$cli" stop </dev/null >/dev/null 2>&1 || true
  fi
  if [ -n "$core_pid" ]; then
    # The core ends on SIGTERM; give it a moment to let go of its ports.
    i=0
    while [ $i -lt 50 ] && kill -0 "$core_pid" 2>/dev/null &&
      [ "$(ps -o stat= -p "$core_pid" 2>/dev/null | cut -c1)" != Z ]; do
      sleep 0.1
      i=$((i + 1))
    done
  fi
  if [ -n "$panel_pid" ]; then
    kill "$panel_pid" 2>/dev/null || true
    wait "$panel_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Built in the background and waited for, so that an interruption reaches
# the trap at once and the build is ended with the script.
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null &
  build_pid=$!
  wait "$build_pid"
fi
ninja -C "$build" tarvelnost-cli demo-panel >/dev/null &
build_pid=$!
wait "$build_pid"
build_pid=

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The demo panel picks a free port and names it on its first line.
"$panel" --port 0 >"$work/panel.log" 2>&1 &
panel_pid=$!
i=0
while ! grep -q '^listening on ' "$work/panel.log" 2>/dev/null; do
  i=$((i + 1))
  if [ $i -gt 100 ] || ! kill -0 "$panel_pid" 2>/dev/null; then
    echo "演示面板未能启动:" >&2
    cat "$work/panel.log" >&2
    exit 1
  fi
  sleep 0.1
done
api="http://$(sed -n 's/^listening on //p' "$work/panel.log" | head -n 1)"

# A data directory of our own, with its own controller and proxy ports.
controller_port=$(free_port)
mixed_port=$(free_port)
while [ "$mixed_port" = "$controller_port" ]; do mixed_port=$(free_port); done
mkdir -m 700 "$work/data"
printf '{\n  "controller": "127.0.0.1:%s",\n  "mixed_port": %s\n}\n' \
  "$controller_port" "$mixed_port" >"$work/data/config.json"
chmod 600 "$work/data/config.json"

export TARVELNOST_HOME="$work/data"
# The panel's address is given, so no discovery reaches beyond loopback.
export TARVELNOST_API="$api"
unset TARVELNOST_CORE
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost

run() {
  printf '\n$ tarvelnost-cli %s\n' "$*"
  "$cli" "$@" </dev/null
}

echo "演示面板: $api"
echo "临时数据目录: $TARVELNOST_HOME"
run login -api "$api" -no-start demo@example.com demo-password
run update
run start --no-tun
run nodes
run use 2

# Traffic through the client's proxy port: a page of the demo panel, by
# host name so that the rules send it through the chosen group. The
# environment's no_proxy must not keep curl off the proxy.
page="http://localhost:${api##*:}/api/v1/guest/comm/config"
for via in "http://127.0.0.1:$mixed_port" "socks5h://127.0.0.1:$mixed_port"; do
  printf '\n$ curl -x %s %s\n' "$via" "$page"
  head=$(env -u NO_PROXY -u no_proxy curl -sS --max-time 10 -x "$via" -o /dev/null -D - "$page" </dev/null)
  printf '%s\n' "$head" | head -n 1 | tr -d '\r'
done
printf '\n$ grep "localhost:%s" core.log\n' "${api##*:}"
grep -F -- "--> localhost:${api##*:} " "$TARVELNOST_HOME/core.log" | sed 's/.*msg="\(.*\)"$/\1/'
run mode global
run status
core_pid=$("$cli" status </dev/null 2>/dev/null | sed -n 's/^PID: //p')
run stop
echo
echo "演示结束：演示面板随后停止，临时数据目录随后删除。"
