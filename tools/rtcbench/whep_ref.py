#!/usr/bin/python3
"""Reference WHEP server for the live-view benchmark: GStreamer's webrtcbin
answering viewers with an RTSP camera, nothing of the hub in it.

  rtspsrc ! rtph264depay ! h264parse ! tee ! rtph264pay ! tee
      tee ! queue ! webrtcbin        (one branch per viewer)

The camera's H.264 is depayloaded and payloaded again once (1200-byte
payloads, parameter sets before every key frame, as the hub sends them) and
handed to every viewer's webrtcbin through a tee; nothing is decoded or
encoded. A payloader stamps one payload type on its packets, so viewers
that offer H.264 under another number than 96 (a browser) share a second
payloader, made when the first of them comes; the tee before the
payloaders hands each picture on by reference. POST /whep with an SDP
offer answers 201 with the SDP answer once ICE gathering is complete (no
trickling) and a Location "/whep/ID"; DELETE of that Location ends the
viewer. ICE gathers on 127.0.0.1 only.

  /usr/bin/python3 tools/rtcbench/whep_ref.py rtsp://127.0.0.1:PORT/PATH [--listen 127.0.0.1:0]

Prints "WHEP http://HOST:PORT/whep" once the camera is playing; SIGTERM or
SIGINT stops it. The offer must carry H.264 in packetization-mode 1
(tools/rtcpeer/gst_peer.py's viewers offer it as payload type 96).
"""
import argparse
import http.server
import os
import signal
import sys
import threading
import time
import uuid

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rtcpeer"))
from gst_peer import ice_agent  # noqa: E402

PAYLOAD_TYPE = 96
# The payloaded stream says the profile the viewers offer (what the hub
# declares too); the packets are the camera's own.
VIDEO_CAPS = ("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload={pt},"
              "packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1")
GATHERING_WAIT = 2.0
CAPS_WAIT = 2.0


def wait_promise(webrtc, signal_name, arg):
    promise = Gst.Promise.new()
    webrtc.emit(signal_name, arg, promise)
    promise.wait()
    return promise.get_reply()


def h264_payload_type(sdp):
    """The payload type of the offer's H.264 in packetization mode 1 (the
    constrained baseline one where there are several), or None."""
    h264, mode1 = [], set()
    for line in sdp.splitlines():
        if line.startswith("a=rtpmap:") and " " in line:
            pt, codec = line[len("a=rtpmap:"):].split(" ", 1)
            if codec.upper().startswith("H264/") and pt.isdigit():
                h264.append(int(pt))
        elif line.startswith("a=fmtp:") and "packetization-mode=1" in line:
            pt = line[len("a=fmtp:"):].split(" ", 1)[0]
            if pt.isdigit():
                mode1.add((int(pt), "profile-level-id=42e01f" in line))
    found = [pt for pt in h264 if (pt, True) in mode1] + [pt for pt in h264 if (pt, False) in mode1]
    return found[0] if found else None


