#!/bin/sh
# The web interface's figures, in a loopback-only network namespace:
#   ui/bench/run.sh build/release
# (that build's brisol, hubdev and ui/dist).
set -eu
build="$(cd "${1:?usage: ui/bench/run.sh BUILD_DIR}" && pwd)"
cd "$(dirname "$0")/.."
export BRISOL_EXE="$build/src/cmd/brisol/brisol" BRISOL_HUBDEV="$build/tools/hubdev/hubdev"
export BRISOL_UI_DIST_DIR="$build/ui/dist" BRISOL_SOURCE_DIR="$(cd .. && pwd)"
exec unshare -n sh -c 'ip link set lo up && exec node node_modules/@playwright/test/cli.js test -c playwright.bench.config.ts' 
