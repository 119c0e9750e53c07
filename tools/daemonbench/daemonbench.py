#!/usr/bin/python3
"""Whole-daemon benchmark: `brisol serve` against a pipeline of ffmpeg
processes doing the same work, at 1, 4 and 8 cameras.

One 1080p25 H.264 test camera (tools/testcam, 4 Mbit/s constant bit rate, a
key frame every second, a scrolling scene, one slice a picture unless
--slices says otherwise) stands in for every camera. Ours:
a fresh store seeded with N cameras of that address (`hubdev seed`: recording
and motion detection on) and `brisol serve` over it, which pulls each camera,
relays it on loopback, records it and runs one ffmpeg capture child per
camera (2 fps, 320 pixels, grey) feeding motion detection. The peer, started
at the same moment on the same camera: per camera one
`ffmpeg -c copy -f segment` recorder (fragmented MP4 cut as ours is: a
fragment at each key frame, 5 s segments) and one `ffmpeg -vf fps=2,scale=320:-2,format=gray` decoder.

With --recording the work is recording alone: the cameras are seeded
with motion detection off (no capture child; the daemon's still captures
remain), and the peer runs its recorders alone.

Both sides are measured over the same window after a warm-up, whole process
trees from /proc: CPU (user + system, exited children included through their
parent's counts), resident memory, threads and open files; and the video
each side wrote in the window (the pictures in the bytes its segments grew
by, read by ffprobe after the run) and the segment files that grew in it,
so that a run where ours recorded less than the peer, and so cost less for
less work, says so. Segment files are hard-linked as they appear, so the
ones the daemon removes (a camera without an event keeps a few) are counted
as the peer's, which keeps them all. The warm-up lasts until the daemon has
started: by default 25 s and 10 s per camera, as the daemon takes its first
still picture (thumbnail) of each camera 10 s after the one before; the
stills that still fall in a window (one per camera every 10 minutes) are
counted and printed. Camera counts are
interleaved within each round (at least three rounds); every figure is
printed as the median of the rounds and their range. The clip renders and
still captures (thumbnails) of the daemon that ran during each window are
counted and printed beside it: the scene moves throughout, so a camera's
motion episode becomes a clip only at the longest clip's length (300 s),
and a window shorter than that holds none; a window that holds one says so.
The run happens in a network namespace holding only loopback (the script
re-runs itself under `unshare -n`; needs root), so no cloud address is
reached.

  /usr/bin/python3 tools/daemonbench/daemonbench.py --brisol build/release/src/cmd/brisol/brisol \\
      --hubdev build/release/tools/hubdev/hubdev
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TICKS = os.sysconf("SC_CLK_TCK")
FPS = 25
# The peer recorder's fragmented MP4 cut as ours is: a fragment at each key
# frame (and at most every second), segments that begin with an empty moov.
PEER_MUXER_OPTIONS = "movflags=+empty_moov+default_base_moof+frag_keyframe:frag_duration=1000000"


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def stat_fields(pid):
    text = read(f"/proc/{pid}/stat")
    return text.rsplit(")", 1)[1].split() if text else None


def children(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task") if os.path.isdir(f"/proc/{pid}/task") else []:
        out += [int(c) for c in read(f"/proc/{pid}/task/{task}/children").split()]
    return out


def tree(pid):
    """The process and all its descendants alive now."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += children(p)
    return out


def command(pid):
    return read(f"/proc/{pid}/cmdline").split("\0")


def status(pid, key):
    for line in read(f"/proc/{pid}/status").splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def kind(root, pid):
    """What a process of the tree is: the daemon, a capture child, a clip
    render or another child (a still capture)."""
    if pid == root:
        return "self"
    args = command(pid)
    if any("gray" in a for a in args) and "-f" in args:
        return "capture"
    if "libx265" in args:
        return "render"
    return "other"


