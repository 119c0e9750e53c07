#!/usr/bin/python3
"""Live view churn soak: `hubdev live` on a 640x360 25 fps H.264 test camera
answers GStreamer webrtcbin viewers over WHEP in rounds (10 viewers a round
by default, each decoding 4 s, then DELETEing its session) until 1,000
sessions were opened and closed. Every 100 sessions, once the hub has ended
all of them, prints its resident memory, threads and open files; at the end,
the growth from 100 to the last count and whether threads and open files are
back at their start.

  /usr/bin/python3 tools/rtcbench/churn.py --hubdev build/release/tools/hubdev/hubdev [--sessions 1000]

Run it in a loopback-only namespace when you can: unshare -n sh -c 'ip link set lo up; ...'.
"""
import argparse
import json
import os
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "relaybench"))
from relaybench import start, status, stop  # noqa: E402


def sample(pid):
    return {"rss_mb": status(pid, "VmRSS") / 1024, "threads": status(pid, "Threads"),
            "files": len(os.listdir(f"/proc/{pid}/fd"))}


class Ended:
    """Counts the sessions the hub reports ended, from its output."""

    def __init__(self, child):
        self.count = 0
        self.cond = threading.Condition()
        threading.Thread(target=self._read, args=(child,), daemon=True).start()

    def _read(self, child):
        for line in child.stdout:
            if line.startswith("ended "):
                with self.cond:
                    self.count += 1
                    self.cond.notify_all()

    def wait(self, n, timeout):
        with self.cond:
            return self.cond.wait_for(lambda: self.count >= n, timeout)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--hubdev", required=True)
    p.add_argument("--sessions", type=int, default=1000)
    p.add_argument("--viewers", type=int, default=10, help="viewers a round")
    p.add_argument("--seconds", type=float, default=4, help="seconds each viewer decodes")
    p.add_argument("--every", type=int, default=100, help="sessions between samples")
    args = p.parse_args()
    children = []
    try:
        cam, m = start(["/usr/bin/python3", os.path.join(ROOT, "tools/testcam/testcam.py"), "--width", "640",
                        "--height", "360", "--fps", "25", "--gop", "25"], r"READY (\S+)")
        children.append(cam)
        threading.Thread(target=lambda: [None for _ in cam.stdout], daemon=True).start()
        live, m = start([args.hubdev, "live", m.group(1), "--whep", "127.0.0.1:0", "--local-address", "127.0.0.1",
                         "--log-level", "error"], r"WHEP (http://\S+)/whep")
        children.append(live)
        page = m.group(1) + "/"
        ended = Ended(live)
        time.sleep(3)
        first = sample(live.pid)
        print(f"start: rss {first['rss_mb']:.1f} MB, threads {first['threads']}, files {first['files']}", flush=True)
        samples = {}
        opened = 0
        while opened < args.sessions:
            # A fresh viewer process every block keeps the viewers' own
            # resources out of the picture.
            rounds = max(1, min(args.every, args.sessions - opened) // args.viewers)
            viewers = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools/rtcpeer/gst_peer.py"), "churn",
                                      page, "--rounds", str(rounds), "--viewers", str(args.viewers), "--seconds",
                                      str(args.seconds)], capture_output=True, text=True, timeout=rounds * 60 + 60)
            lines = [json.loads(line) for line in viewers.stdout.splitlines() if line.startswith("{")]
            done = [line for line in lines if line.get("event") == "round"]
            if not done:
                raise RuntimeError(f"viewers failed: {viewers.stdout[-500:]} {viewers.stderr[-500:]}")
            opened += done[-1]["sessions"]
            receiving = sum(line["receiving"] for line in done)
            if not ended.wait(opened, 60):
                raise RuntimeError(f"the hub ended {ended.count} of {opened} sessions")
            time.sleep(3)
            s = sample(live.pid)
            samples[opened] = s
            print(f"sessions {opened}: rss {s['rss_mb']:.1f} MB, threads {s['threads']}, files {s['files']}"
                  f" ({receiving} of {done[-1]['sessions']} viewers received)", flush=True)
        base = samples[min(samples)]
        last = samples[max(samples)]
        print(f"rss {min(samples)} -> {max(samples)} sessions: {base['rss_mb']:.1f} -> {last['rss_mb']:.1f} MB "
              f"({last['rss_mb'] - base['rss_mb']:+.1f} MB); threads {first['threads']} -> {last['threads']}, "
              f"files {first['files']} -> {last['files']}")
        return 0
    finally:
        for c in reversed(children):
            stop(c)


if __name__ == "__main__":
    sys.exit(main())
