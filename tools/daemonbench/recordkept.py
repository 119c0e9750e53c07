#!/usr/bin/python3
"""What `brisol serve` records while other processes load every core it may
use, against `ffmpeg -c copy -f segment` recording the same cameras on the
same cores at the same time: seconds of video kept, ours against ffmpeg's.

One 1080p25 H.264 test camera (tools/testcam, as daemonbench.py starts it:
4 Mbit/s constant bit rate, a key frame every second, one slice a picture)
stands in for every camera; it runs on cores of its own (--camera-cores; by
default every core not in --cores), so that it keeps sending whatever the
others do. On the cores given (--cores, taskset):
`brisol serve` over a fresh store of N cameras of that address (`hubdev
seed`: recording and motion detection on), one ffmpeg segment recorder per
camera (fragmented MP4, 1 s fragments, 5 s segments), and --load busy
processes per core that keep those cores saturated from before the first
recording starts to after the window.

After a warm-up the pictures each side has written are counted (the
samples of the video track's fragments in every file, the one being
written included, and the files the daemon removed in between, which are
hard-linked as they appear) at the start and at the end of the window;
their difference at 25 pictures a second is the seconds kept.
A side that keeps up keeps the window's length per camera, give or take a
fragment; the ratio is ours over ffmpeg's (1.00 within a segment: the
recording is whole). Holes are counted beside: pictures in the files
that last longer than one and a half frame times, with the seconds they
stand for. Whether the camera itself kept pace is read from a
witness: one more ffmpeg recorder of the camera on the camera's own cores,
out of the load, whose seconds kept against the window's wall time should be
1.00 (both run at nice -10, --camera-nice, so that other work on a shared
machine's cores does not starve them); a run where it is not measured the
camera, not the recorders. Where
each side really ran (the cores every thread of the camera, the daemon and
its children, the peer and the load may use) is read from /proc and printed
once per run, and a run where a process strays onto the other side's cores
is refused. The daemon's lines about lost video in the window are
counted beside it (a recording's "lost ... of video", the other readers'
"discarding ... frames"), with the machine's load average. Rounds alternate which side starts first;
every figure is printed as the median of the rounds and their range.
Runs in a network namespace holding only loopback (it re-runs itself under
`unshare -n`; needs root), so no cloud address is reached.

  sudo /usr/bin/python3 tools/daemonbench/recordkept.py --brisol build/release/src/cmd/brisol/brisol \\
      --hubdev build/release/tools/hubdev/hubdev --cameras 8 --cores 6-7 --camera-cores 0-1
"""
import argparse
import contextlib
import glob
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import daemonbench

FPS = 25


def cpu_list(text):
    """The cores of a taskset list ("2-3,6")."""
    cores = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cores.update(range(int(lo), int(hi or lo) + 1))
    return sorted(cores)


def pinned(cores, cmd):
    return ["taskset", "-c", ",".join(str(c) for c in cores)] + cmd


@contextlib.contextmanager
def affinity(cores, nice=0):
    """Processes started inside run on these cores, at this nice level
    (they inherit ours)."""
    before = os.sched_getaffinity(0), os.getpriority(os.PRIO_PROCESS, 0)
    os.sched_setaffinity(0, cores)
    os.setpriority(os.PRIO_PROCESS, 0, nice)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before[0])
        os.setpriority(os.PRIO_PROCESS, 0, before[1])


def boxes(data, start=0, end=None):
    """(type, payload start, payload end) of the MP4 boxes in data[start:end]."""
    end = len(data) if end is None else end
    while start + 8 <= end:
        size = int.from_bytes(data[start:start + 4], "big")
        kind = data[start + 4:start + 8].decode("latin-1")
        head = 8
        if size == 1 and start + 16 <= end:
            size, head = int.from_bytes(data[start + 8:start + 16], "big"), 16
        elif size == 0:
            size = end - start
        if size < head or start + size > end:
            return  # cut short: a file still being written
        yield kind, start + head, start + size
        start += size


def u32(data, at):
    return int.from_bytes(data[at:at + 4], "big")


def trun_durations(data, a, default):
    """The sample durations of a track run (`default` where it gives none)."""
    flags, count = u32(data, a) & 0xFFFFFF, u32(data, a + 4)
    at = a + 8 + (4 if flags & 0x1 else 0) + (4 if flags & 0x4 else 0)
    step = 4 * bin(flags & 0xF00).count("1")
    if not flags & 0x100:
        return [default] * count
    return [u32(data, at + i * step) for i in range(count)]