class Sample:
    """CPU seconds per kind, and the tree's memory, threads and open files."""

    def __init__(self, roots):
        self.cpu = {}
        self.rss_kib = self.threads = self.files = 0
        self.pids = set()
        for root in roots:
            for pid in tree(root):
                f = stat_fields(pid)
                if f is None:
                    continue
                # Own time, and that of children already reaped by this one.
                own = (int(f[11]) + int(f[12])) / TICKS
                reaped = (int(f[13]) + int(f[14])) / TICKS
                k = kind(root, pid)
                if k == "render":
                    k = "other"
                self.cpu[k] = self.cpu.get(k, 0) + own
                # Reaped children of the daemon were captures or others; a
                # capture child that ended is counted with the others.
                self.cpu["other"] = self.cpu.get("other", 0) + reaped
                self.rss_kib += status(pid, "VmRSS")
                self.threads += status(pid, "Threads")
                try:
                    self.files += len(os.listdir(f"/proc/{pid}/fd"))
                except OSError:
                    pass
                self.pids.add(pid)


def start_camera(args):
    cmd = ["/usr/bin/python3", os.path.join(ROOT, "tools/testcam/testcam.py"), "--width", "1920", "--height", "1080",
           "--fps", str(FPS), "--gop", str(args.gop), "--bitrate", str(args.bitrate), "--cbr", "--slices",
           str(args.slices), "--path", "/main"]
    if args.pattern == "scroll":
        cmd += ["--pattern", "smpte", "--scroll", "6"]
    cam = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    deadline = time.time() + 60
    while time.time() < deadline:
        line = cam.stdout.readline()
        m = re.search(r"READY (\S+)", line or "")
        if m:
            # The camera starts its encoder for the first client: let that
            # happen before the store is seeded (which probes every camera).
            subprocess.run(["ffprobe", "-v", "quiet", "-rtsp_transport", "tcp", "-timeout", "30000000",
                            m.group(1)], timeout=60)
            return cam, m.group(1)
        if not line:
            break
    cam.kill()
    raise RuntimeError("testcam did not become ready")


def stop(proc, sig=signal.SIGTERM, wait=30):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(wait)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_ours(args, url, cameras, home):
    env = dict(os.environ, XDG_CONFIG_HOME=f"{home}/config", XDG_STATE_HOME=f"{home}/state",
               XDG_CACHE_HOME=f"{home}/cache", BRISOL_DATA_DIR=f"{home}/data", BRISOL_DAEMON_DIR=f"{home}/run",
               BRISOL_LISTEN="127.0.0.1:0", BRISOL_UPDATE_BASE_URL="https://127.0.0.1:9")
    env.pop("JWT_SECRET", None)
    seed = [args.hubdev, "seed", f"{home}/data"] + (["--no-motion"] if args.recording else [])
    for _ in range(cameras):
        seed += ["--camera", url]
    # Seeding probes the camera; on a machine loaded far past its cores the
    # probe can time out: that run is skipped, not the whole benchmark.
    if subprocess.run(seed, stdout=subprocess.DEVNULL, env=env).returncode != 0:
        raise RuntimeError("seeding the store failed (the camera's probe)")
    return subprocess.Popen([args.brisol, "serve", "--log-level", args.log_level], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, cwd=home)


