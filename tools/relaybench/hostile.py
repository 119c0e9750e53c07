#!/usr/bin/python3
"""Hostile peers against the relay and the camera client; each prints what it
costs the hub (memory, time) and whether the hub kept serving.

  relay    `hubdev supervise` relays a test camera while one credentialed
           reader (`hubdev pull`) plays it; then a client sends OPTIONS in a
           loop for --flood seconds and never reads the answers, and then 200
           connections each announce a 1 MiB SET_PARAMETER body and trickle a
           byte every 4 s. Prints the relay's resident memory idle and at its
           peak under each attack, and whether the reader kept playing.
  slow     a camera that answers one byte a second: how long
           `hubdev pull --duration 5` takes to end.
  mp4a     a camera that sends RFC 3640 audio declaring 4 GiB access units
           (sizelength=32) and never sets the marker, pulled and recorded by
           `hubdev supervise`: its
           resident memory over --packets packets.

Every peer listens on 127.0.0.1 at a port the system picks.

  /usr/bin/python3 tools/relaybench/hostile.py --hubdev build/release/tools/hubdev/hubdev [relay|slow|mp4a ...]
"""
import argparse
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from relaybench import drain, start, status, stop  # noqa: E402

PATH = "11111111-1111-4111-8111-111111111111/22222222-2222-4222-8222-222222222222"


def rss_mb(pid):
    return status(pid, "VmRSS") / 1024


class Reader:
    """`hubdev pull` of an address, counting the video packets it reports
    once a second."""

    def __init__(self, hubdev, url):
        self.child = subprocess.Popen([hubdev, "pull", url], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      text=True)
        self.count = 0
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.child.stdout:
            m = re.search(r"video/H264=(\d+)", line)
            if m:
                self.count = int(m.group(1))

    def plays(self, timeout=10):
        before, deadline = self.count, time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.count > before:
                return True
            time.sleep(0.2)
        return False


def watch_peak(pid, until):
    peak = 0.0
    while time.monotonic() < until:
        peak = max(peak, rss_mb(pid))
        time.sleep(0.2)
    return peak


def flood(address, seconds):
    """OPTIONS in a loop, answers never read."""
    s = socket.create_connection(address)
    s.setblocking(False)
    burst = b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n" * 1000
    sent, until = 0, time.monotonic() + seconds
    while time.monotonic() < until:
        try:
            sent += s.send(burst)
        except BlockingIOError:
            time.sleep(0.01)
        except OSError:
            break
    s.close()
    return sent


def trickle(address, count, seconds):
    """`count` connections, each announcing a 1 MiB body, sending what the
    socket takes of it and then a byte every 4 s. Returns how many the relay
    still held open at the end."""
    conns = []
    head = ("SET_PARAMETER rtsp://%s:%d/x RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 1048576\r\n\r\n" % address).encode()
    body = b"x" * (1 << 20)
    for _ in range(count):
        try:
            s = socket.create_connection(address, timeout=5)
            s.setblocking(False)
            s.send(head)
            try:
                s.send(body[:-1])
            except (BlockingIOError, OSError):
                pass
            conns.append(s)
        except OSError:
            pass
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        time.sleep(min(4, max(0, until - time.monotonic())))
        for s in conns:
            try:
                s.send(b"x")
            except (BlockingIOError, OSError):
                pass
    open_, answers = 0, {}
    for s in conns:
        got = b""
        try:
            while True:
                chunk = s.recv(65536, socket.MSG_DONTWAIT)
                if not chunk:
                    break
                got += chunk
        except BlockingIOError:
            open_ += 1
        except OSError:
            pass
        status = got.split(b"\r\n", 1)[0].decode(errors="replace") or "none"
        answers[status] = answers.get(status, 0) + 1
        s.close()
    return open_, answers


def check_relay(args):
    cam, ready = start(["/usr/bin/python3", os.path.join(ROOT, "tools/testcam/testcam.py"), "--width", "640",
                        "--height", "360"], r"READY (rtsp://\S+)")
    work = tempfile.mkdtemp(prefix="hostile-")
    streams = os.path.join(work, "streams.json")
    with open(streams, "w") as f:
        json.dump({PATH: {"sourceURL": ready.group(1)}}, f)
    sup = reader = None
    try:
        sup, relay = start([args.hubdev, "supervise", streams, "--segments", work], r"relay \S+ (rtsp://\S+)")
        drain(sup)
        drain(cam)
        url = relay.group(1)
        m = re.match(r"rtsp://(?:[^@/]*@)?([\d.]+):(\d+)/", url)
        address = (m.group(1), int(m.group(2)))
        reader = Reader(args.hubdev, url)
        if not reader.plays(15):
            raise RuntimeError("the reader does not play")
        time.sleep(3)
        idle = rss_mb(sup.pid)
        result = {"idle_mb": round(idle, 1)}

        box = {}
        t = threading.Thread(target=lambda: box.update(sent=flood(address, args.flood)))
        t.start()
        peak = watch_peak(sup.pid, time.monotonic() + args.flood)
        t.join()
        result["flood"] = {"sent_mb": round(box["sent"] / 2**20, 1), "peak_mb": round(peak, 1),
                           "reader_plays": reader.plays()}

        t = threading.Thread(target=lambda: box.update(open=trickle(address, 200, args.trickle)))
        t.start()
        peak = watch_peak(sup.pid, time.monotonic() + args.trickle)
        t.join()
        result["trickle"] = {"still_open": box["open"][0], "answers": box["open"][1], "peak_mb": round(peak, 1), "reader_plays": reader.plays()}
        result["within_64mb"] = max(result["flood"]["peak_mb"], result["trickle"]["peak_mb"]) - idle <= 64
        return result
    finally:
        if reader:
            reader.child.kill()
            reader.child.wait()
        if sup:
            stop(sup)
        stop(cam)
        shutil.rmtree(work, ignore_errors=True)