def pictures(path):
    """Video pictures in a fragmented MP4 file, from its track fragments (a
    file being written counts up to its last whole fragment header), and
    the holes among them: pictures that last longer than one and a half
    frame times (the ones before them are missing), with the seconds they
    stand for past one frame time."""
    with open(path, "rb") as f:
        data = f.read()
    video, count, holes, missing = {}, 0, 0, 0.0  # video: track -> (time scale, default duration)
    for kind, a, b in boxes(data):
        if kind == "moov":
            defaults = {}
            for k, ta, tb in boxes(data, a, b):
                if k == "mvex":
                    for k2, xa, _ in boxes(data, ta, tb):
                        if k2 == "trex":
                            defaults[u32(data, xa + 4)] = u32(data, xa + 12)
                if k != "trak":
                    continue
                track, handler, scale = None, None, None
                for k2, xa, xb in boxes(data, ta, tb):
                    if k2 == "tkhd":
                        version = data[xa]
                        track = u32(data, xa + (20 if version else 12))
                    elif k2 == "mdia":
                        for k3, ha, _ in boxes(data, xa, xb):
                            if k3 == "hdlr":
                                handler = data[ha + 8:ha + 12]
                            elif k3 == "mdhd":
                                scale = u32(data, ha + (20 if data[ha] else 12))
                if handler == b"vide":
                    video[track] = scale
            video = {t: (scale, defaults.get(t)) for t, scale in video.items()}
        elif kind == "moof":
            for k, ta, tb in boxes(data, a, b):
                if k != "traf":
                    continue
                track, durations = None, []
                for k2, xa, _ in boxes(data, ta, tb):
                    if k2 == "tfhd":
                        track = u32(data, xa + 4)
                        flags = u32(data, xa) & 0xFFFFFF
                        at = xa + 8 + (8 if flags & 0x1 else 0) + (4 if flags & 0x2 else 0)
                        default = u32(data, at) if flags & 0x8 else video.get(track, (None, None))[1]
                    elif k2 == "trun":
                        durations += trun_durations(data, xa, default)
                if track not in video:
                    continue
                count += len(durations)
                scale = video[track][0]
                for d in durations:
                    if scale and d is not None and d * FPS > 1.5 * scale:
                        holes += 1
                        missing += d / scale - 1 / FPS
    return count, holes, missing


class Side:
    """The segment files of one side, hard-linked as they appear
    (daemonbench.Kept): the daemon removes the segments of a camera without
    an open motion event once it has a few newer ones, and a file removed in
    the window still counts with the pictures it held."""

    def __init__(self, home, name, folders):
        self.kept = daemonbench.Kept(folders, f"{home}/keep-{name}")
        self.counted = {}  # link -> (its size, (pictures, holes, seconds missing))

    def look(self):
        self.kept.look()

    def pictures(self):
        """Pictures and holes in each file seen so far, by its link (a file
        read again only when it grew)."""
        for link, size in self.kept.look().items():
            if self.counted.get(link, (None,))[0] != size:
                self.counted[link] = (size, pictures(link))
        return {link: n for link, (_, n) in self.counted.items()}


def gained(before, after):
    """Pictures, holes and seconds missing that the files gained."""
    zero = (0, 0, 0.0)
    return [sum(n[i] - before.get(link, zero)[i] for link, n in after.items()) for i in range(3)]


def watch(sides, seconds):
    """Waits, linking new segment files every second."""
    end = time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0:
        time.sleep(min(1.0, left))
        for side in sides:
            side.look()


def lost_lines(home):
    """The daemon's log lines of video its recordings lost, and of frames
    its other readers (relay, capture feeds) discarded."""
    lost = discarded = 0
    for path in glob.glob(f"{home}/state/**/*.log*", recursive=True):
        with open(path, errors="replace") as f:
            for line in f:
                lost += "of video up to a key frame" in line
                discarded += "discarding" in line
    return lost, discarded


