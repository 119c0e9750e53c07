#!/usr/bin/python3
"""Wall time of the `brisol` command line: `--help`, `status` and
`cameras list --json` against a stand-in daemon that holds the lock and
answers the local API with a hub of N cameras (default 200).

    tools/clibench/clibench.py build/release/src/cmd/brisol/brisol [--runs 31] [--cameras 200]

The three commands run interleaved, one after the other, RUNS times; the
median and the 10th/90th percentiles of each are printed in milliseconds.
The stand-in answers from memory, so the figures are the command line's own
cost (start-up, parsing, one or two loopback requests, rendering)."""
import argparse
import fcntl
import http.server
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid


def inventory(n):
    devices, channels = [], []
    for i in range(n):
        dev = str(uuid.UUID(int=i + 1))
        devices.append({"id": dev, "name": f"Camera {i:03d}", "deviceType": "stream",
                        "url": f"rtsp://10.0.{i // 250}.{i % 250}:554/stream", "isOnline": i % 3 != 0,
                        "channels": [{"id": str(uuid.UUID(int=100000 + i))}]})
        channels.append({"id": str(uuid.UUID(int=200000 + i)), "name": f"Hub camera {i:03d}", "deviceId": dev})
    return devices, channels


def serve(n):
    devices, channels = inventory(n)
    answers = {
        "/api/v1/devices": json.dumps(devices).encode(),
        "/api/v1/hub-channels": json.dumps(channels).encode(),
        "/api/v1/health": json.dumps({"status": "ok", "version": "bench", "uptimeSeconds": 1}).encode(),
    }

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length:
                self.rfile.read(length)
            body = answers.get(self.path.split("?")[0], b"{}")
            self.send_response(200)
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        do_GET = do_POST = answer

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("brisol")
    p.add_argument("--runs", type=int, default=31)
    p.add_argument("--cameras", type=int, default=200)
    a = p.parse_args()

    server = serve(a.cameras)
    with tempfile.TemporaryDirectory(prefix="clibench-") as home:
        data = os.path.join(home, "data")
        os.makedirs(data, mode=0o700)
        lock = open(os.path.join(data, "hubd.lock"), "w")
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        record = json.dumps({"pid": os.getpid(), "port": server.server_address[1], "version": "bench",
                             "startedAt": "2026-01-01T00:00:00Z"}, separators=(",", ":"))
        with open(os.path.join(data, "hubd.json"), "w") as f:
            f.write(record)
        env = dict(os.environ, BRISOL_DATA_DIR=data, XDG_STATE_HOME=os.path.join(home, "state"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                   BRISOL_TOKEN="bench-token", BRISOL_DAEMON_DIR="")
        commands = {"--help": ["--help"], "status": ["status"], "cameras list --json": ["cameras", "list", "--json"]}
        times = {name: [] for name in commands}
        for name, args in commands.items():  # one warm-up run each
            r = subprocess.run([a.brisol] + args, env=env, capture_output=True)
            if r.returncode != 0:
                sys.exit(f"{name} exited {r.returncode}: {r.stderr.decode(errors='replace')}")
            if name.startswith("cameras") and len(json.loads(r.stdout)) != a.cameras:
                sys.exit("cameras list did not list every camera")
        for _ in range(a.runs):
            for name, args in commands.items():
                start = time.perf_counter()
                subprocess.run([a.brisol] + args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                times[name].append((time.perf_counter() - start) * 1000)
        print(f"brisol wall time, {a.runs} interleaved runs, {a.cameras} cameras (ms)")
        for name, t in times.items():
            q = statistics.quantiles(t, n=10)
            print(f"  {name:<22} median {statistics.median(t):7.2f}   p10 {q[0]:7.2f}   p90 {q[-1]:7.2f}")
    server.shutdown()


if __name__ == "__main__":
    main()
