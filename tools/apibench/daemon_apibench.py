#!/usr/bin/python3
"""The device list of a serving daemon while its children start and end.

`brisol serve --env local` over a store of this hub with 50 stream cameras,
in a network namespace holding only loopback (the script re-runs itself under
`unshare -n`; needs root): no camera can be reached, every pull fails at
once, and every thumbnail attempt is an ffmpeg child that starts and ends.
The fake cloud serves the "local" environment's ports inside the namespace.

Two kinds of runs, interleaved in rounds, a fresh daemon over a copy of the
same store each time, pinned to the same cores:

- "children": ffmpeg on the daemon's PATH, as a user runs it;
- "quiet": no ffmpeg on the daemon's PATH: the same work, each capture
  failing just before its child would start.

In each run, once the thumbnails' first wait for the relay is over (their
children start from then on), wrk with 100 connections and the session
token asks for /api/v1/devices in windows; per window the daemon's CPU per
request (user + system time of the daemon process from /proc, its children
apart), p50 and p99. Prints medians per kind, and the ratios children/quiet
(goal: at most 1.3x CPU per request and 2x p99), with the daemon's threads
after start-up and the CPU its children used during the windows.

With --churn N, N of the cameras are paths of one test camera (640x360,
15 fps, a key frame a second, one slice a picture; pinned to its own cores)
that the daemon pulls, relays and captures for motion, and the two kinds
are:

- "steady": the pulls stay up;
- "churn": every --drop-every seconds the camera drops every client, so
  each of the N pulls ends and comes back, and with it the stream's capture
  child (and whatever else starts a child for it).

Each window also counts the capture children (and probes) started in it,
from the daemon's process tree read ten times a second. Prints medians and
ranges per kind, and the ratio churn/steady of the p99 (goal: under 1.5x).

  sudo /usr/bin/python3 tools/apibench/daemon_apibench.py --brisol build/release/src/cmd/brisol/brisol \\
      --hubdev build/release/tools/hubdev/hubdev --churn 20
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
import threading
import time

# The quiet harness's account and helpers, shared so that both runs ask alike.
from apibench import EMAIL, PASSWORD, call, parse_ms, ready_line

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TICKS = os.sysconf("SC_CLK_TCK")


def stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Own user + system time; user + system time of the children it reaped.
    return (int(fields[11]) + int(fields[12])) / TICKS, (int(fields[13]) + int(fields[14])) / TICKS


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))


def thread_times(pid):
    """CPU seconds of each live thread of `pid`, by thread id: (name, seconds)."""
    out = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        out[tid] = (name, (int(fields[11]) + int(fields[12])) / TICKS)
    return out


def by_thread_name(before, after, total):
    """The CPU seconds between two thread_times, summed by thread name; the
    time of threads that ended in between goes to "(ended threads)"."""
    out = {}
    for tid, (name, seconds) in after.items():
        out[name] = out.get(name, 0) + seconds - (before[tid][1] if tid in before else 0)
    out["(ended threads)"] = max(0.0, total - sum(out.values()))
    return out


def children(pid):
    out = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


class ChildStarts:
    """Counts the children of `pid` started while it watches (read ten
    times a second: a child that lives less than that may be missed) by the
    program they run: capture children (ffmpeg writing grey frames), other
    ffmpeg children and ffprobe."""

    def __init__(self, pid):
        self.pid, self.seen, self.counts = pid, set(), {"capture": 0, "ffmpeg": 0, "ffprobe": 0}
        self.stop = threading.Event()
        self.look(count=False)  # those already running were started before
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def look(self, count=True):
        for child in children(self.pid):
            try:
                with open(f"/proc/{child}/stat") as f:
                    started = f.read().rsplit(")", 1)[1].split()[19]
                with open(f"/proc/{child}/cmdline") as f:
                    args = f.read().split("\0")
            except OSError:
                continue
            if (child, started) in self.seen:
                continue
            self.seen.add((child, started))
            program = os.path.basename(args[0])
            kind = "capture" if program == "ffmpeg" and any("gray" in a for a in args) else program
            if count and kind in self.counts:
                self.counts[kind] += 1

    def watch(self):
        while not self.stop.wait(0.1):
            self.look()

    def done(self):
        self.stop.set()
        self.thread.join()
        return self.counts


def wrk(url, token, seconds, cores, pid):
    cmd = ["taskset", "-c", cores, "wrk", "-t4", "-c100", f"-d{seconds}s", "--latency",
           "-H", f"Authorization: Bearer {token}", url]
    (cpu0, kids0), t0, threads0 = stat(pid), time.monotonic(), thread_times(pid)
    starts = ChildStarts(pid)
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    started = starts.done()
    (cpu1, kids1), wall, threads1 = stat(pid), time.monotonic() - t0, thread_times(pid)
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {
        "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
        "p50": parse_ms(re.search(r"\s50%\s+(\S+)", out).group(1)),
        "p99": parse_ms(re.search(r"\s99%\s+(\S+)", out).group(1)),
        "cpu_us": (cpu1 - cpu0) / max(requests, 1) * 1e6,
        "children_cpu": (kids1 - kids0) / wall,
        "captures_per_min": started["capture"] * 60 / wall,
        "threads_cpu": {k: v / wall for k, v in by_thread_name(threads0, threads1, cpu1 - cpu0).items()},
        "probes_per_min": started["ffprobe"] * 60 / wall,
        "non2xx": int(non2xx.group(1)) if non2xx else 0,
    }


def start_camera(args):
    """The test camera of the churning cameras: one path per camera, on its own cores."""
    cmd = ["taskset", "-c", args.camera_cores, "/usr/bin/python3", os.path.join(ROOT, "tools/testcam/testcam.py"),
           "--port", "0", "--width", "640", "--height", "360", "--fps", "15", "--gop", "15", "--bitrate", "600",
           "--slices", "1"]
    for i in range(args.churn):
        cmd += ["--path", f"/cam{i + 1}"]
    cam = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    url = ready_line(cam, "READY", 60).split()[1]
    return cam, url.rsplit("/", 1)[0]


def prepare(args, work, ca, camera_base=None):
    """A store with this hub and 50 stream cameras, made through `hubdev api`;
    with a camera, its paths are the first cameras' addresses."""
    home = os.path.join(work, "prepared")
    env = hub_env(home, ca)
    flags = ["--env", "local", "--ca", ca, "--log-level", "warning"]
    subprocess.run([args.hubdev, "hub", "create", "Bench", *flags], env=env, check=True, stdout=subprocess.DEVNULL)
    api = subprocess.Popen([args.hubdev, "api", env["BRISOL_DATA_DIR"], "--listen", "127.0.0.1:0", *flags],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        base = ready_line(api, "READY", 60).split()[1].rstrip("/")
        session = call(base, "POST", "/api/v1/auth/login", {"email": EMAIL, "password": PASSWORD})["accessToken"]
        for i in range(args.cameras):
            url = f"{camera_base}/cam{i + 1}" if i < args.churn else f"rtsp://192.0.2.{i + 10}:554/main"
            call(base, "POST", "/api/v1/devices", {"deviceType": "stream", "name": f"Camera {i + 1}", "url": url},
                 session)
        assert len(call(base, "GET", "/api/v1/devices", token=session)) == args.cameras
        if args.churn:
            # Every camera that is pulled is also captured for motion.
            config = call(base, "GET", "/api/v1/config/frame-capture", token=session)
            config["maxConcurrentStreams"] = max(config.get("maxConcurrentStreams", 0), args.churn)
            call(base, "PUT", "/api/v1/config/frame-capture", config, session)
    finally:
        api.send_signal(signal.SIGINT)
        api.wait(timeout=30)
    return home


def hub_env(home, ca, path=None):
    env = dict(os.environ, XDG_CONFIG_HOME=f"{home}/config", XDG_STATE_HOME=f"{home}/state",
               XDG_CACHE_HOME=f"{home}/cache", BRISOL_DATA_DIR=f"{home}/data", BRISOL_DAEMON_DIR=f"{home}/data",
               BRISOL_CLOUD_CA_FILE=ca, BRISOL_UPDATE_BASE_URL="https://127.0.0.1:9")
    env.pop("JWT_SECRET", None)
    if path is not None:
        env["PATH"] = path
    return env


def quiet_path(work):
    """The PATH of a quiet daemon: every program of /usr/bin and /bin but ffmpeg and ffprobe."""
    folder = os.path.join(work, "quiet-bin")
    os.makedirs(folder, exist_ok=True)
    for d in ("/usr/bin", "/bin"):
        for name in os.listdir(d):
            target = os.path.join(folder, name)
            if name in ("ffmpeg", "ffprobe") or os.path.lexists(target):
                continue
            os.symlink(os.path.join(d, name), target)
    return folder


def drop_clients(camera, every, stop):
    """Makes the camera drop its clients every `every` seconds until `stop`."""
    while not stop.wait(every):
        camera.send_signal(signal.SIGUSR1)


def run(args, work, prepared, ca, kind, number, camera=None):
    home = os.path.join(work, f"{kind}-{number}")
    shutil.copytree(prepared, home, symlinks=True)
    env = hub_env(home, ca, None if kind != "quiet" else quiet_path(work))
    url_file = os.path.join(env["BRISOL_DATA_DIR"], "ui-url.txt")
    if os.path.exists(url_file):
        os.remove(url_file)  # the harness's, from the preparation
    log = open(os.path.join(home, "hub.log"), "w")
    daemon = subprocess.Popen(["taskset", "-c", args.server_cores, args.brisol, "serve", "--env", "local",
                               "--log-level", "info"], env=env, stdin=subprocess.DEVNULL, stdout=log,
                              stderr=subprocess.STDOUT, cwd=home)
    started = time.monotonic()
    stop_drops = threading.Event()
    try:
        while not (os.path.exists(url_file) and os.path.getsize(url_file) > 0):
            if daemon.poll() is not None or time.monotonic() - started > 60:
                raise SystemExit(f"{kind}: the daemon did not start (see {home}/hub.log)")
            time.sleep(0.2)
        with open(url_file) as f:
            base = f.readline().strip().rstrip("/")
        session = call(base, "POST", "/api/v1/auth/login", {"email": EMAIL, "password": PASSWORD})["accessToken"]
        time.sleep(3)
        started_threads = threads(daemon.pid)
        wrk(base + "/api/v1/devices", session, 3, args.load_cores, daemon.pid)  # warm-up
        if kind == "churn":
            threading.Thread(target=drop_clients, args=(camera, args.drop_every, stop_drops), daemon=True).start()
        time.sleep(max(0.0, args.warmup - (time.monotonic() - started)))
        windows = []
        for w in range(args.windows):
            res = wrk(base + "/api/v1/devices", session, args.seconds, args.load_cores, daemon.pid)
            windows.append(res)
            print(f"{kind} run {number}, window {w + 1} (from {time.monotonic() - started - args.seconds:.0f} s): "
                  f"{res['rps']:.0f} req/s, p50 {res['p50']:.2f} ms, p99 {res['p99']:.2f} ms, "
                  f"{res['cpu_us']:.0f} us CPU per request, children {res['children_cpu']:.2f} cores, "
                  f"{res['captures_per_min']:.0f} capture children and {res['probes_per_min']:.0f} probes started a "
                  f"minute; load {os.getloadavg()[0]:.1f}" + (f", {res['non2xx']} non-2xx" if res["non2xx"] else ""),
                  file=sys.stderr, flush=True)
        return {"threads": started_threads, "windows": windows}
    finally:
        stop_drops.set()
        daemon.send_signal(signal.SIGTERM)
        try:
            daemon.wait(timeout=30)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
        log.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--brisol", required=True, help="the brisol executable (a release build)")
    ap.add_argument("--hubdev", required=True, help="the hubdev executable of the same build")
    ap.add_argument("--cameras", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--warmup", type=float, default=70,
                    help="seconds from the daemon's start to the first window (the thumbnails wait 60 s for the relay)")
    ap.add_argument("--windows", type=int, default=4)
    ap.add_argument("--seconds", type=int, default=15, help="seconds per window")
    ap.add_argument("--server-cores", default="6,7")
    ap.add_argument("--load-cores", default="2-5")
    ap.add_argument("--churn", type=int, default=0, metavar="N",
                    help="N cameras are a test camera's paths, steady against dropped and back every --drop-every s")
    ap.add_argument("--drop-every", type=float, default=10)
    ap.add_argument("--camera-cores", default="0,1", help="the test camera's cores (with --churn)")
    ap.add_argument("--thread-rows", type=int, default=12, help="the daemon's busiest thread names to list")
    ap.add_argument("--keep", action="store_true", help="keep the work folder (the daemons' logs)")
    ap.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.churn > args.cameras:
        ap.error("--churn takes at most --cameras")
    if args.rounds < 3:
        ap.error("--rounds takes 3 or more: one or two give no range worth reading on a shared machine")
    if not args.in_namespace:
        os.execvp("unshare", ["unshare", "-n", sys.executable, os.path.abspath(__file__), "--in-namespace"]
                  + sys.argv[1:])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    args.brisol, args.hubdev = os.path.abspath(args.brisol), os.path.abspath(args.hubdev)

    work = tempfile.mkdtemp(prefix="daemon-apibench-")
    cloud = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tools/fakecloud/fakecloud.py"),
                              "--dir", os.path.join(work, "cloud"), "--user", f"{EMAIL}:{PASSWORD}"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    camera = None
    try:
        fields = dict(kv.split("=", 1) for kv in ready_line(cloud, "READY", 30).split()[1:])
        ca = fields["ca"]
        camera_base = None
        if args.churn:
            camera, camera_base = start_camera(args)
        prepared = prepare(args, work, ca, camera_base)
        kinds = ["steady", "churn"] if args.churn else ["quiet", "children"]
        results = {kind: [] for kind in kinds}
        for r in range(args.rounds):
            for kind in (kinds if r % 2 == 0 else kinds[::-1]):
                results[kind].append(run(args, work, prepared, ca, kind, r + 1, camera))

        def windows(kind, key):
            return [w[key] for res in results[kind] for w in res["windows"]]

        def spread(kind, key, fmt="{:.2f}"):
            v = windows(kind, key)
            return f"{fmt.format(statistics.median(v))} ({fmt.format(min(v))} to {fmt.format(max(v))})"

        # Each round's own ratio, from the medians of its windows.
        def ratios(key):
            base, other = kinds
            return [statistics.median(w[key] for w in o["windows"]) / statistics.median(w[key] for w in b["windows"])
                    for b, o in zip(results[base], results[other])]

        print(f"{args.cameras} cameras" + (f", {args.churn} of them one test camera's paths (640x360, 15 fps, one "
                                          f"slice a picture) dropped every {args.drop_every:.0f} s in the churn runs"
                                          if args.churn else "") +
              f"; server on cores {args.server_cores}, wrk -c100 on {args.load_cores}; medians (ranges) of "
              f"{args.rounds} interleaved rounds of {args.windows} {args.seconds} s windows")
        print("| kind | requests/s | p50 | p99 | daemon CPU per request | children's CPU | capture children "
              "started a minute | probes a minute | threads after start |")
        print("|---|---|---|---|---|---|---|---|---|")
        for kind in kinds:
            print(f"| {kind} | {spread(kind, 'rps', '{:.0f}')} | {spread(kind, 'p50')} ms | {spread(kind, 'p99')} ms | "
                  f"{spread(kind, 'cpu_us', '{:.0f}')} µs | {spread(kind, 'children_cpu')} cores | "
                  f"{spread(kind, 'captures_per_min', '{:.0f}')} | {spread(kind, 'probes_per_min', '{:.0f}')} | "
                  f"{statistics.median(res['threads'] for res in results[kind]):.0f} |")
        # Where the daemon's time went: its threads by name, in cores.
        names = sorted({n for kind in kinds for w in windows(kind, "threads_cpu") for n in w},
                       key=lambda n: -max(statistics.median(w.get(n, 0) for w in windows(kind, "threads_cpu"))
                                          for kind in kinds))
        print(f"| daemon threads (cores, median of the windows) | {' | '.join(kinds)} |")
        print("|---|" + "---|" * len(kinds))
        for name in names[:args.thread_rows]:
            print(f"| {name} | " + " | ".join(f"{statistics.median(w.get(name, 0) for w in windows(kind, 'threads_cpu')):.3f}"
                                             for kind in kinds) + " |")
        p99, cpu = ratios("p99"), ratios("cpu_us")
        goal = "goal 1.5x" if args.churn else "goal 2x"
        print(f"{kinds[1]} / {kinds[0]}: p99 {statistics.median(p99):.2f}x ({min(p99):.2f} to {max(p99):.2f}; "
              f"{goal}), CPU per request {statistics.median(cpu):.2f}x ({min(cpu):.2f} to {max(cpu):.2f})")
    finally:
        for proc in (cloud, camera):
            if proc is None:
                continue
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
        if args.keep:
            print(f"work folder: {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
