#!/usr/bin/python3
"""Application shell benchmark: how long the whole hub takes to build and to
close, and what it holds while idle, with 0 and 8 cameras.

`hubdev startup DIR` builds the hub with NewApp exactly as `brisol serve`
does (store, cloud clients, every service, the periodic jobs, the start-up
tasks) over a fresh store; with cameras, the store is seeded with 8 cameras
of one test camera (tools/testcam, 8 paths of 640x360 at 500 kbit/s, motion
detection and recording on). For each case it prints, as the median of
several interleaved runs: the time NewApp took ("started in"), the resident
memory (VmRSS) and the thread count after a settle time, and the time Close
took. No cloud answers: the run happens in a network namespace of its own
holding only the loopback interface (entered by re-running itself under
`unshare -n`; needs root), so the cloud calls and the discovery probes reach
nothing.

  /usr/bin/python3 tools/shellbench/shellbench.py --hubdev build/release/tools/hubdev/hubdev
"""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return int(fields["VmRSS"].split()[0]) // 1024, int(fields["Threads"])


def start_camera(paths):
    args = ["/usr/bin/python3", os.path.join(ROOT, "tools/testcam/testcam.py"), "--width", "640", "--height", "360",
            "--fps", "15", "--bitrate", "500"]
    for i in range(paths):
        args += ["--path", f"/c{i}"]
    cam = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    deadline = time.time() + 60
    while time.time() < deadline:
        line = cam.stdout.readline()
        m = re.search(r"READY (\S+)", line or "")
        if m:
            base = m.group(1).rsplit("/", 1)[0]
            return cam, [f"{base}/c{i}" for i in range(paths)]
        if not line:
            break
    cam.kill()
    raise RuntimeError("testcam did not become ready")


def run_once(hubdev, cameras, settle):
    home = tempfile.mkdtemp(prefix="shellbench-")
    env = dict(os.environ, XDG_CONFIG_HOME=f"{home}/config", XDG_STATE_HOME=f"{home}/state",
               XDG_CACHE_HOME=f"{home}/cache", BRISOL_UPDATE_BASE_URL="https://127.0.0.1:9")
    data = f"{home}/data"
    if cameras:
        args = [hubdev, "seed", data]
        for url in cameras:
            args += ["--camera", url]
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, env=env)
    hub = subprocess.Popen([hubdev, "startup", data, "--log-level", "warning"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True, env=env)
    try:
        started = None
        while started is None:
            line = hub.stdout.readline()
            if not line:
                raise RuntimeError("hubdev startup ended early")
            m = re.search(r"started in (\d+) ms", line)
            if m:
                started = int(m.group(1))
        time.sleep(settle)
        rss, threads = proc_status(hub.pid)
        hub.send_signal(signal.SIGINT)
        closed = None
        for line in hub.stdout:
            m = re.search(r"closed in (\d+) ms", line)
            if m:
                closed = int(m.group(1))
        hub.wait(120)
        return started, closed, rss, threads
    finally:
        if hub.poll() is None:
            hub.kill()
            hub.wait()
        subprocess.run(["rm", "-rf", home])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--hubdev", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--settle", type=float, default=20, help="seconds before RSS and threads are read")
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not args.in_namespace:
        os.execvp("unshare", ["unshare", "-n", sys.executable, os.path.abspath(__file__), "--in-namespace",
                              "--hubdev", os.path.abspath(args.hubdev), "--runs", str(args.runs),
                              "--settle", str(args.settle)])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    cam, urls = start_camera(8)
    try:
        results = {0: [], 8: []}
        for _ in range(args.runs):
            for n in (0, 8):
                results[n].append(run_once(args.hubdev, urls[:n], args.settle))
        print("cameras  start-up ms  Close ms  idle RSS MiB  threads")
        for n, runs in results.items():
            med = [statistics.median(r[i] for r in runs) for i in range(4)]
            print(f"{n:7d}  {med[0]:11.0f}  {med[1]:8.0f}  {med[2]:12.0f}  {med[3]:7.0f}")
    finally:
        cam.kill()
        cam.wait()


if __name__ == "__main__":
    main()
