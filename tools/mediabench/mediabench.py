#!/usr/bin/python3
"""Media pipeline benchmark: the CPU one 1080p25 camera costs the hub.

A moving 1080p25 H.264 test camera (tools/testcam, 4 Mbit/s, a 640x360
sub-stream at 800 kbit/s) is seeded into a fresh
store (`hubdev seed`) and run by `hubdev media-run`: the camera pull, the
loopback relay, segment recording, frame capture at the stored rate (2 fps,
320 pixels wide) through an ffmpeg child, and motion detection. Two camera
kinds are measured:
  main only:  the camera serves 1080p25 alone; capture decodes the main
              stream;
  main + sub: the camera also serves a 640x360 sub-stream, which the hub
              pulls too and captures from;
  camera sub: the same camera, but the hub does not pull the sub-stream
              (its hub profile is removed from the store): the capture
              reads it from the camera.
For each it prints the CPU seconds per second (1.00 = one core) of the
hub process and of its ffmpeg capture child, from /proc over a window after
warm-up, and the bit rate actually recorded (the test camera encodes in
software and falls short of its target on a busy machine), as the median of
several runs (the kinds are interleaved). Given --hubdev more than once,
the builds take turns within each run, so two builds are compared at the
same moments.

  /usr/bin/python3 tools/mediabench/mediabench.py --hubdev build/release/tools/hubdev/hubdev \
      [--hubdev OTHER_BUILD/hubdev] [--kinds "main only,camera sub"]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "relaybench"))
from relaybench import cpu_seconds, start, stop  # noqa: E402


def children(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def command(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def capture_children(pid):
    """The hub's ffmpeg children that capture grey frames."""
    return [c for c in children(pid) if b"gray" in command(c) and os.path.basename(command(c)[0]) == b"ffmpeg"]


def recorded_kbps(folder):
    """The bit rate of the main stream's newest finished segment."""
    segments = []
    for root, _, names in os.walk(folder):
        segments += [os.path.join(root, n) for n in names if n.endswith(".mp4")]
    if len(segments) < 2:
        return 0.0
    largest_folder = max({os.path.dirname(p) for p in segments},
                         key=lambda d: sum(os.path.getsize(os.path.join(d, n)) for n in os.listdir(d)))
    finished = sorted(p for p in segments if os.path.dirname(p) == largest_folder)[-2]
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=bit_rate", "-of", "csv=p=0", finished],
                           capture_output=True, text=True)
    try:
        return int(probe.stdout.strip()) / 1000
    except ValueError:
        return 0.0


def start_camera(sub, bitrate, sub_bitrate):
    # A scrolling colour pattern: unlike the bouncing ball on black it fills
    # the bit rate a real camera's scene does.
    args = ["/usr/bin/python3", os.path.join(ROOT, "tools/testcam/testcam.py"), "--width", "1920", "--height",
            "1080", "--fps", "25", "--gop", "50", "--bitrate", str(bitrate), "--pattern", "smpte", "--scroll", "6",
            "--path", "/main"]
    if sub:
        args += ["--path", f"/sub=640x360@{sub_bitrate}"]
    cam, ready = start(args, r"READY (\S+)")
    return cam, ready.group(1)


def run_once(hubdev, sub, pull_sub, bitrate, sub_bitrate, warmup, window):
    """(hub, capture) CPU seconds per second and the recorded kbit/s of one
    run."""
    cam, url = start_camera(sub, bitrate, sub_bitrate)
    data = tempfile.mkdtemp(prefix="mediabench-")
    try:
        keys = os.path.join(data, "keys")
        subprocess.run([hubdev, "seed", data, "--key-dir", keys, "--camera", url], check=True,
                       stdout=subprocess.DEVNULL)
        if sub and not pull_sub:
            subprocess.run(["sqlite3", os.path.join(data, "default.db"),
                            "DELETE FROM hub_profiles WHERE profile_id IN (SELECT id FROM profiles WHERE name = 'sub')"],
                           check=True)
        hub = subprocess.Popen([hubdev, "media-run", data, "--key-dir", keys, "--log-level", "warning"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(warmup)
            captures = capture_children(hub.pid)
            if len(captures) != 1:
                raise RuntimeError(f"expected one capture child, found {len(captures)}")
            cap = captures[0]
            t0, h0, c0 = time.monotonic(), cpu_seconds(hub.pid), cpu_seconds(cap)
            time.sleep(window)
            t1, h1, c1 = time.monotonic(), cpu_seconds(hub.pid), cpu_seconds(cap)
            if capture_children(hub.pid) != [cap]:
                raise RuntimeError("the capture child was restarted during the window")
            kbps = recorded_kbps(os.path.join(data, "segments"))
            return (h1 - h0) / (t1 - t0), (c1 - c0) / (t1 - t0), kbps
        finally:
            stop(hub)
    finally:
        stop(cam)
        shutil.rmtree(data, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--hubdev", required=True, action="append",
                   help="path of the hubdev executable (a release build); repeat to compare builds")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--warmup", type=float, default=15, help="seconds before the window")
    p.add_argument("--window", type=float, default=30, help="seconds measured")
    p.add_argument("--bitrate", type=int, default=4000, help="main stream bit rate in kbit/s")
    p.add_argument("--sub-bitrate", type=int, default=800, help="sub-stream bit rate in kbit/s")
    p.add_argument("--kinds", default="main only,main + sub,camera sub", help="the kinds to run, comma-separated")
    args = p.parse_args()

    all_kinds = {"main only": (False, True), "main + sub": (True, True), "camera sub": (True, False)}
    kinds = [(k.strip(), *all_kinds[k.strip()]) for k in args.kinds.split(",")]
    builds = args.hubdev
    results = {(b, name): [] for b in builds for name, _, _ in kinds}
    for run in range(args.runs):
        for name, sub, pull_sub in kinds:
            # The builds take turns, first one then the other first.
            for build in builds if run % 2 == 0 else list(reversed(builds)):
                hub, cap, kbps = run_once(build, sub, pull_sub, args.bitrate, args.sub_bitrate, args.warmup,
                                          args.window)
                results[(build, name)].append((hub, cap, kbps))
                print(f"run {run + 1} {name} {build}: hub {hub:.3f}, ffmpeg capture {cap:.3f} CPU s/s; "
                      f"recorded {kbps:.0f} kbit/s; load {os.getloadavg()[0]:.1f}", flush=True)
    print()
    print("CPU per 1080p25 camera (CPU seconds per second; median of %d runs)" % args.runs)
    for build in builds:
        if len(builds) > 1:
            print(build)
        print(f"{'camera':12} {'hub process':>12} {'ffmpeg child':>13} {'total':>8} {'recorded kbit/s':>16}")
        for name, _, _ in kinds:
            hub = statistics.median(r[0] for r in results[(build, name)])
            cap = statistics.median(r[1] for r in results[(build, name)])
            kbps = statistics.median(r[2] for r in results[(build, name)])
            print(f"{name:12} {hub:12.3f} {cap:13.3f} {hub + cap:8.3f} {kbps:16.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
