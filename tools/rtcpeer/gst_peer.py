#!/usr/bin/python3
"""GStreamer webrtcbin viewers of the hub, for tests, checks and benchmarks.

Each prints what happened as JSON objects, one a line, and exits 0 when the
viewing went as asked:

  whep PAGE_URL [--codec h264|h265] [--frames N] [--timeout S] [--stop]
      a receive-only viewer through WHEP that decodes frames
      ({"event":"answered",...}, {"event":"stats","framesDecoded":N,...})
  whep PAGE_URL --bad-offer malformed|vp8
      a bad offer; expects the hub to refuse it ({"event":"refused","status":400})
  whep PAGE_URL --no-ice [--timeout S]
      takes the answer but never starts ICE; waits (the hub gives up on it)
  signal WSS_URL --peer-id ID --target HUB --channel CH [--token T] [--ca-file F]
         [--ice-servers FILE] [--frames N] [--timeout S]
      a remote viewer through the signalling socket, candidates trickled both ways
  bench PAGE_URL --viewers N [--seconds S]
      N viewers that receive without decoding, for S seconds
  ttff PAGE_URL [--timeout S]
      one viewer that decodes, timed from the offer: the answer, the
      connection, the first video packet and the first decoded picture, in ms
      ({"event":"ttff","answer":A,"connected":C,"firstPacket":P,"firstDecoded":F})
  churn PAGE_URL --rounds R --viewers N [--seconds S]
      R rounds of N viewers that each decode for S seconds, then DELETE their
      session ({"event":"round","round":I,"sessions":TOTAL,"receiving":K}
      after each round)
  phone WSS_URL --peer-id ID [--token T] [--ca-file F] [--ice-servers FILE] [--seconds S]
      a phone used as a camera: registers as "mobileCamera", sends its status
      ("mobileCameraStatus"), answers the hub's offers with a live H.264 test
      pattern and Opus ({"event":"offer","dataChannel":true,...},
      {"event":"connected"}), until S seconds passed or SIGTERM

Run with Debian's /usr/bin/python3 (it has the GStreamer bindings). ICE
gathers on 127.0.0.1 only unless --any-address is given.
"""
import argparse
import asyncio
import ctypes
import json
import re
import ssl
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

VIDEO_CAPS = {
    "h264": "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96,"
    "packetization-mode=(string)1,profile-level-id=(string)42e01f,rtcp-fb-nack-pli=(boolean)true",
    "h265": "application/x-rtp,media=video,encoding-name=H265,clock-rate=90000,payload=98,"
    "rtcp-fb-nack-pli=(boolean)true",
    "vp8": "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=100",
}
AUDIO_CAPS = (
    "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111,encoding-params=(string)2;"
    "application/x-rtp,media=audio,encoding-name=PCMU,clock-rate=8000,payload=0;"
    "application/x-rtp,media=audio,encoding-name=PCMA,clock-rate=8000,payload=8"
)


def ice_agent(webrtc):
    """webrtcbin's ICE agent. PyGObject takes over the only reference of
    the floating object when it reads the property, and would free the agent
    webrtcbin still uses: an extra reference keeps it alive."""
    agent = webrtc.get_property("ice-agent")
    gobject = ctypes.CDLL("libgobject-2.0.so.0")
    gobject.g_object_ref.argtypes = [ctypes.c_void_p]
    gobject.g_object_ref.restype = ctypes.c_void_p
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    gobject.g_object_ref(get_pointer(agent.__gpointer__, None))
    return agent


