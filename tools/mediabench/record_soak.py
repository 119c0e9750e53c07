#!/usr/bin/python3
"""Recording soak: `hubdev supervise` recording N streams of one 1080p25
constant-bit-rate camera (tools/testcam --cbr, a key frame every second) for
a long run.

Every --sample seconds it prints the process's CPU seconds per minute over
the last interval, its resident memory and its thread count, and checks the
segments closed since: each is read by ffprobe (every packet counted, errors
reported), and the time between one segment's end and the next one's start
is measured (a gap). Checked segments are deleted, so a long run does not
fill the disk. At the end: the thread names, and the figures after warm-up
(first and last sample, the spread), the count of segments, of unreadable
ones and of gaps above --gap seconds, split into gaps most streams show at
once (the camera's own: all streams pull one camera) and gaps of single
streams (ours).

  /usr/bin/python3 tools/mediabench/record_soak.py --hubdev build/release/tools/hubdev/hubdev --cameras 16 --minutes 30
"""
import argparse
import concurrent.futures
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "relaybench"))
from relaybench import cpu_seconds, drain, start, status, stop  # noqa: E402

NAME = re.compile(r"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d-\d{6})\.mp4$")


def thread_names(pid):
    names = []
    for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


def probe(path, ffprobe):
    """(duration in seconds, error text) of one segment, every packet read."""
    r = subprocess.run([ffprobe, "-v", "error", "-count_packets", "-show_entries",
                        "format=duration:stream=codec_type,nb_read_packets", "-of", "json", path],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0 or r.stderr.strip():
        return None, (r.stderr.strip() or f"exit {r.returncode}")[:200]
    info = json.loads(r.stdout)
    video = [s for s in info.get("streams", []) if s.get("codec_type") == "video"]
    if not video or int(video[0].get("nb_read_packets", 0)) == 0:
        return None, "no video packets"
    return float(info["format"]["duration"]), None


class Checker:
    def __init__(self, folder, ffprobe, gap):
        self.folder, self.ffprobe, self.gap = folder, ffprobe, gap
        self.last_end = {}  # stream folder -> end of its last checked segment
        self.segments = self.unreadable = 0
        self.gaps = []
        self.largest = 0.0  # the largest time between segments
        self.errors = []

    def run(self, final=False):
        """Checks and deletes every closed segment (all but the newest of each
        stream, or all of them at the end)."""
        todo = []
        for dirpath, _, names in os.walk(self.folder):
            files = sorted(n for n in names if NAME.search(n))
            if not final:
                files = files[:-1]
            todo += [(dirpath, name) for name in files]
        # Probed side by side (each probe mostly waits on a loaded machine),
        # then taken in order for the gaps.
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            probed = list(pool.map(lambda t: probe(os.path.join(*t), self.ffprobe), todo))
        for (dirpath, name), (duration, err) in zip(todo, probed):
            path = os.path.join(dirpath, name)
            start_time = datetime.datetime.strptime(NAME.search(name).group(1), "%Y-%m-%d_%H-%M-%S-%f")
            self.segments += 1
            if err:
                self.unreadable += 1
                self.errors.append(f"{path}: {err}")
            else:
                prev = self.last_end.get(dirpath)
                if prev is not None:
                    gap = (start_time - prev).total_seconds()
                    self.largest = max(self.largest, abs(gap))
                    if abs(gap) > self.gap:
                        self.gaps.append((dirpath, start_time, round(gap, 3)))
                self.last_end[dirpath] = start_time + datetime.timedelta(seconds=duration)
            os.unlink(path)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--hubdev", default=os.path.join(ROOT, "build/release/tools/hubdev/hubdev"))
    p.add_argument("--ffprobe", default="/usr/bin/ffprobe")
    p.add_argument("--cameras", type=int, default=16)
    p.add_argument("--minutes", type=float, default=30)
    p.add_argument("--sample", type=float, default=60, help="seconds between samples (default 60)")
    p.add_argument("--warmup", type=float, default=120, help="seconds before the flat figures count (default 120)")
    p.add_argument("--gap", type=float, default=0.9,
                   help="a larger time between segments is a gap (default 0.9 s: start times are arrival times, "
                        "which a loaded machine delays by some 100 ms; a lost key-frame interval is 1 s)")
    p.add_argument("--width", type=int, default=1920)
    p.add_argument("--height", type=int, default=1080)
    args = p.parse_args()

    work = tempfile.mkdtemp(prefix="recsoak-")
    cam, ready = start(["/usr/bin/python3", os.path.join(ROOT, "tools/testcam/testcam.py"), "--width",
                        str(args.width), "--height", str(args.height), "--fps", "25", "--gop", "25", "--bitrate",
                        "4000", "--cbr"], r"READY (rtsp://\S+)")
    streams = {}
    for i in range(args.cameras):
        path = f"{i + 1:08d}-1111-4111-8111-111111111111/22222222-2222-4222-8222-222222222222"
        streams[path] = {"sourceURL": ready.group(1), "record": True, "partDuration": 1, "segmentDuration": 5}
    with open(os.path.join(work, "streams.json"), "w") as f:
        json.dump(streams, f)
    segments = os.path.join(work, "segments")
    checker = Checker(segments, args.ffprobe, args.gap)
    sup = None
    samples = []
    try:
        sup, _ = start([args.hubdev, "supervise", os.path.join(work, "streams.json"), "--segments", segments,
                        "--log-dir", os.path.join(work, "logs")], r"^ready ")
        drain(sup)
        drain(cam)
        t_start = time.monotonic()
        c0, t0 = cpu_seconds(sup.pid), t_start
        while time.monotonic() - t_start < args.minutes * 60:
            time.sleep(args.sample)
            if sup.poll() is not None:
                raise RuntimeError("supervise ended")
            c1, t1 = cpu_seconds(sup.pid), time.monotonic()
            sample = {"at_s": round(t1 - t_start), "cpu_s_per_min": round((c1 - c0) / (t1 - t0) * 60, 2),
                      "rss_mb": round(status(sup.pid, "VmRSS") / 1024, 1), "threads": status(sup.pid, "Threads")}
            c0, t0 = c1, t1
            checker.run()
            sample["segments_checked"] = checker.segments
            samples.append(sample)
            print(json.dumps(sample), flush=True)
        names = thread_names(sup.pid)
    finally:
        if sup:
            stop(sup)
        stop(cam)
    checker.run(final=True)
    steady = [s for s in samples if s["at_s"] >= args.warmup] or samples
    camera_gaps, own_gaps = [], []
    for g in checker.gaps:
        near = {d for d, t, _ in checker.gaps if abs((t - g[1]).total_seconds()) <= 3}
        (camera_gaps if 2 * len(near) > args.cameras else own_gaps).append(g)
    summary = {
        "cameras": args.cameras,
        "minutes": args.minutes,
        "threads": len(names),
        "thread_names": sorted(set(names)),
        "cpu_s_per_min": [min(s["cpu_s_per_min"] for s in steady), max(s["cpu_s_per_min"] for s in steady)],
        "rss_mb_first_last": [steady[0]["rss_mb"], steady[-1]["rss_mb"]],
        "threads_min_max": [min(s["threads"] for s in steady), max(s["threads"] for s in steady)],
        "segments": checker.segments,
        "unreadable": checker.unreadable,
        # Every stream pulls the same camera: a gap that most of them show at
        # once is the camera's (its encoder fell behind on a loaded machine,
        # then caught up; streams whose cut fell elsewhere miss it).
        "gaps_in_most_streams_at_once": len(camera_gaps),
        "gaps_of_single_streams": len(own_gaps),
        "largest_gap_s": round(checker.largest, 3),
    }
    print("summary", json.dumps(summary), flush=True)
    for e in checker.errors[:10]:
        print("unreadable", e)
    for d, t, gap in own_gaps[:10]:
        print("gap", os.path.relpath(d, segments), t.isoformat(), gap)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
