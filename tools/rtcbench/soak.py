#!/usr/bin/python3
"""Live view soak: two `hubdev live-hub`s on the fake cloud, B pulling a test
camera and A viewing B's camera over WebRTC; for 20 minutes 16 Chromium
pages are opened and closed in turn at A and B while one page at A holds a
hub-to-hub view. Samples both hubs' answering peers, threads, resident
memory and open files every 30 s, and ends by checking that both hubs are
back at zero peers.

  /usr/bin/python3 tools/rtcbench/soak.py --hubdev build/release/tools/hubdev/hubdev [--minutes 20]

Run it in a loopback-only namespace when you can: unshare -n sh -c 'ip link set lo up; ...'.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "relaybench"))
sys.path.insert(0, os.path.join(ROOT, "tools", "mediabench"))
from relaybench import start, stop  # noqa: E402
from soak import status  # noqa: E402


def get(url, method="GET", body=None):
    req = urllib.request.Request(url, data=body.encode() if body else None, method=method)
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read().decode() or "null")


def sample(name, hub, page):
    fds = len(os.listdir(f"/proc/{hub.pid}/fd"))
    st = get(page + "status")
    return {"hub": name, "peers": st["peers"], "viewers": st["viewers"], "threads": status(hub.pid, "Threads"),
            "rss_mb": status(hub.pid, "VmRSS") / 1024, "files": fds}


def drain(child):
    """Keeps reading a child's output so it never blocks on a full pipe."""
    threading.Thread(target=lambda: [None for _ in child.stdout], daemon=True).start()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--hubdev", required=True)
    p.add_argument("--minutes", type=float, default=20)
    args = p.parse_args()
    children = []
    try:
        cloud, m = start(["/usr/bin/python3", os.path.join(ROOT, "tools/fakecloud/fakecloud.py"), "--user",
                          "soak@example.com:secret", "--core-port", "0", "--platform-port", "0", "--storage-port", "0",
                          "--updates-port", "0", "--analytics-port", "0", "--control-port", "0"], r"READY (.*)")
        children.append(cloud)
        drain(cloud)
        ep = dict(kv.split("=", 1) for kv in m.group(1).split())
        token = get(ep["control"] + "/tokens", "POST", json.dumps({"email": "soak@example.com"}))["accessToken"]
        cam, cm = start(["/usr/bin/python3", os.path.join(ROOT, "tools/testcam/testcam.py"), "--width", "1280",
                         "--height", "720", "--fps", "25", "--gop", "50", "--audio", "opus"], r"READY (\S+)")
        children.append(cam)
        drain(cam)
        with tempfile.TemporaryDirectory() as tmp:
            keys = os.path.join(tmp, "keys")
            seed_b = subprocess.run([args.hubdev, "seed", os.path.join(tmp, "b"), "--key-dir", keys, "--camera",
                                     cm.group(1)], capture_output=True, text=True, check=True).stdout
            channel = re.search(r"\) channel (\S+)", seed_b).group(1)
            subprocess.run([args.hubdev, "seed", os.path.join(tmp, "a"), "--key-dir", keys, "--remote-hub",
                            os.path.join(tmp, "b")], capture_output=True, check=True)
            hubs = {}
            for name in ("b", "a"):
                hub, hm = start([args.hubdev, "live-hub", os.path.join(tmp, name), "--key-dir", keys, "--core",
                                 ep["core"], "--signal", ep["signaling"], "--token", token, "--ca-file", ep["ca"],
                                 "--local-address", "127.0.0.1", "--log-level", "warning"], r"HTTP (http://\S+/)")
                children.append(hub)
                drain(hub)
                hubs[name] = (hub, hm.group(1))
            time.sleep(2)
            browsers = subprocess.Popen(["/usr/bin/node", os.path.join(ROOT, "tools/rtcbench/soak.mjs"), "--held",
                                         hubs["a"][1], "--pages", f"{hubs['a'][1]},{hubs['b'][1]}", "--channel",
                                         channel, "--minutes", str(args.minutes)],
                                        stdout=subprocess.PIPE, text=True, cwd=os.path.join(ROOT, "tools/rtcpeer"))
            children.append(browsers)
            lines = []
            threading.Thread(target=lambda: [lines.append(json.loads(line)) for line in browsers.stdout
                                             if line.startswith("{")], daemon=True).start()
            samples = []
            while browsers.poll() is None:
                for name, (hub, page) in hubs.items():
                    samples.append(dict(sample(name, hub, page), t=round(time.monotonic())))
                    print(json.dumps(samples[-1]), flush=True)
                time.sleep(30)
            time.sleep(45)  # the hub-to-hub session's idle close, then B's peer ending
            final = {name: sample(name, hub, page) for name, (hub, page) in hubs.items()}
            pages = [l for l in lines if "page" in l]
            failed = [l for l in pages if not l.get("decoded")]
            print(f"pages: {len(pages)}, without a decoded frame: {len(failed)}")
            t0 = samples[0]["t"]
            for name in hubs:
                mine = [s for s in samples if s["hub"] == name]
                # Steady state from the third minute on (every page slot in use).
                warm = next((s for s in mine if s["t"] - t0 >= 120), mine[0])
                last = mine[-1]
                print(f"hub {name}: with pages open, minute {(warm['t'] - t0) / 60:.0f} -> {(last['t'] - t0) / 60:.0f}: "
                      f"threads {warm['threads']} -> {last['threads']}, memory {warm['rss_mb']:.0f} -> "
                      f"{last['rss_mb']:.0f} MB, files {warm['files']} -> {last['files']}; after the pages closed: "
                      f"peers {final[name]['peers']}, viewers {final[name]['viewers']}, threads {final[name]['threads']}, "
                      f"memory {final[name]['rss_mb']:.0f} MB, files {final[name]['files']}")
            return 0 if all(f["peers"] == 0 for f in final.values()) and not failed else 1
    finally:
        for c in reversed(children):
            stop(c)


if __name__ == "__main__":
    sys.exit(main())