def emit(**obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def wait_promise(promise):
    promise.wait()
    return promise.get_reply()


class Peer:
    """One webrtcbin: ICE on 127.0.0.1 (unless any_address) with the given
    STUN and TURN servers, its state and the candidates it gathers."""

    def __init__(self, pipe, webrtc, any_address=False, ice_servers=None):
        self.state = "new"
        self.candidates = []
        self.on_candidate = None
        self.pipe = pipe
        self.webrtc = webrtc
        if not any_address:
            ice_agent(self.webrtc).emit("add-local-ip-address", "127.0.0.1")
        for server in ice_servers or []:
            for url in server.get("urls", []):
                if url.startswith("turn"):
                    scheme, rest = url.split(":", 1)
                    user = urllib.request.quote(server.get("username", ""), safe="")
                    cred = urllib.request.quote(server.get("credential", ""), safe="")
                    self.webrtc.emit("add-turn-server", f"{scheme}://{user}:{cred}@{rest.lstrip('/')}")
                elif url.startswith("stun"):
                    self.webrtc.set_property("stun-server", "stun://" + url.split(":", 1)[1].lstrip("/"))
        self.webrtc.connect("on-ice-candidate", self._ice_candidate)
        self.webrtc.connect("notify::connection-state", self._state)

    def add_candidate(self, mline, candidate):
        self.webrtc.emit("add-ice-candidate", mline, candidate)

    def stop(self):
        self.pipe.set_state(Gst.State.NULL)

    def _emit_promise(self, signal, arg=None):
        promise = Gst.Promise.new()
        self.webrtc.emit(signal, arg, promise)
        return promise

    def _state(self, webrtc, _pspec):
        self.state = webrtc.get_property("connection-state").value_nick
        if self.state == "connected" and getattr(self, "connected_at", None) is None:
            self.connected_at = time.monotonic()

    def _ice_candidate(self, _webrtc, mline, candidate):
        self.candidates.append((mline, candidate))
        if self.on_candidate:
            self.on_candidate(mline, candidate)


class Viewer(Peer):
    """One receive-only webrtcbin; counts decoded frames (or packets)."""

    def __init__(self, codec="h264", decode=True, any_address=False, ice_servers=None, audio=True):
        self.decode = decode
        self.frames = 0
        self.connected_at = None
        self.first_packet_at = None
        self.first_frame_at = None
        self.audio_packets = 0
        self.video_codec = ""
        self.audio_codec = ""
        pipe = Gst.Pipeline()
        webrtc = Gst.ElementFactory.make("webrtcbin")
        webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        super().__init__(pipe, webrtc, any_address, ice_servers)
        self.pipe.add(self.webrtc)
        self.webrtc.connect("pad-added", self._pad_added)
        self.pipe.set_state(Gst.State.PLAYING)
        direction = GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY
        self.webrtc.emit("add-transceiver", direction, Gst.Caps.from_string(VIDEO_CAPS[codec]))
        if audio:
            self.webrtc.emit("add-transceiver", direction, Gst.Caps.from_string(AUDIO_CAPS))

    def offer(self):
        reply = wait_promise(self._emit_promise("create-offer", None))
        offer = reply.get_value("offer")
        self._emit_promise("set-local-description", offer).wait()
        return offer.sdp.as_text()

    def wait_gathering(self, seconds=2.0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.webrtc.get_property("ice-gathering-state") == GstWebRTC.WebRTCICEGatheringState.COMPLETE:
                return
            time.sleep(0.02)

    def local_sdp(self):
        return self.webrtc.get_property("local-description").sdp.as_text()

    def apply_answer(self, text):
        _, msg = GstSdp.SDPMessage.new_from_text(text)
        answer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, msg)
        self._emit_promise("set-remote-description", answer).wait()

    def _pad_added(self, _webrtc, pad):
        if pad.direction != Gst.PadDirection.SRC:
            return
        caps = pad.get_current_caps() or pad.query_caps(None)
        s = caps.get_structure(0)
        media, encoding = s.get_string("media"), s.get_string("encoding-name")
        if media == "video":
            # webrtcbin adds the pad when the track's first packet arrives.
            self.first_packet_at = time.monotonic()
            self.video_codec = "video/" + encoding
            chain = {
                "H264": "rtph264depay ! h264parse ! avdec_h264",
                "H265": "rtph265depay ! h265parse ! avdec_h265",
            }.get(encoding)
            if chain and self.decode:
                desc = f"queue ! {chain} ! fakesink name=sink signal-handoffs=true sync=false"
            else:
                desc = "queue ! fakesink name=sink signal-handoffs=true sync=false"
            counter = self._count_frame if chain and self.decode else self._count_video_packet
        else:
            self.audio_codec = "audio/" + encoding
            desc = "queue ! fakesink name=sink signal-handoffs=true sync=false"
            counter = self._count_audio
        bin_ = Gst.parse_bin_from_description(desc, True)
        bin_.get_by_name("sink").connect("handoff", counter)
        self.pipe.add(bin_)
        bin_.sync_state_with_parent()
        pad.link(bin_.get_static_pad("sink"))

    def _count_frame(self, *_):
        if self.first_frame_at is None:
            self.first_frame_at = time.monotonic()
        self.frames += 1

    def _count_video_packet(self, *_):
        self.frames += 1

    def _count_audio(self, *_):
        self.audio_packets += 1

    def stats(self):
        return dict(state=self.state, framesDecoded=self.frames, videoCodec=self.video_codec,
                    audioCodec=self.audio_codec, audioPackets=self.audio_packets)


def post(url, body, content_type="application/sdp"):
    req = urllib.request.Request(url, data=body.encode(), method="POST", headers={"Content-Type": content_type})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.headers.get("Location", ""), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, "", e.read().decode()


def delete(url):
    req = urllib.request.Request(url, method="DELETE")
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def whep_url(page):
    return page.rstrip("/") + "/whep"


def run_whep(args):
    base = args.url.rstrip("/")
    if base.endswith("/whep"):
        base = base[: -len("/whep")]
    if args.bad_offer == "malformed":
        status, _, text = post(base + "/whep", "v=0\r\nthis is not a session description\r\n")
        emit(event="refused" if status >= 400 else "answered", status=status, message=text.strip())
        return 0 if status >= 400 else 1
    viewer = Viewer(codec="vp8" if args.bad_offer == "vp8" else args.codec, any_address=args.any_address,
                    audio=args.bad_offer != "vp8")
    offer = viewer.offer()
    viewer.wait_gathering()
    offer = viewer.local_sdp()
    if args.no_ice:
        offer = "".join(l for l in offer.splitlines(True) if not l.startswith("a=candidate"))
    status, location, answer = post(base + "/whep", offer)
    if status != 201:
        emit(event="refused", status=status, message=answer.strip())
        viewer.stop()
        return 0 if args.bad_offer else 1
    emit(event="answered", status=status, candidates=answer.count("a=candidate"))
    if args.bad_offer:
        viewer.stop()
        return 1
    if args.no_ice:
        time.sleep(args.timeout)
        emit(event="stats", **viewer.stats())
        viewer.stop()
        return 0
    viewer.apply_answer(answer)
    deadline = time.monotonic() + args.timeout
    while viewer.frames < args.frames and time.monotonic() < deadline:
        time.sleep(0.1)
    emit(event="stats", **viewer.stats())
    if args.stop:
        # Location is a path on the server (absolute or relative to the offer's address).
        emit(event="stopped", status=delete(urllib.parse.urljoin(base + "/whep", location)))
    viewer.stop()
    return 0 if viewer.frames >= args.frames else 1


def open_viewer(base, **viewer_args):
    """One WHEP session with a new viewer: the viewer, answered and with its
    session's location, or None once a refusal is reported."""
    v = Viewer(**viewer_args)
    v.offer()
    v.wait_gathering()
    status, location, answer = post(base + "/whep", v.local_sdp())
    if status != 201:
        v.stop()
        emit(event="refused", status=status, message=answer.strip())
        return None
    v.apply_answer(answer)
    v.location = location
    return v


def wait_receiving(viewers, seconds=15):
    """Waits until every viewer got a frame, or for `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not all(v.frames > 0 for v in viewers):
        time.sleep(0.1)
    return sum(1 for v in viewers if v.frames > 0)


def close_viewers(base, viewers):
    # Location is a path on the server (absolute or relative to the offer's address).
    for v in viewers:
        delete(urllib.parse.urljoin(base + "/whep", v.location))
        v.stop()


def run_bench(args):
    base = args.url.rstrip("/")
    viewers = []
    for _ in range(args.viewers):
        v = open_viewer(base, codec=args.codec, decode=False, any_address=args.any_address)
        if v is None:
            return 1
        viewers.append(v)
    emit(event="ready", viewers=len(viewers), receiving=wait_receiving(viewers))
    time.sleep(args.seconds)
    emit(event="done", packets=[v.frames for v in viewers])
    close_viewers(base, viewers)
    return 0


def run_ttff(args):
    """One decoding viewer timed the same way whichever server answers it."""
    base = args.url.rstrip("/")
    t0 = time.monotonic()
    v = open_viewer(base, codec=args.codec)
    if v is None:
        return 1
    answered = time.monotonic()
    deadline = answered + args.timeout
    while v.first_frame_at is None and time.monotonic() < deadline:
        time.sleep(0.005)

    def ms(t):
        return None if t is None else round((t - t0) * 1000, 1)

    emit(event="ttff", answer=ms(answered), connected=ms(v.connected_at), firstPacket=ms(v.first_packet_at),
         firstDecoded=ms(v.first_frame_at))
    close_viewers(base, [v])
    return 0 if v.first_frame_at is not None else 1


def run_churn(args):
    base = args.url.rstrip("/")
    sessions = 0
    for i in range(args.rounds):
        viewers = []
        for _ in range(args.viewers):
            v = open_viewer(base, codec=args.codec, any_address=args.any_address)
            if v is not None:
                viewers.append(v)
        wait_receiving(viewers)
        time.sleep(args.seconds)
        receiving = sum(1 for v in viewers if v.frames > 0)
        close_viewers(base, viewers)
        sessions += len(viewers)
        emit(event="round", round=i + 1, sessions=sessions, receiving=receiving)
    return 0


def connect_signaling(args):
    """The signalling socket of args.url with the bearer token, the CA file
    trusted (an async context manager)."""
    import websockets

    ctx = None
    if args.url.startswith("wss://"):
        ctx = ssl.create_default_context(cafile=args.ca_file) if args.ca_file else ssl.create_default_context()
    headers = {"Authorization": "Bearer " + args.token} if args.token else {}
    return websockets.connect(args.url, ssl=ctx, extra_headers=headers)


async def register(ws, *arguments):
    """The handshake and "registerClient"; returns the invocation sender."""
    async def send(target, *args):
        await ws.send(json.dumps({"type": 1, "target": target, "arguments": list(args)}) + "\x1e")

    await ws.send(json.dumps({"protocol": "json", "version": 1}) + "\x1e")
    await send("registerClient", *arguments)
    return send


async def invocations(ws, timeout=0.2):
    """The (target, first argument) of the invocations in the next message;
    none when no message came within `timeout`."""
    try:
        msg = await asyncio.wait_for(ws.recv(), timeout=timeout)
    except asyncio.TimeoutError:
        return []
    out = []
    for piece in msg.split("\x1e"):
        piece = piece.strip()
        if piece:
            rec = json.loads(piece)
            if rec.get("type") == 1:
                out.append((rec.get("target"), (rec.get("arguments") or [None])[0]))
    return out


async def run_signal_async(args, viewer):
    loop = asyncio.get_running_loop()
    async with connect_signaling(args) as ws:
        send = await register(ws, args.peer_id)

        def on_candidate(mline, candidate):
            cand = {"candidate": candidate, "sdpMLineIndex": mline, "sdpMid": None}
            arg = {"targetPeerId": args.target, "channelId": args.channel, "iceCandidate": cand}
            asyncio.run_coroutine_threadsafe(send("exchangeIceCandidate", arg), loop)

        offer = await loop.run_in_executor(None, viewer.offer)
        # The offer first, then the candidates gathered meanwhile, then the
        # later ones as they come.
        await send("exchangeSdp", {"targetPeerId": args.target, "channelId": args.channel,
                                   "sdp": {"sdp": offer, "type": "offer"}})
        emit(event="offered")
        viewer.on_candidate = on_candidate
        for mline, c in list(viewer.candidates):
            on_candidate(mline, c)
        deadline = time.monotonic() + args.timeout
        received = 0
        while time.monotonic() < deadline and viewer.frames < args.frames:
            for target, arg in await invocations(ws):
                if target == "exchangeSdp" and arg["sdp"]["type"] == "answer":
                    await loop.run_in_executor(None, viewer.apply_answer, arg["sdp"]["sdp"])
                    emit(event="answered", candidates=arg["sdp"]["sdp"].count("a=candidate"))
                elif target == "exchangeIceCandidate":
                    c = arg["iceCandidate"]
                    viewer.add_candidate(c.get("sdpMLineIndex") or 0, c["candidate"])
                    received += 1
        emit(event="stats", remoteCandidates=received, localCandidates=len(viewer.candidates), **viewer.stats())
    return 0 if viewer.frames >= args.frames else 1


def run_signal(args):
    ice = json.load(open(args.ice_servers))["iceServers"] if args.ice_servers else None
    viewer = Viewer(codec=args.codec, any_address=args.any_address, ice_servers=ice)
    try:
        return asyncio.run(run_signal_async(args, viewer))
    finally:
        viewer.stop()


def offered_payload_type(sdp, kind, encoding):
    """The payload type the offer gives `encoding` in its `kind` section
    (H.264: packetization-mode=1, profile 42e01f preferred)."""
    section, best = None, None
    fmtp = {}
    for line in sdp.splitlines():
        if line.startswith("m="):
            section = line[2:].split(" ")[0]
        elif section == kind and line.startswith("a=fmtp:"):
            pt, _, params = line[7:].partition(" ")
            fmtp[pt] = params
    section = None
    for line in sdp.splitlines():
        if line.startswith("m="):
            section = line[2:].split(" ")[0]
        elif section == kind and line.startswith("a=rtpmap:"):
            pt, _, name = line[9:].partition(" ")
            if name.split("/")[0].lower() != encoding.lower():
                continue
            params = fmtp.get(pt, "")
            if encoding == "H264" and "packetization-mode=1" not in params:
                continue
            if best is None or "42e01f" in params:
                best = int(pt)
    return best


class Phone(Peer):
    """The sending side of one view by the hub: a live test pattern (H.264)
    and a tone (Opus) through webrtcbin, answering the hub's offer."""

    def __init__(self, offer, any_address=False, ice_servers=None):
        video_pt = offered_payload_type(offer, "video", "H264") or 96
        audio_pt = offered_payload_type(offer, "audio", "opus") or 111
        pipe = Gst.parse_launch(
            "webrtcbin name=webrtc bundle-policy=max-bundle "
            "videotestsrc is-live=true pattern=ball ! video/x-raw,width=640,height=360,framerate=25/1 ! "
            "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=50 bitrate=800 ! "
            "video/x-h264,profile=constrained-baseline ! "
            f"rtph264pay config-interval=-1 pt={video_pt} aggregate-mode=zero-latency ! "
            f"application/x-rtp,media=video,encoding-name=H264,payload={video_pt} ! webrtc. "
            "audiotestsrc is-live=true wave=sine ! audioconvert ! audioresample ! opusenc ! "
            f"rtpopuspay pt={audio_pt} ! application/x-rtp,media=audio,encoding-name=OPUS,payload={audio_pt} ! webrtc.")
        super().__init__(pipe, pipe.get_by_name("webrtc"), any_address, ice_servers)
        self.pipe.set_state(Gst.State.PLAYING)

    def answer(self, offer):
        _, msg = GstSdp.SDPMessage.new_from_text(offer)
        desc = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, msg)
        self._emit_promise("set-remote-description", desc).wait()
        reply = wait_promise(self._emit_promise("create-answer"))
        answer = reply.get_value("answer")
        self._emit_promise("set-local-description", answer).wait()
        return answer.sdp.as_text()

    def _state(self, webrtc, pspec):
        super()._state(webrtc, pspec)
        emit(event="state", state=self.state)


