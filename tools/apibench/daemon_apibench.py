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

  sudo /usr/bin/python3 tools/apibench/daemon_apibench.py --brisol build/release/src/cmd/brisol/brisol \\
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


def wrk(url, token, seconds, cores, pid):
    cmd = ["taskset", "-c", cores, "wrk", "-t4", "-c100", f"-d{seconds}s", "--latency",
           "-H", f"Authorization: Bearer {token}", url]
    (cpu0, kids0), t0 = stat(pid), time.monotonic()
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    (cpu1, kids1), wall = stat(pid), time.monotonic() - t0
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {
        "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
        "p50": parse_ms(re.search(r"\s50%\s+(\S+)", out).group(1)),
        "p99": parse_ms(re.search(r"\s99%\s+(\S+)", out).group(1)),
        "cpu_us": (cpu1 - cpu0) / max(requests, 1) * 1e6,
        "children_cpu": (kids1 - kids0) / wall,
        "non2xx": int(non2xx.group(1)) if non2xx else 0,
    }


def prepare(args, work, ca):
    """A store with this hub and 50 stream cameras, made through `hubdev api`."""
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
            call(base, "POST", "/api/v1/devices",
                 {"deviceType": "stream", "name": f"Camera {i + 1}", "url": f"rtsp://192.0.2.{i + 10}:554/main"},
                 session)
        assert len(call(base, "GET", "/api/v1/devices", token=session)) == args.cameras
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


def run(args, work, prepared, ca, kind, number):
    home = os.path.join(work, f"{kind}-{number}")
    shutil.copytree(prepared, home, symlinks=True)
    env = hub_env(home, ca, None if kind == "children" else quiet_path(work))
    url_file = os.path.join(env["BRISOL_DATA_DIR"], "ui-url.txt")
    if os.path.exists(url_file):
        os.remove(url_file)  # the harness's, from the preparation
    log = open(os.path.join(home, "hub.log"), "w")
    daemon = subprocess.Popen(["taskset", "-c", args.server_cores, args.brisol, "serve", "--env", "local",
                               "--log-level", "info"], env=env, stdin=subprocess.DEVNULL, stdout=log,
                              stderr=subprocess.STDOUT, cwd=home)
    started = time.monotonic()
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
        time.sleep(max(0.0, args.warmup - (time.monotonic() - started)))
        windows = []
        for w in range(args.windows):
            res = wrk(base + "/api/v1/devices", session, args.seconds, args.load_cores, daemon.pid)
            windows.append(res)
            print(f"{kind} run {number}, window {w + 1} (from {time.monotonic() - started - args.seconds:.0f} s): "
                  f"{res['rps']:.0f} req/s, p50 {res['p50']:.2f} ms, p99 {res['p99']:.2f} ms, "
                  f"{res['cpu_us']:.0f} us CPU per request, children {res['children_cpu']:.2f} cores; "
                  f"load {os.getloadavg()[0]:.1f}" + (f", {res['non2xx']} non-2xx" if res["non2xx"] else ""),
                  file=sys.stderr, flush=True)
        return {"threads": started_threads, "windows": windows}
    finally:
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
    ap.add_argument("--keep", action="store_true", help="keep the work folder (the daemons' logs)")
    ap.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if not args.in_namespace:
        os.execvp("unshare", ["unshare", "-n", sys.executable, os.path.abspath(__file__), "--in-namespace"]
                  + sys.argv[1:])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    args.brisol, args.hubdev = os.path.abspath(args.brisol), os.path.abspath(args.hubdev)

    work = tempfile.mkdtemp(prefix="daemon-apibench-")
    cloud = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tools/fakecloud/fakecloud.py"),
                              "--dir", os.path.join(work, "cloud"), "--user", f"{EMAIL}:{PASSWORD}"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        fields = dict(kv.split("=", 1) for kv in ready_line(cloud, "READY", 30).split()[1:])
        ca = fields["ca"]
        prepared = prepare(args, work, ca)
        results = {"quiet": [], "children": []}
        for r in range(args.rounds):
            order = ["quiet", "children"] if r % 2 == 0 else ["children", "quiet"]
            for kind in order:
                results[kind].append(run(args, work, prepared, ca, kind, r + 1))

        def median(kind, key):
            return statistics.median(w[key] for res in results[kind] for w in res["windows"])

        print(f"| {args.cameras} cameras, server on cores {args.server_cores}, wrk -c100 on {args.load_cores} "
              f"| requests/s | p50 | p99 | daemon CPU per request | children's CPU | threads after start |")
        print("|---|---|---|---|---|---|---|")
        for kind in ("quiet", "children"):
            print(f"| {kind} | {median(kind, 'rps'):.0f} | {median(kind, 'p50'):.2f} ms | "
                  f"{median(kind, 'p99'):.2f} ms | {median(kind, 'cpu_us'):.0f} µs | "
                  f"{median(kind, 'children_cpu'):.2f} cores | "
                  f"{statistics.median(res['threads'] for res in results[kind]):.0f} |")
        print(f"children / quiet: CPU per request {median('children', 'cpu_us') / median('quiet', 'cpu_us'):.2f}x "
              f"(goal 1.3x), p99 {median('children', 'p99') / median('quiet', 'p99'):.2f}x (goal 2x)")
    finally:
        cloud.send_signal(signal.SIGTERM)
        try:
            cloud.wait(timeout=15)
        except subprocess.TimeoutExpired:
            cloud.kill()
        if args.keep:
            print(f"work folder: {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
