#!/usr/bin/python3
"""Relay benchmark: the CPU our loopback relay spends per minute against a
GStreamer RTSP server relaying the same camera.

One 1080p H.264 camera (tools/testcam) is relayed by
  ours:      `hubdev supervise` (the stream supervisor: camera pull, media bus,
             relay with its credentials), and
  GStreamer: tools/relaybench/gst_relay.py (rtspsrc into an RTSP server mount,
             depayload and payload again, no decoding),
and read through each by 1, 4 and 16 `ffmpeg -c copy -f null` readers over
TCP. For each count it prints the relay process's CPU seconds per minute
(user + system, from /proc, over a window after the readers have started)
and the ratio ours / GStreamer.

  /usr/bin/python3 tools/relaybench/relaybench.py --hubdev build/release/tools/hubdev/hubdev
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TICKS = os.sysconf("SC_CLK_TCK")
PATH = "11111111-1111-4111-8111-111111111111/22222222-2222-4222-8222-222222222222"


def cpu_seconds(pid):
    """User and system CPU of a process and its threads, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def start(args, ready_pattern, timeout=30):
    """Starts a child and waits for a line matching `ready_pattern` on its
    standard output; returns the child and the match."""
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    deadline = time.time() + timeout
    while time.time() < deadline:
        line = child.stdout.readline()
        if not line:
            break
        m = re.search(ready_pattern, line)
        if m:
            return child, m
    child.kill()
    raise RuntimeError(f"{args[0]} did not become ready")


def stop(child):
    if child.poll() is None:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def measure(relay_pid, url, readers, warmup, window, ffmpeg):
    """CPU seconds per minute of the relay while `readers` read `url`."""
    procs = [
        subprocess.Popen(
            [ffmpeg, "-v", "error", "-nostdin", "-rtsp_transport", "tcp", "-i", url, "-c", "copy", "-f", "null", "-"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        for _ in range(readers)
    ]
    try:
        time.sleep(warmup)
        alive = sum(1 for p in procs if p.poll() is None)
        if alive != readers:
            raise RuntimeError(f"only {alive} of {readers} readers are reading {url}")
        c0, t0 = cpu_seconds(relay_pid), time.monotonic()
        time.sleep(window)
        c1, t1 = cpu_seconds(relay_pid), time.monotonic()
        alive = sum(1 for p in procs if p.poll() is None)
        if alive != readers:
            raise RuntimeError(f"only {alive} of {readers} readers lasted the window")
    finally:
        for p in procs:
            p.kill()
            p.wait()
    return (c1 - c0) / (t1 - t0) * 60


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--hubdev", default=os.path.join(ROOT, "build/release/tools/hubdev/hubdev"))
    p.add_argument("--ffmpeg", default="/usr/bin/ffmpeg")
    p.add_argument("--readers", default="1,4,16", help="reader counts (default 1,4,16)")
    p.add_argument("--warmup", type=float, default=5, help="seconds before measuring (default 5)")
    p.add_argument("--seconds", type=float, default=30, help="measurement window per count (default 30)")
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--bitrate", type=int, default=4000, help="camera bit rate in kbit/s (default 4000)")
    args = p.parse_args()
    counts = [int(c) for c in args.readers.split(",")]

    cam, m = start(
        [sys.executable, os.path.join(ROOT, "tools/testcam/testcam.py"), "--width", "1920", "--height", "1080",
         "--fps", str(args.fps), "--gop", str(args.fps), "--bitrate", str(args.bitrate)],
        r"READY (\S+)",
    )
    camera = m.group(1)
    results = {}
    try:
        with tempfile.TemporaryDirectory() as tmp:
            streams = os.path.join(tmp, "streams.json")
            with open(streams, "w") as f:
                json.dump({PATH: {"sourceURL": camera}}, f)
            ours, m = start([args.hubdev, "supervise", streams, "--log-level", "warning"],
                            r"^relay \S+ (rtsp://\S+)")
            try:
                results["ours"] = {n: measure(ours.pid, m.group(1), n, args.warmup, args.seconds, args.ffmpeg)
                                   for n in counts}
            finally:
                stop(ours)
        gst, m = start([sys.executable, os.path.join(HERE, "gst_relay.py"), camera], r"READY (\S+)")
        try:
            results["gstreamer"] = {n: measure(gst.pid, m.group(1), n, args.warmup, args.seconds, args.ffmpeg)
                                    for n in counts}
        finally:
            stop(gst)
    finally:
        stop(cam)

    print(f"relay CPU seconds per minute, one 1920x1080 H.264 camera at {args.fps} fps, {args.bitrate} kbit/s")
    print(f"{'readers':>8} {'ours':>10} {'gstreamer':>10} {'ratio':>8}")
    for n in counts:
        o, g = results["ours"][n], results["gstreamer"][n]
        print(f"{n:>8} {o:>10.2f} {g:>10.2f} {o / g if g else float('inf'):>8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