async def run_phone_async(args, ice):
    loop = asyncio.get_running_loop()
    phones = {}  # hub peer id -> Phone
    try:
        async with connect_signaling(args) as ws:
            send = await register(ws, args.peer_id, "mobileCamera")
            await send("mobileCameraStatus", {"batteryPercentage": 77, "isCharging": True, "viewsCount": 0})
            emit(event="registered")
            deadline = time.monotonic() + args.seconds if args.seconds > 0 else None
            while deadline is None or time.monotonic() < deadline:
                for target, arg in await invocations(ws):
                    if target == "exchangeSdp" and arg["sdp"]["type"] == "offer":
                        hub, channel, offer = arg["sourcePeerId"], arg.get("channelId") or "", arg["sdp"]["sdp"]
                        emit(event="offer", source=hub, channel=channel, dataChannel="m=application" in offer,
                             messaging="webrtc-datachannel" in offer)
                        if hub in phones:
                            phones.pop(hub).stop()
                        phone = Phone(offer, any_address=args.any_address, ice_servers=ice)
                        phones[hub] = phone

                        def on_candidate(mline, candidate, hub=hub, channel=channel):
                            cand = {"candidate": candidate, "sdpMLineIndex": mline, "sdpMid": None}
                            asyncio.run_coroutine_threadsafe(
                                send("exchangeIceCandidate",
                                     {"targetPeerId": hub, "channelId": channel, "iceCandidate": cand}), loop)

                        answer = await loop.run_in_executor(None, phone.answer, offer)
                        await send("exchangeSdp", {"targetPeerId": hub, "channelId": channel,
                                                   "sdp": {"sdp": answer, "type": "answer"}})
                        emit(event="answered", source=hub)
                        phone.on_candidate = on_candidate
                        for mline, c in list(phone.candidates):
                            on_candidate(mline, c)
                    elif target == "exchangeIceCandidate":
                        phone = phones.get(arg.get("sourcePeerId"))
                        if phone:
                            c = arg["iceCandidate"]
                            phone.add_candidate(c.get("sdpMLineIndex") or 0, c["candidate"])
    finally:
        for phone in phones.values():
            phone.stop()
    return 0


