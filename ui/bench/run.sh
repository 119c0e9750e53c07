#!/bin/sh
# The web interface's figures, in a loopback-only network namespace:
#   ui/bench/run.sh build/release
# (that build's brisol, hubdev and ui/dist).
set -eu
build="$(cd "${1:?usage: ui/bench/run.sh BUILD_DIR}" && pwd)"
cd "$(dirname "$0")/.."
export BRISOL_EXE="$build/src/cmd/brisol/brisol" BRISOL_HUBDEV="$build/tools/hubdev/hubdev"
export BRISOL_UI_DIST_DIR="$build/ui/dist" BRISOL_SOURCE_DIR="$(cd .. && pwd)"
# An address beside loopback, as for the browser tests: WebRTC gathers no
# candidate on loopback alone.
exec unshare -n sh -c '
  ip link set lo up
  if ip link add bice0 type veth peer name bice1 2>/dev/null; then
    ip addr add 10.231.78.1/24 dev bice0 && ip link set bice0 up && ip link set bice1 up
  fi
  exec node node_modules/@playwright/test/cli.js test -c playwright.bench.config.ts'
