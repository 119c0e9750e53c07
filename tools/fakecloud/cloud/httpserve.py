"""A small HTTP/1.1 server on asyncio: one per service (core, platform,
storage, updates, analytics, control), with keep-alive, chunked request
bodies, "Expect: 100-continue", a journal entry per request, scripted
answers, abrupt resets, requests never answered, answers trickled out slowly
and hand-over to a WebSocket after a 101 answer. Large request bodies to the
object store are spooled to a file as they arrive rather than held in
memory."""
import asyncio
import hashlib
import http
import os
import re
import socket
import struct
import sys
import tempfile
import traceback
import urllib.parse

from . import util

JOURNAL_BODY_LIMIT = 1 << 20
MAX_BODY = 512 << 20
# Object-store bodies above this size go to a file while they arrive.
SPOOL_ABOVE = 8 << 20
MAX_SPOOLED_BODY = 2 << 30


class Request:
    def __init__(self, service, method, target, headers, body, conn_id):
        self.service = service
        self.method = method
        self.target = target
        self.path, _, self.query = target.partition("?")
        self.path = urllib.parse.unquote(self.path)
        self.params = urllib.parse.parse_qs(self.query, keep_blank_values=True)
        self.headers = headers
        self.body = body
        self.conn_id = conn_id
        self.route = {}
        self.op = None
        # A spooled body: `body` holds its first MiB, the whole lies in
        # `body_file` (which a handler may move away), with its size and
        # digests.
        self.body_file = None
        self.body_size = len(body)
        self.body_sha256 = None
        self.body_md5 = None

    def header(self, name):
        return util.header_value(self.headers, name)

    def param(self, name):
        values = self.params.get(name)
        return values[0] if values else None


class Service:
    """The routes of one listener. A pattern's "{name}" matches one path
    segment, "{name*}" the rest of the path; both land in `req.route`. With
    `operations` (the API documents) a route whose method and pattern the
    documents name is checked against that operation before its handler
    runs."""

    def __init__(self, name, tls=True, fallback=None, operations=None):
        self.name = name
        self.tls = tls
        self.routes = []
        self.operations = operations
        # A function of the request that raises `util.HttpError` for a
        # request that may not reach its operation (no valid token): run
        # before the request's body is judged, as a server authenticates
        # before it binds the body.
        self.authenticate = None
        self.fallback = fallback or (lambda req: util.not_implemented(req.method, req.path))

    def add(self, method, pattern, op, handler):
        regex = re.escape(pattern)
        regex = re.sub(r"\\{(\w+)\\\*\\}", r"(?P<\1>.+)", regex)
        regex = "^" + re.sub(r"\\{(\w+)\\}", r"(?P<\1>[^/]+)", regex) + "$"
        operation = self.operations.find(method, pattern) if self.operations else None
        self.routes.append((method, re.compile(regex), op, handler, operation))

    def match(self, method, path):
        """(operation name, handler, path parameters, documented operation)."""
        for m, regex, op, handler, operation in self.routes:
            found = regex.match(path)
            if found and m == method:
                return op, handler, found.groupdict(), operation
        return None, None, {}, None


class Journal:
    """Every request that reached a cloud service, in order of arrival."""

    def __init__(self, limit=0):
        self.entries = []
        self.seq = 0
        # The newest entries kept (0: all), for a cloud that runs for days.
        self.limit = limit

    def add(self, req):
        self.seq += 1
        body = req.body
        entry = {
            "seq": self.seq,
            "service": req.service,
            "op": req.op,
            "method": req.method,
            "path": req.path,
            "query": req.query,
            "headers": [[k, v] for k, v in req.headers],
            "bodySize": req.body_size,
            "bodySha256": req.body_sha256 or hashlib.sha256(body).hexdigest(),
            "body": body[:JOURNAL_BODY_LIMIT].decode("utf-8", "replace"),
            "bodyTruncated": req.body_size > JOURNAL_BODY_LIMIT,
            "status": None,
            "time": util.now_ms(),
            "answered": None,
            "connection": req.conn_id,
            # What the documents say is wrong with the request (["place:
            # problem", ...]); None for a request they accept or do not cover.
            "invalid": None,
        }
        self.entries.append(entry)
        return entry

    def trim(self):
        """Drops the oldest entries beyond the limit; requests the documents
        refused stay, for whoever checks them at the end."""
        if not self.limit or len(self.entries) <= self.limit:
            return
        for i, e in enumerate(self.entries):
            if not e["invalid"]:
                del self.entries[i]
                return

    def select(self, since=0, service=None, path=None, op=None, method=None, invalid=False):
        out = []
        for e in self.entries:
            if e["seq"] <= since:
                continue
            if invalid and not e["invalid"]:
                continue
            if service and e["service"] != service:
                continue
            if path and e["path"] != path:
                continue
            if op and e["op"] != op:
                continue
            if method and e["method"] != method.upper():
                continue
            out.append(e)
        return out


