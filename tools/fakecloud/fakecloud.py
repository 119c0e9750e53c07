#!/usr/bin/python3
"""The fake cloud: a loopback stand-in for the cloud service in tests.

Serves over HTTPS, with a certificate authority made at start, the core API
(with the command and signalling sockets), the platform API, an object store
for presigned transfers, an update server and an analytics sink, plus a
plain-HTTP control endpoint on 127.0.0.1 through which tests script answers
and read the journal of every request. When it serves it prints one line:

  READY core=https://127.0.0.1:9990 platform=... ca=/path/to/ca.pem

Ports default to the "local" environment's (core 9990, platform 9980); 0
picks a free port (tests always pass 0). Every request to the core and
platform APIs is checked against api/core.yaml and api/platform.yaml first.
With --state the account, its records, results and stored objects are kept
in a file and are there again at the next start. SIGTERM or SIGINT stops it.
See README.md beside this file for the control calls.
"""
import sys

sys.dont_write_bytecode = True

import argparse  # noqa: E402
import asyncio  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import tempfile  # noqa: E402

from cloud import (account, analytics, auth, control, core, hubsockets, httpserve, platform, schema,  # noqa: E402
                   scripts, storage, tls, updates)

# The parts whose state a kept cloud keeps, by their key in the state file.
KEPT = ("auth", "account", "core", "platform", "storage")


class Cloud:
    """Every part of the fake cloud; the parts reach each other through it."""

    def __init__(self, directory, ping_interval, verbose, journal_limit=0):
        self.journal = httpserve.Journal(journal_limit)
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
        self.http.on_answered = self.on_answered
        self.endpoints = {}
        self.state_file = None

    def on_answered(self, req):
        if req.method not in ("GET", "HEAD"):
            self.changed()

    def changed(self):
        """Writes the kept state (when there is a state file): to a private
        file beside it, then in its place, so a stop never leaves half of
        it."""
        if not self.state_file:
            return
        state = {"version": 1}
        for name in KEPT:
            state[name] = getattr(self, name).state()
        temporary = self.state_file + ".new"
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(state, f)
        os.replace(temporary, self.state_file)

    def load(self, path):
        self.state_file = path
        try:
            with open(path, encoding="utf-8") as f:
                state = json.load(f)
        except FileNotFoundError:
            return
        for name in KEPT:
            getattr(self, name).load(state.get(name, {}))


def follow_user_file(path):
    """A password changed through the core API is written back to the user
    file that named the user, so that the next start (which reads the file
    again) keeps it and whoever printed the file's account prints it."""
    def changed(email, password):
        if "\n" in password or "\r" in password:
            print(f"fakecloud: a password of several lines is not written to {path}", file=sys.stderr)
            return
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        out = []
        for line in lines:
            name, sep, _ = line.strip().partition(":")
            out.append(f"{name}:{password}" if sep and name.lower() == email.lower() else line)
        temporary = path + ".new"
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in out))
        os.replace(temporary, path)
    return changed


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
    p.add_argument("--user-file", metavar="FILE",
                   help="users who may sign in, one EMAIL:PASSWORD a line (keeps passwords off the command line); "
                        "a password changed through the core API is written back to it")
    p.add_argument("--state", metavar="FILE",
                   help="keep the users, tokens, account records, results and stored objects in this file "
                        "(written 0600 after every change, read at start)")
    p.add_argument("--storage-http", action="store_true",
                   help="the object store speaks plain HTTP (on loopback), for a browser that does not trust the "
                        "cloud's certificate authority to play and download clips")
    p.add_argument("--analysis-delay", type=float, default=3.0,
                   help="seconds from an event clip's upload to its finished analysis")
    p.add_argument("--ping-interval", type=float, default=15.0,
                   help="seconds between the protocol pings sent on the sockets (0: none)")
    p.add_argument("--journal-limit", type=int, default=0, metavar="N",
                   help="keep only the newest N journal entries (default: all)")
    p.add_argument("--verbose", action="store_true", help="one line per request on standard error")
    return p.parse_args()


async def main(args):
    owned = args.dir is None
    directory = tempfile.mkdtemp(prefix="fakecloud-") if owned else os.path.abspath(args.dir)
    os.makedirs(directory, exist_ok=True)
    cloud = Cloud(directory, args.ping_interval, args.verbose, args.journal_limit)
    cloud.platform.analysis_delay = args.analysis_delay
    if args.state:
        try:
            cloud.load(os.path.abspath(args.state))
        except (OSError, ValueError, KeyError, TypeError) as e:
            sys.exit(f"fakecloud: cannot read the state file {args.state}: {e}")
    users = list(args.user)
    if args.user_file:
        with open(args.user_file, encoding="utf-8") as f:
            users += [line.strip() for line in f if line.strip()]
        cloud.auth.on_password_changed = follow_user_file(os.path.abspath(args.user_file))
    for entry in users:
        email, sep, password = entry.partition(":")
        if not sep:
            sys.exit(f"a user is EMAIL:PASSWORD, got {entry!r}")
        cloud.auth.add_user(email, password)
    cloud.changed()

    ca_file, cert_file, key_file = tls.make_certificates(directory)
    ctx = tls.server_context(cert_file, key_file)

    operations = schema.Operations()
    services = {}
    for name in ("core", "platform", "storage", "updates", "analytics", "control"):
        plain = name == "control" or (name == "storage" and args.storage_http)
        services[name] = httpserve.Service(name, tls=not plain,
                                           operations=operations if name in ("core", "platform") else None)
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

    cloud.storage.base_url = url("storage", "http" if args.storage_http else "https")
    cloud.updates.base_url = url("updates")
    cloud.endpoints = {
        "core": url("core"),
        "platform": url("platform"),
        "signaling": url("core", "wss") + hubsockets.SOCKETS["signaling"],
        "commands": url("core", "wss") + hubsockets.SOCKETS["commands"],
        "storage": cloud.storage.base_url,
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

    cloud.platform.pending_clips()
    print("READY " + " ".join(f"{k}={v}" for k, v in cloud.endpoints.items()), flush=True)
    await stop.wait()
    await cloud.http.close()
    if owned:
        shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(parse_args())))
