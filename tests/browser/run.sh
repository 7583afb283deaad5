#!/bin/sh
# Runs the web console's browser tests: Debian's chromium driven by
# playwright-core, against the built program and stand-in core in the given
# build directory. Screenshots land in test-artifacts/ of the source tree.
# Usage: run.sh <build dir>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh <build dir>}" && pwd)

for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is missing: run scripts/install-deps.sh" >&2
    exit 1
  fi
done
if [ ! -x "${CHROMIUM:-/usr/bin/chromium}" ]; then
  echo "${CHROMIUM:-/usr/bin/chromium} is missing: run scripts/install-deps.sh" >&2
  exit 1
fi

cd "$here"
# The driver library only; the browser is Debian's, never a download.
if [ ! -f node_modules/playwright-core/package.json ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi

export TARVELNOST_BUILD_DIR="$build"
export TARVELNOST_ARTIFACTS="${TARVELNOST_ARTIFACTS:-$(cd "$here/../.." && pwd)/test-artifacts}"
exec node --test --test-concurrency=1 "$here"/*.test.mjs