class HttpServer:
    def __init__(self, journal, scripts, verbose=False):
        self.journal = journal
        self.scripts = scripts
        self.verbose = verbose
        self.servers = []
        self.writers = set()
        self.tasks = set()
        self.conn_seq = 0
        # Called with each request once its answer is decided.
        self.on_answered = None

    async def listen(self, service, port, ssl_context):
        """Listens on 127.0.0.1 (and [::1] on the same port when it is free,
        so "localhost" works either way); returns the port."""

        async def on_connect(reader, writer):
            task = asyncio.current_task()
            self.tasks.add(task)
            try:
                await self.serve(service, reader, writer)
            finally:
                self.tasks.discard(task)

        ctx = ssl_context if service.tls else None
        srv = await asyncio.start_server(on_connect, "127.0.0.1", port, ssl=ctx,
                                         ssl_handshake_timeout=10 if ctx else None, reuse_address=True)
        self.servers.append(srv)
        bound = srv.sockets[0].getsockname()[1]
        try:
            v6 = await asyncio.start_server(on_connect, "::1", bound, ssl=ctx,
                                            ssl_handshake_timeout=10 if ctx else None, reuse_address=True)
            self.servers.append(v6)
        except OSError:
            pass
        return bound

    async def close(self):
        for srv in self.servers:
            srv.close()
        for w in list(self.writers):
            abort(w)
        for t in list(self.tasks):
            t.cancel()
        if self.tasks:
            await asyncio.wait(list(self.tasks), timeout=2)

    async def serve(self, service, reader, writer):
        self.conn_seq += 1
        conn_id = self.conn_seq
        self.writers.add(writer)
        try:
            while True:
                try:
                    req = await read_request(service.name, reader, writer, conn_id)
                except (ValueError, asyncio.LimitOverrunError) as e:
                    write_reply(writer, util.problem(400, "Malformed request", str(e)), False, False)
                    await writer.drain()
                    break
                if req is None:
                    break
                reply = await self.dispatch(service, req)
                if reply.reset:
                    abort(writer)
                    return
                keep = (req.header("Connection") or "").lower() != "close" and reply.upgrade is None
                if reply.trickle_ms and reply.body and req.method != "HEAD":
                    await write_trickled(writer, reply, keep)
                else:
                    write_reply(writer, reply, req.method == "HEAD", keep)
                await writer.drain()
                if reply.upgrade is not None:
                    self.writers.discard(writer)
                    await reply.upgrade(reader, writer)
                    return
                if not keep:
                    break
        except (ConnectionError, asyncio.IncompleteReadError, OSError):
            pass
        except asyncio.CancelledError:
            abort(writer)
            raise
        finally:
            self.writers.discard(writer)
            if not writer.is_closing():
                writer.close()

    async def dispatch(self, service, req):
        op, handler, params, operation = service.match(req.method, req.path)
        req.op, req.route = op, params
        entry = self.journal.add(req) if service.name != "control" else None
        invalid = operation.check(req) if operation is not None else None
        if invalid is not None:
            entry["invalid"] = invalid.messages()
            if self.verbose:
                print(f"fakecloud: {service.name} {req.method} {req.path} refused: {'; '.join(invalid.messages())}",
                      file=sys.stderr, flush=True)
        if entry is not None:
            self.journal.trim()
        rule = self.scripts.take(service.name, req) if entry is not None else None
        if rule is not None and rule.delay_ms:
            await asyncio.sleep(rule.delay_ms / 1000)
        if rule is not None and rule.hang:
            entry["status"] = "hang"
            await hang_until_closed(req)
        if rule is not None and rule.reset:
            reply = util.Reply(reset=True)
        elif rule is not None and rule.answers():
            reply = rule.reply(req)
        elif invalid is not None:
            reply = self.refuse(service, req, invalid)
        else:
            try:
                reply = handler(req) if handler else service.fallback(req)
                if asyncio.iscoroutine(reply):
                    reply = await reply
            except util.HttpError as e:
                reply = e.reply
            except Exception:
                traceback.print_exc()
                reply = util.problem(500, "Internal error in the fake cloud")
        # A handler that keeps a spooled body has moved its file away.
        if req.body_file and os.path.exists(req.body_file):
            os.unlink(req.body_file)
        if rule is not None and rule.trickle_ms:
            reply.trickle_ms = rule.trickle_ms
        if entry is not None:
            entry["status"] = "reset" if reply.reset else reply.status
            entry["answered"] = util.now_ms()
        if self.verbose:
            print(f"fakecloud: {service.name} {req.method} {req.path} -> "
                  f"{'reset' if reply.reset else reply.status}", file=sys.stderr, flush=True)
        if self.on_answered is not None:
            self.on_answered(req)
        return reply


    @staticmethod
    def refuse(service, req, invalid):
        try:
            if service.authenticate is not None:
                service.authenticate(req)
        except util.HttpError as e:
            return e.reply
        title = "Unsupported Media Type" if invalid.status == 415 else "One or more validation errors occurred."
        return util.problem(invalid.status, title, errors=invalid.errors)