def serve_once(handler):
    """A one-connection server on 127.0.0.1; returns its port."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)

    def run():
        while True:
            try:
                c, _ = srv.accept()
            except OSError:
                return
            threading.Thread(target=handler, args=(c,), daemon=True).start()

    threading.Thread(target=run, daemon=True).start()
    return srv, srv.getsockname()[1]


def read_request(c):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = c.recv(4096)
        if not chunk:
            return None, None
        data += chunk
    head = data.split(b"\r\n\r\n", 1)[0].decode()
    cseq = re.search(r"CSeq:\s*(\d+)", head, re.I)
    return head, cseq.group(1) if cseq else "0"


def check_slow(args):
    def handler(c):
        try:
            _, cseq = read_request(c)
            for b in f"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nPublic: OPTIONS, DESCRIBE\r\n\r\n".encode():
                c.send(bytes([b]))
                time.sleep(1)
        except OSError:
            pass
        finally:
            c.close()

    srv, port = serve_once(handler)
    t0 = time.monotonic()
    subprocess.run([args.hubdev, "pull", "--duration", "5", f"rtsp://127.0.0.1:{port}/cam"], capture_output=True,
                   timeout=60)
    srv.close()
    return {"pull_duration_5_took_s": round(time.monotonic() - t0, 2)}


def check_mp4a(args):
    sdp = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=hostile\r\nt=0 0\r\nm=audio 0 RTP/AVP 97\r\n"
           "a=rtpmap:97 mpeg4-generic/48000/2\r\n"
           "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=32;indexlength=0;"
           "indexdeltalength=0;config=1190\r\na=control:track1\r\n")
    done = threading.Event()

    def handler(c):
        try:
            while True:
                head, cseq = read_request(c)
                if head is None:
                    return
                method = head.split(" ", 1)[0]
                extra = ""
                body = ""
                if method == "DESCRIBE":
                    extra = f"Content-Base: rtsp://127.0.0.1/cam/\r\nContent-Type: application/sdp\r\n"
                    body = sdp
                elif method == "SETUP":
                    extra = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 1234\r\n"
                elif method == "PLAY":
                    extra = "Session: 1234\r\n"
                c.sendall(f"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\n{extra}Content-Length: {len(body)}\r\n\r\n{body}"
                          .encode())
                if method == "PLAY":
                    break
            payload = b"a" * 1400
            # AU-headers-length 32 bits, one AU header: size 0xFFFFFFFF.
            au = struct.pack(">HI", 32, 0xFFFFFFFF)
            for seq in range(args.packets):
                rtp = struct.pack(">BBHII", 0x80, 97, seq & 0xFFFF, seq * 1024, 0x1234) + au + payload
                c.sendall(b"$\x00" + struct.pack(">H", len(rtp)) + rtp)
        except OSError:
            pass
        finally:
            done.set()
            c.close()

    srv, port = serve_once(handler)
    # Through the supervisor, whose media bus depacketises what it pulls.
    work = tempfile.mkdtemp(prefix="hostile-")
    streams = os.path.join(work, "streams.json")
    with open(streams, "w") as f:
        json.dump({PATH: {"sourceURL": f"rtsp://127.0.0.1:{port}/cam", "reconnectInterval": 60, "record": True}}, f)
    out = tempfile.TemporaryFile(mode="w+")
    sup = subprocess.Popen([args.hubdev, "supervise", streams, "--segments", work], stdout=out, stderr=out)
    samples = []
    try:
        while not done.is_set() and sup.poll() is None:
            time.sleep(0.5)
            samples.append(rss_mb(sup.pid))
    finally:
        stop(sup)
        srv.close()
        shutil.rmtree(work, ignore_errors=True)
    out.seek(0)
    log = out.read()
    return {"packets": args.packets, "seconds": len(samples) / 2, "rss_mb_first_peak_last":
            [round(samples[0], 1), round(max(samples), 1), round(samples[-1], 1)] if samples else None,
            "processing_errors_logged": "processing errors" in log}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--hubdev", default=os.path.join(ROOT, "build/release/tools/hubdev/hubdev"))
    p.add_argument("--flood", type=float, default=15, help="seconds of the non-reading client (default 15)")
    p.add_argument("--trickle", type=float, default=20, help="seconds of the trickling connections (default 20)")
    p.add_argument("--packets", type=int, default=2000000,
                   help="packets of the hostile audio camera (default 2,000,000: a few seconds)")
    p.add_argument("checks", nargs="*", default=["relay", "slow", "mp4a"])
    args = p.parse_args()
    checks = {"relay": check_relay, "slow": check_slow, "mp4a": check_mp4a}
    for name in args.checks:
        print(name, json.dumps(checks[name](args)), flush=True)


if __name__ == "__main__":
    main()
