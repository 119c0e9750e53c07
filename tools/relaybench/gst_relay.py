#!/usr/bin/python3
"""A GStreamer RTSP server relaying one camera, for the relay benchmark.

rtspsrc pulls the camera over TCP and one shared media re-serves it under
/relay: the H.264 is depayloaded and payloaded again, never decoded. Prints
"READY rtsp://127.0.0.1:PORT/relay" once it serves; SIGTERM stops it.
"""
import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
gi.require_version("GstRtsp", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("camera", help="the camera's RTSP address")
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        f"( rtspsrc location={args.camera} protocols=tcp latency=0 ! rtph264depay ! "
        "rtph264pay name=pay0 pt=96 config-interval=-1 )"
    )
    factory.set_shared(True)
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
    server.get_mount_points().add_factory("/relay", factory)
    if server.attach(None) == 0:
        print("failed to attach the RTSP server", file=sys.stderr)
        return 1
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    print(f"READY rtsp://127.0.0.1:{server.get_bound_port()}/relay", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