async def hang_until_closed(req):
    """Never answers: waits until the server stops (which cancels this
    task). The client's own time-outs are what end the exchange."""
    await asyncio.Event().wait()


def abort(writer):
    """Closes a connection with a TCP reset."""
    sock = writer.get_extra_info("socket")
    try:
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    writer.transport.abort()


async def read_request(service, reader, writer, conn_id):
    line = await reader.readline()
    if not line:
        return None
    parts = line.decode("latin-1").rstrip("\r\n").split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
        raise ValueError("bad request line")
    method, target, _ = parts
    headers = []
    while True:
        h = await reader.readline()
        if not h:
            raise asyncio.IncompleteReadError(b"", None)
        h = h.decode("latin-1").rstrip("\r\n")
        if not h:
            break
        name, sep, value = h.partition(":")
        if not sep:
            raise ValueError("bad header line")
        headers.append((name.strip(), value.strip()))
    req = Request(service, method.upper(), target, headers, b"", conn_id)
    if (req.header("Expect") or "").lower() == "100-continue":
        writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        await writer.drain()
    if "chunked" in (req.header("Transfer-Encoding") or "").lower():
        chunks = []
        size = 0
        while True:
            n = int((await reader.readline()).split(b";")[0].strip() or b"0", 16)
            if n == 0:
                while (await reader.readline()).strip():
                    pass
                break
            size += n
            if size > MAX_BODY:
                raise ValueError("body too large")
            chunks.append(await reader.readexactly(n))
            await reader.readline()
        req.body = b"".join(chunks)
        req.body_size = len(req.body)
    else:
        n = int(req.header("Content-Length") or 0)
        if service == "storage" and SPOOL_ABOVE < n <= MAX_SPOOLED_BODY:
            await spool_body(req, reader, n)
            return req
        if n < 0 or n > MAX_BODY:
            raise ValueError("bad content length")
        req.body = await reader.readexactly(n) if n else b""
        req.body_size = len(req.body)
    return req


async def spool_body(req, reader, n):
    """Reads an `n`-byte body into a temporary file, a MiB at a time, with its
    digests; `req.body` keeps the first MiB for the journal."""
    fd, path = tempfile.mkstemp(prefix="fakecloud-body-")
    sha256, md5 = hashlib.sha256(), hashlib.md5()
    head = bytearray()
    try:
        with os.fdopen(fd, "wb") as f:
            left = n
            while left:
                piece = await reader.readexactly(min(left, 1 << 20))
                left -= len(piece)
                sha256.update(piece)
                md5.update(piece)
                if len(head) < JOURNAL_BODY_LIMIT:
                    head += piece[:JOURNAL_BODY_LIMIT - len(head)]
                f.write(piece)
    except BaseException:
        os.unlink(path)
        raise
    req.body = bytes(head)
    req.body_file = path
    req.body_size = n
    req.body_sha256 = sha256.hexdigest()
    req.body_md5 = md5.hexdigest()


async def write_trickled(writer, reply, keep_alive):
    """The answer's head at once, then its body in pieces spread evenly over
    `reply.trickle_ms`."""
    write_reply(writer, reply, True, keep_alive)
    await writer.drain()
    body = reply.body
    pieces = min(len(body), max(1, reply.trickle_ms // 100))
    step = reply.trickle_ms / 1000 / pieces
    size = -(-len(body) // pieces)
    for i in range(0, len(body), size):
        await asyncio.sleep(step)
        writer.write(body[i:i + size])
        await writer.drain()


def write_reply(writer, reply, head_only, keep_alive):
    try:
        reason = http.HTTPStatus(reply.status).phrase
    except ValueError:
        reason = "Status"
    lines = [f"HTTP/1.1 {reply.status} {reason}", "Server: fakecloud"]
    names = {k.lower() for k, _ in reply.headers}
    lines += [f"{k}: {v}" for k, v in reply.headers]
    body = reply.body
    if reply.status == 101:
        body = b""
    elif reply.chunked:
        lines.append("Transfer-Encoding: chunked")
        body = (f"{len(body):x}\r\n".encode() + body + b"\r\n" if body else b"") + b"0\r\n\r\n"
    elif "content-length" not in names and reply.status not in (204, 304):
        lines.append(f"Content-Length: {len(reply.body)}")
    if not keep_alive and reply.status != 101:
        lines.append("Connection: close")
    writer.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
    if body and not head_only:
        writer.write(body)