def start_peer(args, url, cameras, home):
    procs = []
    for i in range(cameras):
        out = f"{home}/peer{i}"
        os.makedirs(out)
        procs.append(subprocess.Popen(
            ["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-map", "0", "-c", "copy", "-f",
             "segment", "-segment_time", "5", "-segment_format", "mp4", "-segment_format_options", PEER_MUXER_OPTIONS,
             "-reset_timestamps", "1",
             f"{out}/seg%05d.mp4"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if args.recording:
            continue
        procs.append(subprocess.Popen(
            ["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-an", "-vf",
             "fps=2,scale=320:-2,format=gray", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    return procs


def segment_sizes(folders):
    """Every MP4 file under `folders` with its size now. Both sides write a
    segment in place as it grows, fragment by fragment."""
    out = {}
    for folder in folders:
        for where, _, names in os.walk(folder):
            for name in names:
                if name.endswith(".mp4"):
                    path = os.path.join(where, name)
                    try:
                        out[path] = os.path.getsize(path)
                    except OSError:
                        pass
    return out


class Kept:
    """Every segment file a side had during the window, hard-linked into a
    folder of the benchmark's own as soon as it is seen. The daemon removes
    the segments it no longer needs (a camera without an open motion event
    keeps its last few), while the peer keeps all it wrote and goes on
    writing while the daemon stops: the files left after the run, which were
    counted before, said little about what each side wrote. A link keeps the
    file's bytes after its name is removed, so both sides are counted over
    the same window: the segment files that grew in it and the pictures
    they gained."""

    def __init__(self, folders, keep):
        self.folders, self.keep = folders, keep
        self.links = {}  # path -> its link
        os.makedirs(keep)

    def look(self):
        """Links what is new; the sizes of every file seen so far, read
        through the links (a removed file's too)."""
        for path in segment_sizes(self.folders):
            if path not in self.links:
                link = os.path.join(self.keep, f"{len(self.links):06d}.mp4")
                try:
                    os.link(path, link)
                except OSError:
                    continue  # removed before it was seen
                self.links[path] = link
        out = {}
        for link in self.links.values():
            try:
                out[link] = os.path.getsize(link)
            except OSError:
                pass
        return out


def grown(before, after):
    """The segment files that grew between two looks (new ones included)."""
    return sum(1 for link, size in after.items() if size > before.get(link, 0))


def packet_ends(path):
    """Where each video packet of `path` ends, in bytes (ffprobe, after the
    run): a packet lay in the file once it was at least that long."""
    out = subprocess.run(["ffprobe", "-v", "quiet", "-select_streams", "v:0", "-show_entries", "packet=pos,size",
                          "-of", "csv=p=0", path], capture_output=True, text=True).stdout
    ends = []
    for line in out.splitlines():
        fields = line.split(",")
        if len(fields) >= 2 and fields[0].isdigit() and fields[1].isdigit():
            ends.append(int(fields[0]) + int(fields[1]))
    return ends


def seconds_written(before, after, fps):
    """Seconds of video a side wrote between two looks of its Kept,
    counted in pictures; read through the links after the run, each file
    once (an ffprobe costs about half a CPU second on a loaded machine)."""
    pictures = 0
    for path, size in after.items():
        if size <= before.get(path, 0):
            continue
        ends = packet_ends(path)
        pictures += sum(1 for e in ends if e <= size) - sum(1 for e in ends if e <= before.get(path, 0))
    return pictures / fps


def wait_until_working(args, ours, cameras, home):
    """Waits (bounded) until every camera has its capture child, or with
    --recording its segments: on a loaded machine the last cameras may still
    be starting."""
    deadline = time.monotonic() + 60
    while True:
        if ours.poll() is not None:
            raise RuntimeError(f"brisol serve ended early ({ours.returncode})")
        if args.recording:
            what = "recording cameras"
            found = len({os.path.dirname(p) for p in segment_sizes([f"{home}/data/segments"])})
        else:
            what = "capture children"
            found = len([p for p in tree(ours.pid) if kind(ours.pid, p) == "capture"])
        if found == cameras:
            return
        if time.monotonic() > deadline:
            raise RuntimeError(f"expected {cameras} {what}, found {found}")
        time.sleep(1)


def short(r):
    """Whether ours wrote less video in the window than the peer, by more
    than a second a camera (both write a fragment a second, so a snapshot
    of the files sees each camera's last second or not): then its CPU
    figure is for less work."""
    return r["ours_seconds"] < r["peer_seconds"] - r["cameras"]


def same_work(r):
    return (f"video written {r['ours_seconds']:.1f} s / {r['peer_seconds']:.1f} s" +
            (" (ours less: its figure is for less work)" if short(r) else ""))


def warmup(args, cameras):
    return args.warmup if args.warmup is not None else 25 + 10 * cameras


def run_once(args, url, cameras):
    home = tempfile.mkdtemp(prefix="daemonbench-")
    ours, peer = None, []
    try:
        os.makedirs(f"{home}/run")
        ours = start_ours(args, url, cameras, home)
        peer = start_peer(args, url, cameras, home)
        time.sleep(warmup(args, cameras))
        # On a loaded machine the last cameras may still be starting: wait
        # (bounded) until every one has its capture child.
        wait_until_working(args, ours, cameras, home)
        ours_kept = Kept([f"{home}/data/segments"], f"{home}/kept/ours")
        peer_kept = Kept([f"{home}/peer{i}" for i in range(cameras)], f"{home}/kept/peer")
        t0 = time.monotonic()
        o0, p0 = Sample([ours.pid]), Sample([p.pid for p in peer])
        ours_sizes0, peer_sizes0 = ours_kept.look(), peer_kept.look()
        # The daemon's other children seen during the window, twice a second
        # (a still capture runs for a second or more, a render far longer).
        renders, stills = set(), set()
        while time.monotonic() - t0 < args.window:
            time.sleep(min(0.5, max(0.0, args.window - (time.monotonic() - t0))))
            ours_kept.look()
            peer_kept.look()
            for pid in tree(ours.pid):
                k = kind(ours.pid, pid)
                if k == "render":
                    renders.add(pid)
                elif k == "other" and os.path.basename(command(pid)[0]) == "ffmpeg":
                    stills.add(pid)
        o1, p1 = Sample([ours.pid]), Sample([p.pid for p in peer])
        ours_sizes1, peer_sizes1 = ours_kept.look(), peer_kept.look()
        minutes = (time.monotonic() - t0) / 60
        if any(p.poll() is not None for p in peer):
            raise RuntimeError("a peer process ended during the window")
        stop(ours, signal.SIGINT, 90)
        for p in peer:
            stop(p)

        def rate(a, b, k):
            return (b.cpu.get(k, 0) - a.cpu.get(k, 0)) / minutes

        ours_cpu = {k: rate(o0, o1, k) for k in ("self", "capture", "other")}
        return {
            "ours": sum(ours_cpu.values()),
            "self": ours_cpu["self"],
            "capture": ours_cpu["capture"],
            "other": ours_cpu["other"],
            "peer": sum(rate(p0, p1, k) for k in ("self", "capture", "other")),
            "ours_rss": o1.rss_kib / 1024,
            "peer_rss": p1.rss_kib / 1024,
            "ours_threads": o1.threads,
            "peer_threads": p1.threads,
            "ours_files": o1.files,
            "peer_files": p1.files,
            "renders": len(renders),
            "stills": len(stills),
            "ours_segments": grown(ours_sizes0, ours_sizes1),
            "peer_segments": grown(peer_sizes0, peer_sizes1),
            "ours_seconds": seconds_written(ours_sizes0, ours_sizes1, FPS),
            "peer_seconds": seconds_written(peer_sizes0, peer_sizes1, FPS),
            "load": os.getloadavg()[0],
            "cameras": cameras,
        }
    finally:
        if ours is not None:
            stop(ours, signal.SIGINT, 90)
        for p in peer:
            stop(p)
        shutil.rmtree(home, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--brisol", required=True, help="the brisol executable (a release build)")
    p.add_argument("--hubdev", required=True, help="the hubdev executable of the same build")
    p.add_argument("--cameras", default="1,4,8", help="camera counts, comma-separated")
    p.add_argument("--runs", type=int, default=3, help="rounds, 3 or more")
    p.add_argument("--warmup", type=float, default=None,
                   help="seconds before the window (default: 25 and 10 per camera, past the daemon's first "
                        "thumbnails, which it takes 10 s apart)")
    p.add_argument("--window", type=float, default=30, help="seconds measured")
    p.add_argument("--bitrate", type=int, default=4000, help="kbit/s")
    p.add_argument("--gop", type=int, default=25, help="frames between key frames")
    p.add_argument("--slices", type=int, default=1,
                   help="H.264 slices per picture (1, as many cameras send; 0: one per encoder thread of this "
                        "machine, as the test camera does by itself)")
    p.add_argument("--pattern", choices=["scroll", "ball"], default="scroll",
                   help="scroll: a scrolling colour pattern (every block changes, the costliest to decode); "
                        "ball: a ball moving over a still pattern (mostly unchanged blocks)")
    p.add_argument("--recording", action="store_true",
                   help="recording alone: the cameras record without motion detection (no capture children), "
                        "against the peer's recorders alone")
    p.add_argument("--log-level", default="info", help="the daemon's log level (info: as a user runs it)")
    p.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.runs < 3:
        p.error("--runs takes 3 or more: one or two runs give no range worth reading on a shared machine")
    if not args.in_namespace:
        os.execvp("unshare", ["unshare", "-n", sys.executable, os.path.abspath(__file__), "--in-namespace"] +
                  [a for a in sys.argv[1:]])
    args.brisol, args.hubdev = os.path.abspath(args.brisol), os.path.abspath(args.hubdev)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    counts = [int(c) for c in args.cameras.split(",")]
    cam, url = start_camera(args)
    results = {n: [] for n in counts}
    try:
        for run in range(args.runs):
            for n in (counts if run % 2 == 0 else counts[::-1]):
                try:
                    r = run_once(args, url, n)
                except RuntimeError as e:
                    print(f"run {run + 1}, {n} cameras: skipped: {e}", flush=True)
                    continue
                results[n].append(r)
                print(f"run {run + 1}, {n} cameras: ours {r['ours']:.2f} (daemon {r['self']:.2f} + capture "
                      f"{r['capture']:.2f} + other children {r['other']:.2f}), peer {r['peer']:.2f} CPU s/min, "
                      f"ratio {r['ours'] / r['peer']:.2f}; {same_work(r)}; segments written "
                      f"{r['ours_segments']} / {r['peer_segments']}; threads {r['ours_threads']} / {r['peer_threads']}; "
                      f"{r['renders']} clip renders and {r['stills']} still captures in the window; "
                      f"load {r['load']:.1f}", flush=True)
    finally:
        stop(cam)

    def values(n, key):
        return [r[key] for r in results[n]]

    def spread(v, width=5, digits=2):
        """The median and the range of the runs: "0.61 (0.57-0.64)"."""
        return f"{statistics.median(v):{width}.{digits}f} ({min(v):.{digits}f}-{max(v):.{digits}f})"

    slices = f"{args.slices} slice{'' if args.slices == 1 else 's'} a picture" if args.slices > 0 \
        else "a slice per encoder thread"
    print()
    if args.recording:
        print("recording alone: ours without motion detection, the peer's recorders alone")
    print(f"camera: 1920x1080, 25 fps, {args.bitrate} kbit/s constant, a key frame every {args.gop} frames, "
          f"{slices}, {args.pattern} scene")
    print(f"median (range) of up to {args.runs} interleaved runs, {args.window:.0f} s windows after "
          + ", ".join(f"{warmup(args, n):.0f} s at {n}" for n in counts) + "; CPU s/min of whole process trees")
    for n in counts:
        if not results[n]:
            print(f"{n} cameras: no run completed")
            continue
        ratios = [r["ours"] / r["peer"] for r in results[n]]
        print(f"{n} cameras ({len(results[n])} runs): ours {spread(values(n, 'ours'))} = daemon "
              f"{spread(values(n, 'self'))} + capture {spread(values(n, 'capture'))} + other children "
              f"{spread(values(n, 'other'))}; peer {spread(values(n, 'peer'))}; ratio {spread(ratios)}")
        print(f"{'':>12}video written in the window: ours {spread(values(n, 'ours_seconds'), digits=1)} s, peer "
              f"{spread(values(n, 'peer_seconds'), digits=1)} s; runs where ours wrote less: "
              f"{sum(1 for r in results[n] if short(r))} of {len(results[n])}")
        print(f"{'':>12}daemon per camera {spread([v / n for v in values(n, 'self')])}; "
              f"RSS MiB {statistics.median(values(n, 'ours_rss')):.0f} / {statistics.median(values(n, 'peer_rss')):.0f}; "
              f"threads {statistics.median(values(n, 'ours_threads')):.0f} / "
              f"{statistics.median(values(n, 'peer_threads')):.0f}; open files "
              f"{statistics.median(values(n, 'ours_files')):.0f} / {statistics.median(values(n, 'peer_files')):.0f}; "
              f"segments written in the window {statistics.median(values(n, 'ours_segments')):.0f} / "
              f"{statistics.median(values(n, 'peer_segments')):.0f}; clip renders in the windows "
              f"{sum(values(n, 'renders'))}, still captures {sum(values(n, 'stills'))}; load "
              f"{min(values(n, 'load')):.1f}-{max(values(n, 'load')):.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
