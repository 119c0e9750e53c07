#!/usr/bin/python3
"""Live view benchmark: the CPU of `hubdev live` serving WHEP viewers against a
reference WHEP server (tools/rtcbench/whep_ref.py: GStreamer's webrtcbin fed
from the same camera through one depayloader, payloader and tee), at 1, 4
and 16 GStreamer webrtcbin viewers (tools/rtcpeer/gst_peer.py, receiving
without decoding), whole process against whole process and per viewer; and
with --ttff N the time to the first decoded picture of N viewers of each
server, measured the same way on both sides.

One 1080p25 H.264 camera (tools/testcam, 4 Mbit/s constant bit rate with
filler data, a key frame every second). For each viewer count, a fresh
`hubdev live` and a fresh reference server start on the camera at the same
time; both are measured idle (camera pulled, no viewer) over the same
window, then each gets its own N viewers at once and both are measured again
over the same window. The whole-process ratio is ours over the reference's
CPU (user + system of the whole process, from /proc) in that window; a
viewer's cost is the CPU added over idle, divided by N. The counts are taken
in another order in each run; the medians (and ranges) of the runs are
printed with threads, the resident memory added per viewer, the packets each
viewer received per second (both servers must send the same stream) and the
load average.

Time to first frame (--ttff N): both servers on the camera at once, then N
rounds; in each, after a random wait of up to one key-frame interval, one
viewer opens a session with each server in turn (which goes first
alternates), timed from its offer to the answer, to the connection (ICE and
DTLS), to its first video packet and to its first decoded picture: a
headless Chromium page of ttff.mjs's own served at each server's origin
(`ttff.mjs --whep`), or with --ttff-viewer gstreamer a decoding GStreamer
webrtcbin (`gst_peer.py ttff`).
The medians and ranges of "connected to first decoded picture" and "offer
to first decoded picture" are printed for both, with their ratio.

  /usr/bin/python3 tools/rtcbench/rtcbench.py --hubdev build/release/tools/hubdev/hubdev [--seconds 30] [--runs 3]
      [--viewers 1,4,8] [--ttff 20]

--no-reference measures `hubdev live` alone. Run it in a loopback-only
namespace when you can: unshare -n sh -c 'ip link set lo up; ...'.
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "relaybench"))
from relaybench import cpu_seconds, drain, start, stop  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")
PYTHON = "/usr/bin/python3"  # the one with the GStreamer bindings


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def rss_bytes(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE


def start_camera(fps, bitrate):
    return start([PYTHON, os.path.join(ROOT, "tools/testcam/testcam.py"), "--width", "1920", "--height", "1080",
                  "--fps", str(fps), "--gop", str(fps), "--bitrate", str(bitrate), "--cbr"], r"READY (\S+)")


def start_server(name, hubdev, camera):
    if name == "ours":
        return start([hubdev, "live", camera, "--whep", "127.0.0.1:0", "--local-address", "127.0.0.1", "--log-level",
                      "warning"], r"WHEP (http://\S+)/whep")
    return start([PYTHON, os.path.join(ROOT, "tools/rtcbench/whep_ref.py"), camera], r"WHEP (http://\S+)/whep")


def window(pids, seconds):
    """CPU seconds per minute of each process over one shared window."""
    c0, t0 = [cpu_seconds(p) for p in pids], time.monotonic()
    time.sleep(seconds)
    c1, t1 = [cpu_seconds(p) for p in pids], time.monotonic()
    return [(b - a) / (t1 - t0) * 60 for a, b in zip(c0, c1)]


def one_run(names, hubdev, camera, viewers, seconds, idle_seconds):
    servers = {}
    try:
        for name in names:
            proc, m = start_server(name, hubdev, camera)
            drain(proc)
            servers[name] = (proc, m.group(1) + "/")
        pids = [servers[n][0].pid for n in names]
        time.sleep(3)
        idle = window(pids, idle_seconds)
        idle_threads = [threads(p) for p in pids]
        idle_rss = [rss_bytes(p) for p in pids]
        # Each server's viewers start at once; a thread per server waits for
        # its "ready" line.
        peers, ready = {}, {}

        def open_viewers(name):
            try:
                peer, m = start([PYTHON, os.path.join(ROOT, "tools/rtcpeer/gst_peer.py"), "bench", servers[name][1],
                                 "--viewers", str(viewers), "--seconds", str(seconds + 6)], r"(\{.*\"ready\".*\})", 120)
                peers[name] = peer
                ready[name] = json.loads(m.group(1))
            except RuntimeError as e:
                ready[name] = {"error": str(e)}

        openers = [threading.Thread(target=open_viewers, args=(n,)) for n in names]
        for t in openers:
            t.start()
        for t in openers:
            t.join()
        for name in names:
            got = ready[name].get("receiving", 0)
            if got != viewers:
                raise RuntimeError(f"{name}: {got} of {viewers} viewers receive ({ready[name]})")
        time.sleep(2)
        busy = window(pids, seconds)
        busy_threads = [threads(p) for p in pids]
        busy_rss = [rss_bytes(p) for p in pids]
        out = {}
        for i, name in enumerate(names):
            packets = []
            for line in peers[name].stdout:
                if '"done"' in line:
                    packets = json.loads(line)["packets"]
            peers[name].wait(timeout=60)
            out[name] = {
                "idle_s_per_min": idle[i],
                "busy_s_per_min": busy[i],
                "per_viewer_s_per_min": (busy[i] - idle[i]) / viewers,
                "threads": busy_threads[i],
                "threads_idle": idle_threads[i],
                "mem_per_viewer_mb": (busy_rss[i] - idle_rss[i]) / viewers / 2**20,
                # What each viewer received over its whole session.
                "packets_per_viewer": statistics.median(packets) if packets else 0,
            }
        return out
    finally:
        for proc, _ in servers.values():
            stop(proc)


def spread(values, digits=2):
    """The median and the range: "0.61 (0.57-0.64)"."""
    return f"{statistics.median(values):.{digits}f} ({min(values):.{digits}f}-{max(values):.{digits}f})"


def ttff(names, hubdev, camera, sessions, gop_seconds, viewer):
    """Time to first frame of `sessions` viewers of each server, taking turns:
    the sessions that decoded a picture and the count of those that did not."""
    servers, times, failed = {}, {n: [] for n in names}, {n: 0 for n in names}
    try:
        for name in names:
            proc, m = start_server(name, hubdev, camera)
            drain(proc)
            servers[name] = (proc, m.group(1) + "/")
        time.sleep(3)
        for i in range(sessions):
            time.sleep(random.uniform(0, gop_seconds))
            for name in (names if i % 2 == 0 else names[::-1]):
                if viewer == "chromium":
                    cmd = ["/usr/bin/node", os.path.join(ROOT, "tools/rtcbench/ttff.mjs"), "--whep",
                           servers[name][1] + "whep", "--sessions", "1", "--window", "0", "--settle", "0"]
                else:
                    cmd = [PYTHON, os.path.join(ROOT, "tools/rtcpeer/gst_peer.py"), "ttff", servers[name][1],
                           "--timeout", "15"]
                out = subprocess.run(cmd, capture_output=True, text=True, timeout=90,
                                     cwd=os.path.join(ROOT, "tools/rtcpeer")).stdout
                got = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
                if got and None not in (got[0].get("firstDecoded"), got[0].get("connected"), got[0].get("firstPacket")):
                    times[name].append(got[0])
                else:
                    failed[name] += 1
    finally:
        for proc, _ in servers.values():
            stop(proc)
    return times, failed


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--hubdev", required=True)
    p.add_argument("--seconds", type=float, default=30, help="measured seconds with viewers per run")
    p.add_argument("--idle-seconds", type=float, default=10, help="measured seconds without viewers per run")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--viewers", default="1,4,16")
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--bitrate", type=int, default=4000, help="camera bit rate in kbit/s")
    p.add_argument("--no-reference", action="store_true", help="measure hubdev live alone")
    p.add_argument("--ttff", type=int, default=0, metavar="N",
                   help="then time N viewers' first decoded picture on each server (0: none)")
    p.add_argument("--ttff-viewer", choices=["chromium", "gstreamer"], default="chromium",
                   help="the viewer timed: headless Chromium (tools/rtcbench/ttff.mjs --whep) or a GStreamer "
                        "webrtcbin that decodes (gst_peer.py ttff)")
    args = p.parse_args()
    counts = [int(v) for v in args.viewers.split(",")]
    names = ["ours"] if args.no_reference else ["ours", "reference"]
    cam, m = start_camera(args.fps, args.bitrate)
    camera = m.group(1)
    results = {n: [] for n in counts}
    loads = [os.getloadavg()[0]]
    ttff_times = ttff_failed = None
    try:
        for run in range(args.runs):
            order = counts[run % len(counts):] + counts[:run % len(counts)]
            if run % 2 == 1:
                order.reverse()
            for n in order:
                r = one_run(names, args.hubdev, camera, n, args.seconds, args.idle_seconds)
                results[n].append(r)
                loads.append(os.getloadavg()[0])
                print(f"run {run + 1} viewers {n}: " + json.dumps(r), flush=True)
        if args.ttff > 0:
            ttff_times, ttff_failed = ttff(names, args.hubdev, camera, args.ttff, 1.0, args.ttff_viewer)
            loads.append(os.getloadavg()[0])
    finally:
        stop(cam)
    print()
    print(f"live view, one 1920x1080 H.264 camera at {args.fps} fps, {args.bitrate} kbit/s constant; medians of "
          f"{args.runs} runs; load average {min(loads):.1f} to {max(loads):.1f}")
    print("viewers  server      CPU s/min per viewer (idle)  threads (idle)  memory per viewer  packets per viewer")
    for n in [n for n in counts if results[n]]:
        for name in names:
            rs = [r[name] for r in results[n]]
            med = lambda k: statistics.median(r[k] for r in rs)  # noqa: E731
            print(f"{n:7d}  {name:10s}  {med('per_viewer_s_per_min'):9.3f} ({med('idle_s_per_min'):5.2f})"
                  f"              {med('threads'):5.0f} ({med('threads_idle'):.0f})"
                  f"      {med('mem_per_viewer_mb'):8.2f} MiB  {med('packets_per_viewer'):10.0f}")
        if len(names) == 2:
            ratios = [r["ours"]["per_viewer_s_per_min"] / r["reference"]["per_viewer_s_per_min"] for r in results[n]
                      if r["reference"]["per_viewer_s_per_min"] > 0]
            if ratios:
                print(f"{n:7d}  ours/reference per viewer: {statistics.median(ratios):.2f}")
            whole = [r["ours"]["busy_s_per_min"] / r["reference"]["busy_s_per_min"] for r in results[n]
                     if r["reference"]["busy_s_per_min"] > 0]
            if whole:
                busy = {name: [r[name]["busy_s_per_min"] for r in results[n]] for name in names}
                print(f"{n:7d}  whole process: ours {spread(busy['ours'])}, reference {spread(busy['reference'])} "
                      f"CPU s/min; ours/reference {spread(whole)}")
    if ttff_times is not None:
        print()
        print(f"time to first frame, {args.ttff} {args.ttff_viewer} sessions per server taking turns, key frame every "
              f"second (ms from the viewer's offer; median (range))")
        for name in names:
            got = ttff_times[name]
            if not got:
                print(f"  {name:10s} no session decoded ({ttff_failed[name]} failed)")
                continue
            print(f"  {name:10s} answer {spread([r['answer'] for r in got], 0)}, connected "
                  f"{spread([r['connected'] for r in got], 0)}, connected -> first packet "
                  f"{spread([r['firstPacket'] - r['connected'] for r in got], 0)}, connected -> first decoded "
                  f"{spread([r['firstDecoded'] - r['connected'] for r in got], 0)}, offer -> first decoded "
                  f"{spread([r['firstDecoded'] for r in got], 0)}; {len(got)} decoded, {ttff_failed[name]} failed")
        if len(names) == 2 and all(ttff_times[n] for n in names):
            for label, f in (("connected -> first decoded", lambda r: r["firstDecoded"] - r["connected"]),
                             ("offer -> first decoded", lambda r: r["firstDecoded"])):
                o = statistics.median(f(r) for r in ttff_times["ours"])
                ref = statistics.median(f(r) for r in ttff_times["reference"])
                print(f"  {label}: ours/reference {o / ref:.2f} (of the medians)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