def run_phone(args):
    import signal as signals

    ice = json.load(open(args.ice_servers))["iceServers"] if args.ice_servers else None
    signals.signal(signals.SIGTERM, lambda *_: sys.exit(0))
    try:
        return asyncio.run(run_phone_async(args, ice))
    except SystemExit:
        emit(event="stopped")
        return 0


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="mode", required=True)
    w = sub.add_parser("whep")
    w.add_argument("url")
    w.add_argument("--codec", choices=["h264", "h265"], default="h264")
    w.add_argument("--frames", type=int, default=10)
    w.add_argument("--timeout", type=float, default=10)
    w.add_argument("--stop", action="store_true")
    w.add_argument("--bad-offer", choices=["malformed", "vp8"])
    w.add_argument("--no-ice", action="store_true")
    w.add_argument("--any-address", action="store_true")
    b = sub.add_parser("bench")
    b.add_argument("url")
    b.add_argument("--viewers", type=int, default=1)
    b.add_argument("--seconds", type=float, default=60)
    b.add_argument("--codec", choices=["h264", "h265"], default="h264")
    b.add_argument("--any-address", action="store_true")
    t = sub.add_parser("ttff")
    t.add_argument("url")
    t.add_argument("--timeout", type=float, default=15)
    t.add_argument("--codec", choices=["h264", "h265"], default="h264")
    c = sub.add_parser("churn")
    c.add_argument("url")
    c.add_argument("--rounds", type=int, default=10)
    c.add_argument("--viewers", type=int, default=10)
    c.add_argument("--seconds", type=float, default=4)
    c.add_argument("--codec", choices=["h264", "h265"], default="h264")
    c.add_argument("--any-address", action="store_true")
    s = sub.add_parser("signal")
    s.add_argument("url")
    s.add_argument("--peer-id", required=True)
    s.add_argument("--target", required=True)
    s.add_argument("--channel", required=True)
    s.add_argument("--token", default="")
    s.add_argument("--ca-file", default="")
    s.add_argument("--ice-servers", default="")
    s.add_argument("--codec", choices=["h264", "h265"], default="h264")
    s.add_argument("--frames", type=int, default=10)
    s.add_argument("--timeout", type=float, default=15)
    s.add_argument("--any-address", action="store_true")
    ph = sub.add_parser("phone")
    ph.add_argument("url")
    ph.add_argument("--peer-id", required=True)
    ph.add_argument("--token", default="")
    ph.add_argument("--ca-file", default="")
    ph.add_argument("--ice-servers", default="")
    ph.add_argument("--seconds", type=float, default=0)
    ph.add_argument("--any-address", action="store_true")
    args = p.parse_args()
    Gst.init(None)
    # webrtcbin's own thread runs the ICE agent; the promise and signal
    # callbacks need no main loop of ours, but a context keeps GLib sources
    # (timeouts inside libnice) running.
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    try:
        modes = {"whep": run_whep, "bench": run_bench, "ttff": run_ttff, "churn": run_churn, "signal": run_signal, "phone": run_phone}
        return modes[args.mode](args)
    finally:
        loop.quit()


if __name__ == "__main__":
    sys.exit(main())
