#!/usr/bin/python3
"""Time to first frame of live view: a 1080p25 test camera with a 4 s and
then a 1 s key-frame interval, seeded into a store and served by `hubdev
live-hub`; 20 Chromium sessions at random moments each open a live view
(POST /live/<channel>). Prints, per key-frame interval, the median and p90
of offer to POST (the browser gathers its candidates), POST to answer (the hub
answers with its gathered candidates), answer to ICE connected, ICE to DTLS connected, DTLS
connected to the first video packet (waiting for the stream's next key
frame), first packet to first decoded frame (decode), offer to connected and
offer to first decoded frame, and the jitter-buffer delay 5 s after
connecting (the average over the session, and over its fifth second alone,
with the pictures that came in that second).

  /usr/bin/python3 tools/rtcbench/ttff.py --hubdev build/release/tools/hubdev/hubdev [--sessions 20] [--window 40]
      [--gops 4,1]

Run it in a loopback-only namespace when you can: unshare -n sh -c 'ip link set lo up; ...'.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "relaybench"))
from relaybench import start, stop  # noqa: E402

FPS = 25


def p90(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(0.9 * (len(values) - 1))))]


def one_gop(hubdev, gop_seconds, sessions, window):
    cam, m = start(["/usr/bin/python3", os.path.join(ROOT, "tools/testcam/testcam.py"), "--width", "1920", "--height",
                    "1080", "--fps", str(FPS), "--gop", str(int(gop_seconds * FPS)), "--bitrate", "4000", "--audio",
                    "opus"], r"READY (\S+)")
    hub = None
    try:
        with tempfile.TemporaryDirectory() as tmp:
            seeded = subprocess.run([hubdev, "seed", os.path.join(tmp, "hub"), "--key-dir", os.path.join(tmp, "keys"),
                                     "--camera", m.group(1)], capture_output=True, text=True, check=True).stdout
            channel = re.search(r"\) channel (\S+)", seeded).group(1)
            hub, hm = start([hubdev, "live-hub", os.path.join(tmp, "hub"), "--key-dir", os.path.join(tmp, "keys"),
                             "--local-address", "127.0.0.1", "--log-level", "warning"], r"HTTP (http://\S+/)")
            out = subprocess.run(["/usr/bin/node", os.path.join(ROOT, "tools/rtcbench/ttff.mjs"), "--page",
                                  hm.group(1), "--channel", channel, "--sessions", str(sessions), "--window",
                                  str(window)], capture_output=True, text=True, timeout=window + 120,
                                 cwd=os.path.join(ROOT, "tools/rtcpeer")).stdout
    finally:
        if hub:
            stop(hub)
        stop(cam)
    results = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    good = [r for r in results if "error" not in r]
    errors = [r["error"] for r in results if "error" in r]
    return good, errors


def row(name, values):
    if not values:
        return f"  {name:<34} -"
    return f"  {name:<34} median {statistics.median(values):7.0f} ms   p90 {p90(values):7.0f} ms"


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--hubdev", required=True)
    p.add_argument("--sessions", type=int, default=20)
    p.add_argument("--window", type=float, default=40, help="seconds over which the sessions start")
    p.add_argument("--gops", default="4,1", help="key-frame intervals in seconds, comma-separated")
    args = p.parse_args()
    for gop in [float(g) if "." in g else int(g) for g in args.gops.split(",")]:
        good, errors = one_gop(args.hubdev, gop, args.sessions, args.window)
        d = lambda a, b: [r[b] - r[a] for r in good if r.get(a) is not None and r.get(b) is not None]  # noqa: E731
        print(f"GOP {gop} s ({gop * FPS} frames at {FPS} fps), 1080p: {len(good)} of {args.sessions} sessions decoded")
        print(row("offer -> POST (browser gathering)", [r["posted"] for r in good if r.get("posted") is not None]))
        print(row("POST -> answer (the hub answers)", d("posted", "answer")))
        print(row("answer -> ICE connected", d("answer", "ice")))
        print(row("ICE -> DTLS connected", d("ice", "connected")))
        print(row("connected -> first video packet", d("connected", "firstPacket")))
        print(row("first packet -> first decoded frame", d("firstPacket", "firstDecoded")))
        print(row("offer -> connected", [r["connected"] for r in good if r.get("connected") is not None]))
        print(row("offer -> first decoded frame", [r["firstDecoded"] for r in good]))
        jb = [r["jitterBufferMs"] for r in good]
        print(f"  {'jitter-buffer delay after 5 s':<34} median {statistics.median(jb):7.1f} ms   p90 {p90(jb):7.1f} ms"
              if jb else "  jitter-buffer delay after 5 s      -")
        # The pictures of the fifth second alone, and how many came in it.
        last = [r["jitterBufferLastSecondMs"] for r in good if r.get("jitterBufferLastSecondMs") is not None]
        print(f"  {'  of the fifth second alone':<34} median {statistics.median(last):7.1f} ms   p90 {p90(last):7.1f} ms"
              if last else "    of the fifth second alone      -")
        frames = [r["framesInLastSecond"] for r in good if r.get("framesInLastSecond") is not None]
        if frames:
            print(f"  {'pictures in the fifth second':<34} median {statistics.median(frames):7.0f}      min {min(frames):7.0f}")
        for e in sorted(set(errors)):
            print(f"  failed: {e} ({errors.count(e)}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
