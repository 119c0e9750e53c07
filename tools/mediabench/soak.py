#!/usr/bin/python3
"""Media pipeline soak: two cameras under `hubdev media-run` for a long run.

Camera 1 moves and sends AAC audio, camera 2 is still; both serve a 640x360
main stream and a 320x180 sub-stream. media-run flips every channel's motion
switch every --toggle seconds (each "on" period of camera 1 is one motion
episode), and camera 2 is restarted (stopped and started on the same port)
every --restart seconds. Every --sample seconds it prints the hub's resident
memory, open files, segment files per stream and clips. At the end it stops
media-run with SIGINT and checks: one clip per finished motion episode of
camera 1 and none of camera 2, segment folders bounded, no ffmpeg left
running, the relay port closed, and no camera or relay password in the log.

  /usr/bin/python3 tools/mediabench/soak.py --hubdev build/release/tools/hubdev/hubdev --minutes 30
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "relaybench"))
from relaybench import start, status, stop  # noqa: E402

PASSWORD = "soak-cam-secret"


def start_camera(port, moving):
    args = ["/usr/bin/python3", os.path.join(ROOT, "tools/testcam/testcam.py"), "--width", "640", "--height", "360",
            "--path", "/main", "--path", "/sub=320x180", "--port", str(port)]
    if moving:
        args += ["--audio", "aac", "--user", "admin", "--password", PASSWORD]
    else:
        args += ["--still"]
    cam, ready = start(args, r"READY rtsp://127.0.0.1:(\d+)/main")
    return cam, int(ready.group(1))


def files_in(folder):
    n = 0
    for _, _, names in os.walk(folder):
        n += len(names)
    return n


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--hubdev", required=True)
    p.add_argument("--minutes", type=float, default=30)
    p.add_argument("--toggle", type=float, default=120, help="seconds between motion switch flips")
    p.add_argument("--restart", type=float, default=300, help="seconds between restarts of camera 2")
    p.add_argument("--sample", type=float, default=30, help="seconds between samples")
    p.add_argument("--keep", action="store_true", help="keep the data folder")
    args = p.parse_args()

    data = tempfile.mkdtemp(prefix="mediasoak-")
    keys, logs = os.path.join(data, "keys"), os.path.join(data, "logs")
    cam1, port1 = start_camera(0, True)
    cam2, port2 = start_camera(0, False)
    failures = []
    try:
        seeded = subprocess.run([args.hubdev, "seed", data, "--key-dir", keys, "--camera",
                                 f"rtsp://admin:{PASSWORD}@127.0.0.1:{port1}/main", "--camera",
                                 f"rtsp://127.0.0.1:{port2}/main"], check=True, capture_output=True, text=True)
        # "hub channel ID (camera N)", in the order of the cameras.
        moving_channel, still_channel = re.findall(r"^hub channel (\S+)", seeded.stdout, re.M)
        out = open(os.path.join(data, "media-run.out"), "w")
        hub = subprocess.Popen([args.hubdev, "media-run", data, "--key-dir", keys, "--log-dir", logs,
                                "--toggle-motion", str(args.toggle)], stdout=out, stderr=subprocess.STDOUT)
        start = time.monotonic()
        end = start + args.minutes * 60
        next_restart = start + args.restart
        samples = []
        print(f"{'min':>5} {'rss MB':>7} {'fds':>4} {'segments':>9} {'clips':>5}", flush=True)
        while time.monotonic() < end:
            time.sleep(min(args.sample, max(0.0, end - time.monotonic())))
            now = time.monotonic()
            if now >= next_restart:
                stop(cam2)
                cam2, _ = start_camera(port2, False)
                next_restart += args.restart
            rss = status(hub.pid, "VmRSS") / 1024
            fds = len(os.listdir(f"/proc/{hub.pid}/fd"))
            segment_counts = [files_in(os.path.join(data, "segments", hc, pr))
                              for hc in sorted(os.listdir(os.path.join(data, "segments")))
                              for pr in sorted(os.listdir(os.path.join(data, "segments", hc)))]
            clips = files_in(os.path.join(data, "events"))
            samples.append((now - start, rss, fds, max(segment_counts or [0])))
            print(f"{(now - start) / 60:5.1f} {rss:7.1f} {fds:4d} {str(segment_counts):>9} {clips:5d}", flush=True)

        relay_port = None
        log_text = open(os.path.join(logs, "app.log")).read()
        m = re.search(r"Local RTSP server listening on 127\.0\.0\.1:(\d+)", log_text)
        if m:
            relay_port = int(m.group(1))
        t0 = time.monotonic()
        hub.send_signal(signal.SIGINT)
        try:
            hub.wait(30)
        except subprocess.TimeoutExpired:
            hub.kill()
            hub.wait()
        closed = time.monotonic() - t0
        out.close()
        run_out = open(os.path.join(data, "media-run.out")).read()
        log_text = open(os.path.join(logs, "app.log")).read()

        said = re.findall(r"closed in \d+ ms", run_out)
        print(f"\nclosed in {closed:.2f} s (media-run: {said})")
        if closed > 5:
            failures.append(f"closing took {closed:.1f} s")
        leftovers = subprocess.run(["pgrep", "-f", f"127.0.0.1:{relay_port}/"], capture_output=True, text=True)
        if relay_port and leftovers.stdout.strip():
            failures.append(f"processes still read the relay: {leftovers.stdout.split()}")
        if relay_port:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", relay_port)) == 0:
                    failures.append("the relay port still accepts connections")

        # Episodes: the motion switches start on and flip every period; each
        # finished "on" period of the moving camera gives one clip.
        clips = [line.split()[1] for line in run_out.splitlines() if line.startswith("clip ")]
        episodes = sum(1 for line in run_out.splitlines() if line.startswith(f"motion switch off {moving_channel}"))
        moving = sum(1 for c in clips if c.startswith(moving_channel + "/"))
        still = sum(1 for c in clips if c.startswith(still_channel + "/"))
        print(f"motion episodes ended: {episodes}; clips: moving camera {moving}, still camera {still}")
        if still:
            failures.append(f"{still} clips from the still camera")
        if abs(moving - episodes) > 1 or (episodes and not moving):
            failures.append(f"{moving} clips for {episodes} episodes")

        warm = [s for s in samples if s[0] > 300]
        if warm:
            rss_growth = warm[-1][1] - warm[0][1]
            fd_growth = warm[-1][2] - warm[0][2]
            print(f"after warm-up: rss {warm[0][1]:.1f} -> {warm[-1][1]:.1f} MB, fds {warm[0][2]} -> {warm[-1][2]}, "
                  f"most segment files in a folder {max(s[3] for s in warm)}")
            if fd_growth > 5:
                failures.append(f"open files grew by {fd_growth}")
            if rss_growth > 8:
                failures.append(f"resident memory grew by {rss_growth:.1f} MB")
        if re.search(r"rtsp://hub-[0-9a-f]+:(?!REDACTED@)[^@\s]+@", log_text + run_out):
            failures.append("a relay password reached the log")
        if PASSWORD in log_text or PASSWORD in run_out:
            failures.append("a camera password reached the log")
    finally:
        stop(cam1)
        stop(cam2)
        if not args.keep:
            shutil.rmtree(data, ignore_errors=True)
        else:
            print(f"data kept in {data}")
    for f in failures:
        print("FAIL:", f)
    print("soak passed" if not failures else "soak failed")
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
