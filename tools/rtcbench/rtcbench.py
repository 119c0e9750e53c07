#!/usr/bin/python3
"""Live view benchmark: one 1080p camera answered to 1, 4 and 16 GStreamer
webrtcbin viewers by `hubdev live` (WHEP on loopback).

For each viewer count it starts a fresh `hubdev live` on the test camera,
measures it idle (the camera pulled, no viewer), then with the viewers
receiving, and reports the harness's CPU seconds per minute, its threads and
its resident memory per viewer. Runs of the viewer counts are interleaved
and the medians reported.

  /usr/bin/python3 tools/rtcbench/rtcbench.py --hubdev build/release/tools/hubdev/hubdev [--seconds 30] [--runs 3]

Run it in a loopback-only namespace when you can: unshare -n sh -c 'ip link set lo up; ...'.
"""
import argparse
import json
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "relaybench"))
from relaybench import cpu_seconds, start, stop  # noqa: E402
PAGE = os.sysconf("SC_PAGE_SIZE")


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def rss_bytes(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE


def start_camera():
    return start(["/usr/bin/python3", os.path.join(ROOT, "tools/testcam/testcam.py"), "--width", "1920", "--height",
                  "1080", "--fps", "30", "--gop", "60", "--bitrate", "4000"], r"READY (\S+)")


def one_run(hubdev, url, viewers, seconds):
    live, m = start([hubdev, "live", url, "--whep", "127.0.0.1:0", "--local-address", "127.0.0.1", "--log-level",
                     "warning"], r"WHEP (http://\S+)/whep")
    try:
        page = m.group(1) + "/"
        time.sleep(3)
        idle_threads, idle_rss = threads(live.pid), rss_bytes(live.pid)
        peer, m = start(["/usr/bin/python3", os.path.join(ROOT, "tools/rtcpeer/gst_peer.py"), "bench", page,
                         "--viewers", str(viewers), "--seconds", str(seconds + 4)], r"(\{.*\"ready\".*\})", 120)
        ready = json.loads(m.group(1))
        if ready["receiving"] != viewers:
            raise RuntimeError(f"{ready['receiving']} of {viewers} viewers receive")
        time.sleep(2)
        c0, t0 = cpu_seconds(live.pid), time.monotonic()
        time.sleep(seconds)
        c1, t1 = cpu_seconds(live.pid), time.monotonic()
        busy_threads, busy_rss = threads(live.pid), rss_bytes(live.pid)
        peer.wait(timeout=seconds + 60)
        return {
            "cpu_s_per_min": (c1 - c0) / (t1 - t0) * 60,
            "threads": busy_threads,
            "threads_idle": idle_threads,
            "mem_per_viewer_mb": (busy_rss - idle_rss) / viewers / 2**20,
        }
    finally:
        stop(live)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--hubdev", required=True)
    p.add_argument("--seconds", type=float, default=30, help="measured seconds per run")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--viewers", default="1,4,16")
    args = p.parse_args()
    counts = [int(v) for v in args.viewers.split(",")]
    cam, m = start_camera()
    url = m.group(1)
    results = {n: [] for n in counts}
    try:
        for run in range(args.runs):
            for n in counts:
                r = one_run(args.hubdev, url, n, args.seconds)
                results[n].append(r)
                print(f"run {run + 1} viewers {n}: " + json.dumps(r), flush=True)
    finally:
        stop(cam)
    print()
    print("viewers  CPU s/min  threads (idle)  memory per viewer")
    for n in counts:
        rs = results[n]
        med = lambda k: statistics.median(r[k] for r in rs)  # noqa: E731
        print(f"{n:7d}  {med('cpu_s_per_min'):9.2f}  {med('threads'):7.0f} ({med('threads_idle'):.0f})"
              f"  {med('mem_per_viewer_mb'):8.2f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
