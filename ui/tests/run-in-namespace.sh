#!/bin/sh
# Runs the browser tests in a loopback-only network namespace of their own:
# the fake cloud takes the "local" environment's fixed ports there without
# meeting anyone else's, and nothing can leave the machine. A second named
# namespace joined by a veth pair plays the camera network for discovery
# (left out, and its test skipped, where it cannot be made). Exits 77 (the
# CTest skip code), saying why, where no namespace can be made at all.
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
exec unshare -n sh -c '
  ip link set lo up
  # An address beside loopback: WebRTC gathers no candidate on loopback
  # alone, so the live tests need one the hub and the browser can both use.
  if ip link add bice0 type veth peer name bice1 2>/dev/null; then
    ip addr add 10.231.78.1/24 dev bice0 && ip link set bice0 up && ip link set bice1 up
  fi
  cam=brisol-ui-cam-$$
  if ip netns add "$cam" 2>/dev/null; then
    if ip link add bui0 type veth peer name bui1 netns "$cam" &&
       ip addr add 10.231.77.1/24 dev bui0 && ip link set bui0 up &&
       ip -n "$cam" addr add 10.231.77.2/24 dev bui1 && ip -n "$cam" link set bui1 up &&
       ip -n "$cam" link set lo up; then
      export BRISOL_TEST_CAM_NETNS="$cam" BRISOL_TEST_CAM_ADDR=10.231.77.2
    fi
  fi
  rc=0
  node node_modules/@playwright/test/cli.js test "$@" || rc=$?
  ip netns del "$cam" 2>/dev/null || true
  exit $rc
' sh "$@"
