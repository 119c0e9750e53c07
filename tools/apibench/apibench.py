#!/usr/bin/env python3
"""Local API benchmark: wrk against `hubdev api` pinned to two cores.

A store with this installation's hub and 50 stream cameras, the user signed
in through the fake cloud (session token) and a command-line token issued;
then wrk with 100 connections on /api/v1/health, and on /api/v1/devices with
each token, in interleaved rounds. Prints requests/s, p50, p99, the server's
CPU per request (user + system time of the whole process from /proc over the
run, divided by the requests answered) and the cores it kept busy, per case
(medians of the rounds). Session tokens are signed with the installation's
own key file, as in the daemon (JWT_SECRET unset).

    /usr/bin/python3 tools/apibench/apibench.py --hubdev build/release/tools/hubdev/hubdev
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EMAIL, PASSWORD = "bench@example.com", "Bench-Passw0rd"


def ready_line(proc, prefix, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        line = proc.stdout.readline()
        if not line:
            if proc.poll() is not None:
                raise SystemExit(f"child exited before {prefix}")
            continue
        if line.startswith(prefix):
            return line.strip()
    raise SystemExit(f"no {prefix} line within {timeout}s")


def call(base, method, path, body=None, token=None):
    req = urllib.request.Request(base + path, method=method,
                                 data=None if body is None else json.dumps(body).encode())
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req, timeout=30) as res:
        return json.loads(res.read() or b"null")


def parse_ms(text):
    value, unit = float(re.match(r"([\d.]+)", text).group(1)), re.sub(r"[\d.]", "", text)
    return value * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wrk(url, token, seconds, cores, server_pid=None):
    cmd = ["taskset", "-c", cores, "wrk", "-t4", "-c100", f"-d{seconds}s", "--latency", url]
    if token:
        cmd[4:4] = ["-H", f"Authorization: Bearer {token}"]
    cpu0, t0 = (cpu_seconds(server_pid), time.monotonic()) if server_pid else (0, 0)
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    cpu, wall = (cpu_seconds(server_pid) - cpu0, time.monotonic() - t0) if server_pid else (0, 1)
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = parse_ms(re.search(r"\s50%\s+(\S+)", out).group(1))
    p99 = parse_ms(re.search(r"\s99%\s+(\S+)", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, p50, p99, int(non2xx.group(1)) if non2xx else 0, cpu / max(requests, 1) * 1e6, cpu / wall


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hubdev", required=True)
    ap.add_argument("--seconds", type=int, default=15)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--server-cores", default="6,7")
    ap.add_argument("--load-cores", default="2-5")
    ap.add_argument("--profile", metavar="FILE",
                    help="instead of the rounds: perf record the server during one run into FILE")
    ap.add_argument("--profile-case", choices=["devices", "health"], default="devices",
                    help="the request --profile records: /devices with the session token, or /health")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="apibench-")
    env = dict(os.environ, BRISOL_DATA_DIR=work)
    env.pop("JWT_SECRET", None)
    cloud = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tools/fakecloud/fakecloud.py"),
                              "--user", f"{EMAIL}:{PASSWORD}", "--core-port", "0", "--platform-port", "0",
                              "--storage-port", "0", "--updates-port", "0", "--analytics-port", "0",
                              "--control-port", "0"],
                             stdout=subprocess.PIPE, text=True)
    api = None
    try:
        fields = dict(kv.split("=", 1) for kv in ready_line(cloud, "READY", 30).split()[1:])
        flags = ["--core", fields["core"], "--platform", fields["platform"], "--ca", fields["ca"],
                 "--log-level", "warning"]
        subprocess.run([args.hubdev, "hub", "create", "Bench", *flags], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        log = open(os.path.join(work, "api.out"), "w")
        api = subprocess.Popen(["taskset", "-c", args.server_cores, args.hubdev, "api", work,
                                "--listen", "127.0.0.1:0", *flags], env=env, stdout=subprocess.PIPE, text=True)
        # taskset execs the server: the pid is the server's.
        base = ready_line(api, "READY", 30).split()[1].rstrip("/")
        # The access log keeps flowing: drain it into a file.
        subprocess.Popen(["cat"], stdin=api.stdout, stdout=log)

        session = call(base, "POST", "/api/v1/auth/login", {"email": EMAIL, "password": PASSWORD})["accessToken"]
        cli = call(base, "POST", "/api/v1/auth/cli-token", {"email": EMAIL, "password": PASSWORD, "name": "bench"})["token"]
        for i in range(50):
            call(base, "POST", "/api/v1/devices",
                 {"deviceType": "stream", "name": f"Camera {i + 1}", "url": f"rtsp://192.0.2.{i + 10}:554/main"},
                 session)
        devices = call(base, "GET", "/api/v1/devices", token=cli)
        assert len(devices) == 50, len(devices)
        time.sleep(3)  # let the sync round that the additions started pass

        cases = [("GET /api/v1/health", base + "/api/v1/health", None),
                 ("GET /api/v1/devices, session token", base + "/api/v1/devices", session),
                 ("GET /api/v1/devices, CLI token", base + "/api/v1/devices", cli)]
        if args.profile:
            perf = subprocess.Popen(["perf", "record", "-g", "-o", args.profile, "-p", str(api.pid), "--",
                                     "sleep", str(args.seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if args.profile_case == "health":
                res = wrk(base + "/api/v1/health", None, args.seconds, args.load_cores)
            else:
                res = wrk(base + "/api/v1/devices", session, args.seconds, args.load_cores)
            perf.wait()
            print(f"profiled: {res[0]:.0f} req/s, p50 {res[1]:.2f} ms, p99 {res[2]:.2f} ms; perf report -i {args.profile}")
            return
        results = {name: [] for name, _, _ in cases}
        for name, url, token in cases:  # warm-up
            wrk(url, token, 3, args.load_cores)
        for r in range(args.rounds):
            for name, url, token in cases:
                res = wrk(url, token, args.seconds, args.load_cores, api.pid)
                results[name].append(res)
                print(f"round {r + 1}: {name}: {res[0]:.0f} req/s, p50 {res[1]:.2f} ms, p99 {res[2]:.2f} ms, "
                      f"{res[4]:.0f} us CPU per request, {res[5]:.2f} cores; load {os.getloadavg()[0]:.1f}"
                      + (f", {res[3]} non-2xx" if res[3] else ""), file=sys.stderr)
        print(f"| request (100 connections, server on cores {args.server_cores}) | requests/s | p50 | p99 "
              f"| CPU per request | cores used |")
        print("|---|---|---|---|---|---|")
        for name, _, _ in cases:
            rows = results[name]
            print(f"| {name} | {statistics.median(r[0] for r in rows):.0f} | "
                  f"{statistics.median(r[1] for r in rows):.2f} ms | {statistics.median(r[2] for r in rows):.2f} ms | "
                  f"{statistics.median(r[4] for r in rows):.0f} µs | {statistics.median(r[5] for r in rows):.2f} |")
    finally:
        for p in (api, cloud):
            if p and p.poll() is None:
                p.send_signal(signal.SIGINT if p is api else signal.SIGTERM)
                try:
                    p.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
