#!/usr/bin/python3
"""Relay benchmark: the CPU our loopback relay spends against a GStreamer RTSP
server relaying the same camera at the same time.

One 1080p H.264 camera (tools/testcam, constant bit rate with filler data and
a key frame every second, as many cameras send) is relayed by
  ours:      `hubdev supervise` (the stream supervisor: camera pull, media bus,
             relay with its credentials), and
  GStreamer: tools/relaybench/gst_relay.py (rtspsrc into an RTSP server mount,
             depayload and payload again, no decoding),
both running the whole time. For each reader count, N `ffmpeg -c copy -f null`
readers read each relay over TCP at once, and both relay processes' CPU
(user + system, from /proc) is measured over the same window. The counts are
taken in a different order in each of the rounds (interleaved), and the
program prints the median of the rounds for each count: CPU seconds per
minute of each relay, their ratio, and the cost of each added reader in
microseconds per packet (the slope between the smallest and the largest
count, over the camera's packet rate).

  /usr/bin/python3 tools/relaybench/relaybench.py --hubdev build/release/tools/hubdev/hubdev
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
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


def status(pid, key):
    """A number of /proc/PID/status ("VmRSS" in kB, "Threads"...)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def drain(child):
    """Reads the child's output to its end, so that its log lines never fill
    the pipe and stop it."""
    threading.Thread(target=lambda: [None for _ in child.stdout], daemon=True).start()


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


def packet_rate(hubdev, camera, seconds=6):
    """The camera's RTP packets per second, counted by `hubdev pull`."""
    out = subprocess.run([hubdev, "pull", "--duration", str(seconds), camera], capture_output=True, text=True,
                         timeout=seconds + 30).stdout
    counts = [int(m) for m in re.findall(r"video/H264=(\d+)", out)]
    if len(counts) < 3:
        raise RuntimeError("could not count the camera's packets")
    # From the first report to the last: a second apart each.
    return (counts[-1] - counts[0]) / (len(counts) - 1)


def measure(relays, readers, warmup, window, ffmpeg):
    """CPU seconds per minute of each relay while `readers` read each one."""
    procs = [
        subprocess.Popen(
            [ffmpeg, "-v", "error", "-nostdin", "-rtsp_transport", "tcp", "-i", url, "-c", "copy", "-f", "null", "-"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        for _, url in relays
        for _ in range(readers)
    ]
    try:
        time.sleep(warmup)
        alive = sum(1 for p in procs if p.poll() is None)
        if alive != len(procs):
            raise RuntimeError(f"only {alive} of {len(procs)} readers are reading")
        c0, t0 = [cpu_seconds(pid) for pid, _ in relays], time.monotonic()
        time.sleep(window)
        c1, t1 = [cpu_seconds(pid) for pid, _ in relays], time.monotonic()
        alive = sum(1 for p in procs if p.poll() is None)
        if alive != len(procs):
            raise RuntimeError(f"only {alive} of {len(procs)} readers lasted the window")
    finally:
        for p in procs:
            p.kill()
            p.wait()
    return [(b - a) / (t1 - t0) * 60 for a, b in zip(c0, c1)]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--hubdev", default=os.path.join(ROOT, "build/release/tools/hubdev/hubdev"))
    p.add_argument("--ffmpeg", default="/usr/bin/ffmpeg")
    p.add_argument("--readers", default="1,4,16", help="reader counts (default 1,4,16)")
    p.add_argument("--rounds", type=int, default=3, help="rounds over every count (default 3)")
    p.add_argument("--warmup", type=float, default=5, help="seconds before measuring (default 5)")
    p.add_argument("--seconds", type=float, default=30, help="measurement window per count (default 30)")
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--bitrate", type=int, default=4000, help="camera bit rate in kbit/s (default 4000)")
    args = p.parse_args()
    counts = [int(c) for c in args.readers.split(",")]

    cam, m = start(
        [sys.executable, os.path.join(ROOT, "tools/testcam/testcam.py"), "--width", "1920", "--height", "1080",
         "--fps", str(args.fps), "--gop", str(args.fps), "--bitrate", str(args.bitrate), "--cbr"],
        r"READY (\S+)",
    )
    camera = m.group(1)
    children = [cam]
    samples = {n: [] for n in counts}  # (ours, gstreamer) per round
    try:
        pps = packet_rate(args.hubdev, camera)
        with tempfile.TemporaryDirectory() as tmp:
            streams = os.path.join(tmp, "streams.json")
            with open(streams, "w") as f:
                json.dump({PATH: {"sourceURL": camera}}, f)
            ours, m = start([args.hubdev, "supervise", streams, "--log-level", "warning"], r"^relay \S+ (rtsp://\S+)")
            children.append(ours)
            ours_url = m.group(1)
            gst, m = start([sys.executable, os.path.join(HERE, "gst_relay.py"), camera], r"READY (\S+)")
            children.append(gst)
            relays = [(ours.pid, ours_url), (gst.pid, m.group(1))]
            for r in range(args.rounds):
                # Each round takes the counts in another order.
                order = counts[r % len(counts):] + counts[:r % len(counts)]
                if r % 2 == 1:
                    order.reverse()
                for n in order:
                    o, g = measure(relays, n, args.warmup, args.seconds, args.ffmpeg)
                    samples[n].append((o, g))
                    print(f"round {r + 1}: {n:>2} readers: ours {o:.3f}, gstreamer {g:.3f} CPU s/min", flush=True)
    finally:
        for c in reversed(children):
            stop(c)

    med = {n: (statistics.median(o for o, _ in s), statistics.median(g for _, g in s),
               statistics.median(o / g for o, g in s if g > 0)) for n, s in samples.items()}
    print(f"relay CPU seconds per minute, one 1920x1080 H.264 camera at {args.fps} fps, {args.bitrate} kbit/s "
          f"constant, {pps:.0f} packets/s; medians of {args.rounds} interleaved rounds, both relays at once")
    print(f"{'readers':>8} {'ours':>10} {'gstreamer':>10} {'ratio':>8}")
    for n in counts:
        o, g, ratio = med[n]
        print(f"{n:>8} {o:>10.3f} {g:>10.3f} {ratio:>8.2f}")
    lo, hi = min(counts), max(counts)
    if hi > lo:
        per = [((o_hi - o_lo), (g_hi - g_lo)) for (o_lo, g_lo), (o_hi, g_hi) in zip(samples[lo], samples[hi])]
        us = lambda cpu_per_min: cpu_per_min / 60 / (hi - lo) / pps * 1e6  # noqa: E731
        o_us = statistics.median(us(o) for o, _ in per)
        g_us = statistics.median(us(g) for _, g in per)
        ratio = statistics.median(o / g for o, g in per if g > 0)
        print(f"each added reader: ours {o_us:.2f} us/packet, gstreamer {g_us:.2f} us/packet, ratio {ratio:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
