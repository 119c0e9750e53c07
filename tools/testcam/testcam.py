#!/usr/bin/python3
"""RTSP test camera for integration tests and manual checks.

Serves a GStreamer test pattern over RTSP on 127.0.0.1, under one or more
paths (--path may be repeated; each path is a camera of its own, or one
stream of a camera that serves several: "--path /sub=640x360" gives a path a
size of its own, as a camera's sub-stream has, "--path /sub=640x360@800" also
a bit rate in kbit/s). When it is
ready it prints one line "READY rtsp://127.0.0.1:PORT/PATH" with the first
path on standard output (credentials are never printed). SIGUSR1 drops every connected client;
SIGTERM or SIGINT stops it. With --motion-cycle MOVING:STILL the scrolling
scene moves for MOVING seconds and stands still for STILL seconds, again and
again: motion episodes with an end, as a camera sees passers-by.

With --onvif HOST:PORT it is also an ONVIF camera (onvif_fake.py): its
streams listen on HOST under the ONVIF profiles' mounts, and before READY it
prints "ONVIF <device service address>" and "DISCOVERY HOST:UDPPORT".

Run with Debian's /usr/bin/python3 (it has the GStreamer bindings).
"""
import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
gi.require_version("GstRtsp", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

import onvif_fake  # noqa: E402


def build_launch(args, width, height, bitrate):
    pattern = "smpte" if args.still else args.pattern
    scroll = f" horizontal-speed={args.scroll}" if args.scroll else ""
    raw = (
        f"videotestsrc name=scene is-live=true pattern={pattern}{scroll} ! "
        f"video/x-raw,width={width},height={height},framerate={args.fps}/1 ! "
        "videoconvert ! "
    )
    if args.codec == "none":
        video = ""
    elif args.codec == "h264" and args.bframes > 0:
        # B-frames need the main profile and an encoder that may look ahead.
        video = raw + (
            f"x264enc speed-preset=ultrafast key-int-max={args.gop} bframes={args.bframes} b-adapt=false "
            f"bitrate={bitrate} ! video/x-h264,profile=main ! h264parse ! "
            "rtph264pay name=pay0 pt=96 config-interval=-1"
        )
    elif args.codec == "h264":
        # A still scene at a fixed quantiser: under a bit-rate target the
        # encoder keeps refining a still picture, and the steps read as motion.
        rate = "pass=quant quantizer=21" if args.still or args.motion_cycle else f"bitrate={bitrate}"
        if args.cbr:
            # Constant bit rate as many cameras send it: every frame padded
            # to its share with filler data, a one-second buffer.
            rate = f"bitrate={bitrate} vbv-buf-capacity=1000 option-string=nal-hrd=cbr:filler=1"
        # Under tune=zerolatency each encoder thread codes a slice of every
        # picture: --slices sets their number (else one per thread the
        # encoder picks for the machine).
        threads = f"threads={args.slices} " if args.slices else ""
        video = raw + (
            f"x264enc tune=zerolatency speed-preset=ultrafast key-int-max={args.gop} {threads}"
            f"{rate} ! video/x-h264,profile=baseline ! h264parse ! "
            "rtph264pay name=pay0 pt=96 config-interval=-1"
        )
    elif args.codec == "h265":
        video = raw + (
            f"x265enc tune=zerolatency speed-preset=ultrafast key-int-max={args.gop} "
            f"bitrate={bitrate} ! h265parse ! rtph265pay name=pay0 pt=96 config-interval=-1"
        )
    elif args.codec == "mjpeg":
        # Every picture a JPEG of its own (RTP payload type 26); 4:2:0, as
        # cameras send it.
        video = raw + "video/x-raw,format=I420 ! jpegenc quality=50 ! rtpjpegpay name=pay0"
    else:
        enc = "vp8enc" if args.codec == "vp8" else "vp9enc"
        video = raw + (
            f"{enc} deadline=1 cpu-used=8 keyframe-max-dist={args.gop} target-bitrate={bitrate * 1000} ! "
            f"rtp{args.codec}pay name=pay0 pt=96"
        )
    if video and args.stalled_track:
        # A second video track that sends one picture, then nothing, while
        # the first goes on.
        video += (
            f" videotestsrc is-live=true num-buffers=1 ! video/x-raw,width={width},height={height},"
            f"framerate={args.fps}/1 ! videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast ! "
            "video/x-h264,profile=baseline ! h264parse ! rtph264pay name=pay1 pt=96 config-interval=-1"
        )
    # The audio payloader comes after the video ones.
    pay = f"pay{video.count('name=pay')}"
    audio = ""
    if args.audio == "aac":
        audio = (
            " audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=48000,channels=1 ! "
            f"audioconvert ! avenc_aac ! aacparse ! rtpmp4gpay name={pay} pt=97"
        )
    elif args.audio == "opus":
        audio = (
            " audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=48000,channels=2 ! "
            f"audioconvert ! opusenc ! rtpopuspay name={pay} pt=97"
        )
    elif args.audio in ("pcmu", "pcma"):
        enc, payloader = ("mulawenc", "rtppcmupay") if args.audio == "pcmu" else ("alawenc", "rtppcmapay")
        audio = (
            " audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=8000,channels=1 ! "
            f"audioconvert ! {enc} ! {payloader} name={pay}"
        )
    return f"( {video}{audio} )"


class MotionCycle:
    """Starts and stops the scrolling of every scene being streamed: moving
    for `moving` seconds, then still for `still` seconds, over and over."""

    def __init__(self, speed, moving, still):
        self.speed, self.moving, self.still = speed, moving, still
        self.scenes = []
        self.on = True
        GLib.timeout_add(int(moving * 1000), self.toggle)

    def add(self, factory, media):
        scene = media.get_element().get_by_name("scene")
        if scene is None:
            return
        self.scenes.append(scene)
        scene.set_property("horizontal-speed", self.speed if self.on else 0)
        media.connect("unprepared", lambda m: self.scenes.remove(scene) if scene in self.scenes else None)

    def toggle(self):
        self.on = not self.on
        for scene in self.scenes:
            scene.set_property("horizontal-speed", self.speed if self.on else 0)
        GLib.timeout_add(int((self.moving if self.on else self.still) * 1000), self.toggle)
        return GLib.SOURCE_REMOVE


def keep_clock(factory, media):
    """A camera keeps one clock for all its viewers. The server would honour
    a new viewer's "Range: npt=0-" by seeking the shared pipeline back to the
    start, and every viewer already watching would see time run backwards:
    the stream says it cannot seek, as a live camera's does."""

    def not_seekable(pad, info):
        # Answered as it stands: a new seeking query says "not seekable".
        if info.get_query().type == Gst.QueryType.SEEKING:
            return Gst.PadProbeReturn.HANDLED
        return Gst.PadProbeReturn.OK

    bin_ = media.get_element()
    for name in ("pay0", "pay1", "pay2"):
        pay = bin_.get_by_name(name)
        if pay is not None:
            pay.get_static_pad("src").add_probe(Gst.PadProbeType.QUERY_UPSTREAM, not_seekable)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, default=0, help="listening port, 0 picks a free one")
    p.add_argument(
        "--path",
        action="append",
        help="stream path PATH[=WIDTHxHEIGHT[@KBITS]], may be repeated (default: /main)",
    )
    p.add_argument(
        "--codec", choices=["h264", "h265", "mjpeg", "vp8", "vp9", "none"], default="h264",
        help="video codec; none: audio only"
    )
    p.add_argument("--audio", choices=["none", "aac", "pcmu", "pcma", "opus"], default="none")
    p.add_argument("--width", type=int, default=320)
    p.add_argument("--height", type=int, default=240)
    p.add_argument("--fps", type=int, default=15)
    p.add_argument("--gop", type=int, default=15, help="key-frame interval in frames")
    p.add_argument("--bframes", type=int, default=0, help="B-frames between reference frames (H.264 only)")
    p.add_argument("--bitrate", type=int, default=512, help="video bit rate in kbit/s")
    p.add_argument("--still", action="store_true", help="a still pattern instead of a moving one")
    p.add_argument("--stalled-track", action="store_true",
                   help="a second video track (H.264) that sends one picture and then nothing")
    p.add_argument("--cbr", action="store_true",
                   help="H.264 at a constant bit rate with filler data (x264 nal-hrd=cbr), as many cameras send")
    p.add_argument("--slices", type=int, default=0,
                   help="H.264 slices per picture, without B-frames (default 0: one per encoder thread)")
    p.add_argument(
        "--pattern", default="ball", help="videotestsrc pattern of the moving scene (default ball; smpte, snow...)"
    )
    p.add_argument(
        "--scroll", type=int, default=0, help="scroll the pattern this many pixels per frame (a busier scene)"
    )
    p.add_argument(
        "--motion-cycle", metavar="MOVING:STILL",
        help="scroll the scene (--scroll, default 8) for MOVING seconds, then hold it for STILL seconds, repeated"
    )
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--auth", choices=["basic", "digest"], default="digest")
    onvif_fake.add_arguments(p)
    args = p.parse_args()
    specs = args.path or ["/main"]
    host = "127.0.0.1"
    if args.onvif:
        onvif_fake.finish_arguments(args)
        host = args.onvif.rpartition(":")[0]
        specs = onvif_fake.mounts()
    paths = []
    for spec in specs:
        path, _, size = spec.partition("=")
        width, height, bitrate = args.width, args.height, args.bitrate
        if size:
            try:
                size, _, kbits = size.partition("@")
                width, height = (int(v) for v in size.split("x"))
                bitrate = int(kbits) if kbits else bitrate
            except ValueError:
                p.error(f"--path {spec}: the size must read WIDTHxHEIGHT or WIDTHxHEIGHT@KBITS")
        paths.append((path, width, height, bitrate))

    cycle = None
    if args.motion_cycle:
        try:
            moving, still = (float(v) for v in args.motion_cycle.split(":"))
        except ValueError:
            p.error("--motion-cycle takes MOVING:STILL in seconds")
        if moving <= 0 or still <= 0:
            p.error("--motion-cycle takes two positive durations")
        args.scroll = args.scroll or 8
    Gst.init(None)
    if args.motion_cycle:
        cycle = MotionCycle(args.scroll, moving, still)
    server = GstRtspServer.RTSPServer()
    server.set_address(host)
    server.set_service(str(args.port))

    if args.user:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", args.user)
        if args.auth == "digest":
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
            auth.add_digest(args.user, args.password, token)
        else:
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
        server.set_auth(auth)
    for path, width, height, bitrate in paths:
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(build_launch(args, width, height, bitrate))
        factory.set_shared(True)
        factory.connect("media-configure", keep_clock)
        if cycle is not None:
            factory.connect("media-configure", cycle.add)
        if args.user:
            factory.add_role_from_structure(
                Gst.Structure.from_string(
                    f"{args.user}, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"
                )[0]
            )
        server.get_mount_points().add_factory(path, factory)
    if server.attach(None) == 0:
        print("failed to attach the RTSP server", file=sys.stderr)
        return 1

    loop = GLib.MainLoop()

    def drop_clients():
        server.client_filter(lambda srv, client: GstRtspServer.RTSPFilterResult.REMOVE)
        # Kept for the next SIGUSR1: a removed handler would leave the
        # signal's default, which ends the camera.
        return GLib.SOURCE_CONTINUE

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, drop_clients)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)

    if args.onvif:
        for line in onvif_fake.start(args, server.get_bound_port()):
            print(line, flush=True)
    print(f"READY rtsp://{host}:{server.get_bound_port()}{paths[0][0]}", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