class Server:
    def __init__(self, url):
        self.pipe = Gst.parse_launch(
            f'rtspsrc location="{url}" latency=0 ! rtph264depay ! h264parse config-interval=-1 ! '
            f"tee name=es allow-not-linked=true")
        self.es = self.pipe.get_by_name("es")
        self.payloaders = {}  # payload type -> the tee after its payloader
        self.viewers = {}  # id -> (queue, webrtcbin, tee, tee pad)
        self.lock = threading.Lock()
        self.playing = threading.Event()
        self.payloader(PAYLOAD_TYPE).get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, self._first_buffer)
        bus = self.pipe.get_bus()
        bus.add_signal_watch()
        bus.connect("message::error", self._error)
        self.pipe.set_state(Gst.State.PLAYING)

    def payloader(self, pt):
        """The tee of the payloader that stamps `pt`, made on first use."""
        with self.lock:
            if pt in self.payloaders:
                return self.payloaders[pt]
            # Elements of the pipeline itself: a pad of an element inside
            # a bin cannot be linked to a viewer's queue outside it.
            pay = Gst.ElementFactory.make("rtph264pay")
            for k, v in (("pt", pt), ("mtu", 1212), ("config-interval", -1)):
                pay.set_property(k, v)
            pay.set_property("aggregate-mode", "zero-latency")
            setter = Gst.ElementFactory.make("capssetter")
            setter.set_property("caps", Gst.Caps.from_string(VIDEO_CAPS.format(pt=pt)))
            tee = Gst.ElementFactory.make("tee")
            tee.set_property("allow-not-linked", True)
            for e in (pay, setter, tee):
                self.pipe.add(e)
            pay.link(setter)
            setter.link(tee)
            for e in (pay, setter, tee):
                e.sync_state_with_parent()
            self.es.request_pad_simple("src_%u").link(pay.get_static_pad("sink"))
            self.payloaders[pt] = tee
            return tee

    def _first_buffer(self, _pad, _info):
        self.playing.set()
        return Gst.PadProbeReturn.REMOVE

    def _error(self, _bus, msg):
        err, _ = msg.parse_error()
        sys.stderr.write(f"whep_ref: {msg.src.get_name()}: {err.message}\n")

    def answer(self, offer):
        """The answer to an offer and the viewer's id; None when refused."""
        pt = h264_payload_type(offer)
        if pt is None:
            return None, "the offer has no H.264 in packetization-mode 1"
        ok, msg = GstSdp.SDPMessage.new_from_text(offer)
        if ok != GstSdp.SDPResult.OK:
            return None, "malformed offer"
        queue = Gst.ElementFactory.make("queue")
        queue.set_property("leaky", 2)  # downstream: a slow viewer loses its oldest packets
        queue.set_property("max-size-buffers", 256)
        queue.set_property("max-size-bytes", 0)
        queue.set_property("max-size-time", 0)
        webrtc = Gst.ElementFactory.make("webrtcbin")
        webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        agent = ice_agent(webrtc)
        agent.emit("add-local-ip-address", "127.0.0.1")
        agent.set_property("ice-tcp", False)  # UDP only, as the hub gathers
        self.pipe.add(queue)
        self.pipe.add(webrtc)
        queue.link(webrtc)
        sink = webrtc.get_static_pad("sink_0")
        for e in (queue, webrtc):
            e.sync_state_with_parent()
        tee = self.payloader(pt)
        tee_pad = tee.request_pad_simple("src_%u")
        tee_pad.link(queue.get_static_pad("sink"))
        viewer = str(uuid.uuid4())
        with self.lock:
            self.viewers[viewer] = (queue, webrtc, tee, tee_pad)
        # webrtcbin answers a video section with what its input carries.
        deadline = time.monotonic() + CAPS_WAIT
        while sink.get_current_caps() is None and time.monotonic() < deadline:
            time.sleep(0.005)
        # Only the video section is answered; an audio one is rejected.
        t = webrtc.emit("get-transceiver", 0)
        t.set_property("direction", GstWebRTC.WebRTCRTPTransceiverDirection.SENDONLY)
        desc = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, msg)
        wait_promise(webrtc, "set-remote-description", desc)
        reply = wait_promise(webrtc, "create-answer", None)
        answer = reply.get_value("answer") if reply is not None and reply.has_field("answer") else None
        if answer is None:
            self.remove(viewer)
            return None, "webrtcbin made no answer"
        wait_promise(webrtc, "set-local-description", answer)
        deadline = time.monotonic() + GATHERING_WAIT
        while (webrtc.get_property("ice-gathering-state") != GstWebRTC.WebRTCICEGatheringState.COMPLETE
               and time.monotonic() < deadline):
            time.sleep(0.01)
        return viewer, webrtc.get_property("local-description").sdp.as_text()

    def remove(self, viewer):
        with self.lock:
            entry = self.viewers.pop(viewer, None)
        if entry is None:
            return False
        queue, webrtc, tee, tee_pad = entry
        tee_pad.unlink(queue.get_static_pad("sink"))
        tee.release_request_pad(tee_pad)
        for e in (webrtc, queue):
            e.set_state(Gst.State.NULL)
            self.pipe.remove(e)
        return True

    def stop(self):
        for viewer in list(self.viewers):
            self.remove(viewer)
        self.pipe.set_state(Gst.State.NULL)


def handler(server):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def reply(self, status, body="", headers=None):
            data = body.encode()
            self.send_response(status)
            for k, v in (headers or {}).items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            if self.path != "/whep":
                return self.reply(404)
            length = int(self.headers.get("Content-Length") or 0)
            if length <= 0 or length > 64 * 1024:
                return self.reply(400, "offer missing or too large\n")
            offer = self.rfile.read(length).decode(errors="replace")
            viewer, text = server.answer(offer)
            if viewer is None:
                return self.reply(400, text + "\n", {"Content-Type": "text/plain"})
            self.reply(201, text, {"Content-Type": "application/sdp", "Location": f"/whep/{viewer}"})

        def do_DELETE(self):
            if not self.path.startswith("/whep/"):
                return self.reply(404)
            self.reply(200 if server.remove(self.path[len("/whep/"):]) else 404)

    return Handler


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("url", help="the camera's RTSP address")
    p.add_argument("--listen", default="127.0.0.1:0", help="HOST:PORT of the WHEP endpoint (port 0 picks one)")
    args = p.parse_args()
    host, _, port = args.listen.rpartition(":")
    if host not in ("127.0.0.1", "localhost", "::1"):
        p.error("--listen must be a loopback address")
    Gst.init(None)
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    server = Server(args.url)
    if not server.playing.wait(30):
        sys.stderr.write("whep_ref: the camera sent nothing within 30 s\n")
        server.stop()
        return 1
    httpd = http.server.ThreadingHTTPServer((host, int(port)), handler(server))
    httpd.daemon_threads = True
    stop = threading.Event()
    for s in (signal.SIGTERM, signal.SIGINT):
        signal.signal(s, lambda *_: stop.set())
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    print(f"WHEP http://{host}:{httpd.server_address[1]}/whep", flush=True)
    stop.wait()
    httpd.shutdown()
    server.stop()
    loop.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