def start_peer(url, cameras, home, cores, name="peer"):
    procs = []
    for i in range(cameras):
        out = f"{home}/{name}{i}"
        os.makedirs(out)
        procs.append(subprocess.Popen(pinned(cores, [
            "ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-map", "0", "-c", "copy", "-f",
            "segment", "-segment_time", "5", "-segment_format", "mp4", "-segment_format_options",
            "movflags=+frag_keyframe+empty_moov+default_base_moof:frag_duration=1000000", "-reset_timestamps", "1",
            f"{out}/seg%05d.mp4"]), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    return procs


def descendants(pid):
    """The process and every process below it, from the parents in /proc."""
    parents = {}
    for stat in glob.glob("/proc/[0-9]*/stat"):
        with contextlib.suppress(OSError):
            with open(stat) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            parents.setdefault(int(fields[1]), []).append(int(stat.split("/")[2]))
    found, todo = [], [pid]
    while todo:
        found.append(todo.pop())
        todo += parents.get(found[-1], [])
    return found


def allowed(pid):
    """The cores each thread of a process and of its descendants may use."""
    found = set()
    for proc in descendants(pid):
        for task in glob.glob(f"/proc/{proc}/task/*"):
            with contextlib.suppress(OSError):
                with open(f"{task}/status") as f:
                    for line in f:
                        if line.startswith("Cpus_allowed_list:"):
                            found.update(cpu_list(line.split(":", 1)[1].strip()))
    return found


def check_pinning(cam, camera_cores, ours, peer, witness, load, cores):
    """Where every side may run, as /proc says; raises if a side strays."""
    seen = {
        "camera": allowed(cam.pid),
        "witness": set().union(*(allowed(p.pid) for p in witness)),
        "hub": allowed(ours.pid),
        "ffmpeg": set().union(*(allowed(p.pid) for p in peer)),
        "load": set().union(*(allowed(p.pid) for p in load)),
    }
    want = {"camera": camera_cores, "witness": camera_cores, "hub": cores, "ffmpeg": cores, "load": cores}
    text = ", ".join(f"{k} {','.join(map(str, sorted(v)))}" for k, v in seen.items())
    strays = [k for k, v in seen.items() if not v <= set(want[k])]
    if strays:
        raise RuntimeError(f"{' and '.join(strays)} not on the cores given ({text})")
    return text


def run_once(args, url, cam, camera_cores, cores, peer_first):
    home = tempfile.mkdtemp(prefix="recordkept-")
    load, ours, peer, witness = [], None, [], []
    try:
        os.makedirs(f"{home}/run")
        with affinity(camera_cores, args.camera_nice):
            witness = start_peer(url, 1, home, camera_cores, "witness")
        for _ in range(args.load * len(cores)):
            load.append(subprocess.Popen(pinned(cores, ["sha256sum", "/dev/zero"]), stdout=subprocess.DEVNULL))
        if peer_first:
            peer = start_peer(url, args.cameras, home, cores)
        with affinity(cores):
            ours = daemonbench.start_ours(args, url, args.cameras, home)
        if not peer_first:
            peer = start_peer(url, args.cameras, home, cores)
        sides = {"ours": Side(home, "ours", [f"{home}/data/segments"]),
                 "peer": Side(home, "peer", [f"{home}/peer{i}" for i in range(args.cameras)]),
                 "witness": Side(home, "witness", [f"{home}/witness0"])}
        watch(sides.values(), args.warmup)
        if ours.poll() is not None:
            raise RuntimeError(f"brisol serve ended early ({ours.returncode})")
        pinning = check_pinning(cam, camera_cores, ours, peer, witness, load, cores)
        lines0 = lost_lines(home)
        before = {k: side.pictures() for k, side in sides.items()}
        t0 = time.monotonic()
        watch(sides.values(), args.window)
        grew = {k: gained(before[k], side.pictures()) for k, side in sides.items()}
        seconds = {k: g[0] / FPS for k, g in grew.items()}
        window = time.monotonic() - t0
        if any(p.poll() is not None for p in peer + witness):
            raise RuntimeError("a peer recorder ended during the window")
        return {
            "ours": seconds["ours"],
            "peer": seconds["peer"],
            "pace": seconds["witness"] / window,
            "holes": {k: (g[1], g[2]) for k, g in grew.items()},
            "pinning": pinning,
            "window": window,
            "lines": [b - a for a, b in zip(lines0, lost_lines(home))],
            "load": os.getloadavg()[0],
        }
    finally:
        if ours is not None:
            daemonbench.stop(ours, signal.SIGINT, 90)
        for p in peer + witness + load:
            daemonbench.stop(p)
        shutil.rmtree(home, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--brisol", required=True, help="the brisol executable (a release build)")
    p.add_argument("--hubdev", required=True, help="the hubdev executable of the same build")
    p.add_argument("--cameras", type=int, default=8)
    p.add_argument("--cores", required=True, help="the cores (taskset list) of the hub, the peer and the load")
    p.add_argument("--camera-cores", help="the cores of the camera and the witness (default: the cores not in --cores)")
    p.add_argument("--camera-nice", type=int, default=-10,
                   help="the nice level of the camera and the witness: above other work on a shared machine, so "
                        "that they keep pace")
    p.add_argument("--recording", action="store_true",
                   help="recording alone: the cameras are seeded with motion detection off (no capture children)")
    p.add_argument("--load", type=int, default=2, help="busy processes per core")
    p.add_argument("--runs", type=int, default=3, help="rounds, 3 or more")
    p.add_argument("--warmup", type=float, default=30, help="seconds before the window")
    p.add_argument("--window", type=float, default=60, help="seconds counted")
    p.add_argument("--bitrate", type=int, default=4000, help="kbit/s")
    p.add_argument("--gop", type=int, default=25, help="frames between key frames")
    p.add_argument("--slices", type=int, default=1, help="H.264 slices a picture (0: one per encoder thread)")
    p.add_argument("--pattern", choices=["scroll", "ball"], default="scroll")
    p.add_argument("--log-level", default="info", help="the daemon's log level")
    p.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.runs < 3:
        p.error("--runs takes 3 or more: one or two runs give no range worth reading on a shared machine")
    cores = cpu_list(args.cores)
    others = cpu_list(args.camera_cores) if args.camera_cores else [
        c for c in range(os.cpu_count()) if c not in cores]
    if not others:
        p.error("--cores must leave a core for the camera")
    if set(others) & set(cores):
        p.error("--camera-cores must not share a core with --cores")
    if not args.in_namespace:
        os.execvp("unshare", ["unshare", "-n", sys.executable, os.path.abspath(__file__), "--in-namespace"] +
                  sys.argv[1:])
    args.brisol, args.hubdev = os.path.abspath(args.brisol), os.path.abspath(args.hubdev)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with affinity(others, args.camera_nice):
        cam, url = daemonbench.start_camera(args)
    results = []
    try:
        for run in range(args.runs):
            try:
                r = run_once(args, url, cam, others, cores, peer_first=run % 2 == 1)
            except RuntimeError as e:
                print(f"run {run + 1}: skipped: {e}", flush=True)
                continue
            results.append(r)
            print(f"run {run + 1}: cores allowed: {r['pinning']}", flush=True)
            print(f"run {run + 1}: ours {r['ours']:.1f} s, ffmpeg {r['peer']:.1f} s kept in "
                  f"{r['window']:.0f} s x {args.cameras} cameras, ratio {r['ours'] / max(r['peer'], 1e-9):.2f}; "
                  f"camera's pace {r['pace']:.2f} of the wall time (the witness); ffmpeg "
                  f"{r['peer'] / (r['window'] * args.cameras):.2f}, "
                  f"ours {r['ours'] / (r['window'] * args.cameras):.2f}; "
                  f"holes ours {r['holes']['ours'][0]} ({r['holes']['ours'][1]:.1f} s), ffmpeg "
                  f"{r['holes']['peer'][0]} ({r['holes']['peer'][1]:.1f} s), witness {r['holes']['witness'][0]} "
                  f"({r['holes']['witness'][1]:.1f} s); "
                  f"{r['lines'][0]} lines of recorded video lost, {r['lines'][1]} of frames other readers "
                  f"discarded; load {r['load']:.1f}", flush=True)
    finally:
        daemonbench.stop(cam)
    if not results:
        print("no run completed")
        return 1

    def spread(v, digits=2):
        return f"{statistics.median(v):.{digits}f} ({min(v):.{digits}f}-{max(v):.{digits}f})"

    print()
    print(f"{args.cameras} cameras 1920x1080 25 fps {args.bitrate} kbit/s on cores {args.cores} (camera on "
          f"{','.join(map(str, others))}) with "
          f"{args.load} busy processes a core; median (range) of {len(results)} runs, {args.window:.0f} s windows "
          f"after {args.warmup:.0f} s")
    print(f"seconds kept: ours {spread([r['ours'] for r in results], 1)}, ffmpeg "
          f"{spread([r['peer'] for r in results], 1)}; ratio "
          f"{spread([r['ours'] / max(r['peer'], 1e-9) for r in results])}; camera's pace "
          f"{spread([r['pace'] for r in results])}; holes ours {spread([r['holes']['ours'][0] for r in results], 0)} "
          f"({spread([r['holes']['ours'][1] for r in results], 1)} s), ffmpeg "
          f"{spread([r['holes']['peer'][0] for r in results], 0)} "
          f"({spread([r['holes']['peer'][1] for r in results], 1)} s); lines of recorded video lost "
          f"{spread([r['lines'][0] for r in results], 0)}, of frames other readers discarded "
          f"{spread([r['lines'][1] for r in results], 0)}; load {min(r['load'] for r in results):.1f}-"
          f"{max(r['load'] for r in results):.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
