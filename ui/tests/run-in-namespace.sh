#!/bin/sh
# Runs the browser tests in a loopback-only network namespace of their own:
# the fake cloud takes the "local" environment's fixed ports there without
# meeting anyone else's, and nothing can leave the machine. Exits 77 (the
# CTest skip code), saying why, where no namespace can be made.
set -eu
cd "$(dirname "$0")/.."
if [ ! -d node_modules/@playwright/test ]; then
  echo "SKIP: ui/node_modules lacks @playwright/test (run scripts/install-deps)" >&2
  exit 77
fi
if [ ! -x "${BRISOL_CHROMIUM:-/usr/bin/chromium}" ]; then
  echo "SKIP: no chromium at ${BRISOL_CHROMIUM:-/usr/bin/chromium}" >&2
  exit 77
fi
if ! unshare -n true 2>/dev/null; then
  echo "SKIP: cannot make a network namespace here (unshare -n needs root or user namespaces)" >&2
  exit 77
fi
exec unshare -n sh -c 'ip link set lo up && exec node node_modules/@playwright/test/cli.js test "$@"' sh "$@"
