#!/usr/bin/python3
"""The fake cloud: a loopback stand-in for the cloud service in tests.

Serves over HTTPS, with a certificate authority made at start, the core API
(with the command and signalling sockets), the platform API, an object store
for presigned transfers, an update server and an analytics sink, plus a
plain-HTTP control endpoint on 127.0.0.1 through which tests script answers
and read the journal of every request. When it serves it prints one line:

  READY core=https://127.0.0.1:9990 platform=... ca=/path/to/ca.pem

Ports default to the "local" environment's (core 9990, platform 9980); 0
picks a free port (tests always pass 0). SIGTERM or SIGINT stops it. See
README.md beside this file for the control calls.
"""
import sys

sys.dont_write_bytecode = True

import argparse  # noqa: E402
import asyncio  # noqa: E402
import os  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import tempfile  # noqa: E402

from cloud import (account, analytics, auth, control, core, hubsockets, httpserve, platform, scripts,  # noqa: E402
                   storage, tls, updates)


class Cloud:
    """Every part of the fake cloud; the parts reach each other through it."""

    def __init__(self, directory, ping_interval, verbose):
        self.journal = httpserve.Journal()
        self.scripts = scripts.Scripts()
        self.auth = auth.Auth()
        self.account = account.Account()
        self.storage = storage.Storage(os.path.join(directory, "objects"))
        self.updates = updates.Updates(os.path.join(directory, "artifacts"))
        self.analytics = analytics.Analytics()
        self.core = core.Core(self)
        self.platform = platform.Platform(self)
        self.sockets = hubsockets.HubSockets(self, ping_interval)
        self.control = control.Control(self)
        self.http = httpserve.HttpServer(self.journal, self.scripts, verbose)
        self.endpoints = {}


def parse_args():
    p = argparse.ArgumentParser(description="Loopback fake of the cloud service for tests.")
    p.add_argument("--core-port", type=int, default=9990)
    p.add_argument("--platform-port", type=int, default=9980)
    p.add_argument("--storage-port", type=int, default=9970)
    p.add_argument("--updates-port", type=int, default=9960)
    p.add_argument("--analytics-port", type=int, default=9950)
    p.add_argument("--control-port", type=int, default=9940)
    p.add_argument("--dir", help="folder for the CA files and stored objects (default: a temporary folder, "
                                 "removed at exit)")
    p.add_argument("--user", action="append", default=[], metavar="EMAIL:PASSWORD",
                   help="a user who may sign in (may be repeated)")
    p.add_argument("--ping-interval", type=float, default=15.0,
                   help="seconds between the protocol pings sent on the sockets (0: none)")
    p.add_argument("--verbose", action="store_true", help="one line per request on standard error")
    return p.parse_args()


async def main(args):
    owned = args.dir is None
    directory = tempfile.mkdtemp(prefix="fakecloud-") if owned else os.path.abspath(args.dir)
    os.makedirs(directory, exist_ok=True)
    cloud = Cloud(directory, args.ping_interval, args.verbose)
    for spec in args.user:
        email, sep, password = spec.partition(":")
        if not sep:
            sys.exit(f"--user takes EMAIL:PASSWORD, got {spec!r}")
        cloud.auth.add_user(email, password)

    ca_file, cert_file, key_file = tls.make_certificates(directory)
    ctx = tls.server_context(cert_file, key_file)

    services = {}
    for name in ("core", "platform", "storage", "updates", "analytics", "control"):
        services[name] = httpserve.Service(name, tls=name != "control")
    cloud.core.register(services["core"])
    cloud.sockets.register(services["core"])
    cloud.platform.register(services["platform"])
    cloud.storage.register(services["storage"])
    cloud.updates.register(services["updates"])
    cloud.analytics.register(services["analytics"])
    cloud.control.register(services["control"])

    ports = {}
    try:
        for name in ("core", "platform", "storage", "updates", "analytics", "control"):
            ports[name] = await cloud.http.listen(services[name], getattr(args, f"{name}_port"), ctx)
    except OSError as e:
        await cloud.http.close()
        print(f"fakecloud: cannot listen: {e}", file=sys.stderr)
        return 1

    def url(name, scheme="https"):
        return f"{scheme}://127.0.0.1:{ports[name]}"

    cloud.storage.base_url = url("storage")
    cloud.updates.base_url = url("updates")
    cloud.endpoints = {
        "core": url("core"),
        "platform": url("platform"),
        "signaling": url("core", "wss") + hubsockets.SOCKETS["signaling"],
        "commands": url("core", "wss") + hubsockets.SOCKETS["commands"],
        "storage": url("storage"),
        "updates": url("updates"),
        "analytics": url("analytics"),
        "control": url("control", "http"),
        "ca": ca_file,
        "dir": directory,
    }

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    # Clients that refuse the certificate end their handshake; that is their
    # test passing, not a fault of ours.
    loop.set_exception_handler(lambda lp, context: None if "exception" in context and isinstance(
        context["exception"], (ConnectionError, OSError)) else lp.default_exception_handler(context))

    print("READY " + " ".join(f"{k}={v}" for k, v in cloud.endpoints.items()), flush=True)
    await stop.wait()
    await cloud.http.close()
    if owned:
        shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(parse_args())))
