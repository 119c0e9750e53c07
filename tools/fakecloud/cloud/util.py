"""Small helpers shared by the services: JSON replies, error bodies, ids, times."""
import datetime
import json
import re
import secrets
import time
import uuid

UUID_RE = re.compile(r"^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$")


class Reply:
    """One HTTP answer. `reset` closes the connection abruptly instead."""

    def __init__(self, status=200, body=b"", headers=None, reset=False):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode()
        self.headers = list(headers or [])
        self.reset = reset
        # A streamed body without a length (chunked transfer coding).
        self.chunked = False
        # After a 101 answer: a coroutine (reader, writer) that takes the
        # connection over.
        self.upgrade = None
        # Milliseconds over which the body is sent piece by piece; 0 at once.
        self.trickle_ms = 0


def header_value(headers, name):
    """The first value of a header (name in any case), or None."""
    for k, v in headers:
        if k.lower() == name.lower():
            return v
    return None


class HttpError(Exception):
    """Raised by a handler to answer with `reply`."""

    def __init__(self, reply):
        super().__init__(reply.status)
        self.reply = reply


def json_reply(value, status=200, content_type="application/json; charset=utf-8", headers=None):
    return Reply(status, json.dumps(value), [("Content-Type", content_type)] + list(headers or []))


def error_dto(status, message, code=None, info=None):
    """The cloud's usual error body."""
    return json_reply({"additionalInfo": info, "errorCode": code if code is not None else status,
                       "errorMessage": message}, status)


# The section of RFC 9110 that each status's problem "type" names, as a
# typed server's problem bodies do.
PROBLEM_TYPES = {400: "15.5.1", 401: "15.5.2", 403: "15.5.4", 404: "15.5.5", 405: "15.5.6", 409: "15.5.10",
                 415: "15.5.16", 500: "15.6.1", 501: "15.6.2"}


def trace_id():
    """A W3C trace context id, the "traceId" member of every problem body."""
    return f"00-{secrets.token_hex(16)}-{secrets.token_hex(8)}-00"


def problem(status, title, detail=None, errors=None, headers=None):
    """A problem-details body with the members a real one carries: "type",
    "title", "status", "detail" when given, "errors" (validation problems by
    place) when given, and a "traceId" text."""
    section = PROBLEM_TYPES.get(status)
    body = {"type": f"https://tools.ietf.org/html/rfc9110#section-{section}" if section else "about:blank",
            "title": title, "status": status}
    if detail:
        body["detail"] = detail
    if errors:
        body["errors"] = errors
    body["traceId"] = trace_id()
    return json_reply(body, status, "application/problem+json", headers)


def not_implemented(method, path):
    return problem(501, "Not Implemented", f"the fake cloud does not implement {method} {path}")


def is_uuid(value):
    return isinstance(value, str) and bool(UUID_RE.match(value))


def new_id():
    return str(uuid.uuid4())


def now_ms():
    return int(time.time() * 1000)


def rfc3339(ms=None):
    t = datetime.datetime.fromtimestamp((now_ms() if ms is None else ms) / 1000, datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def parse_rfc3339_ms(text):
    """Unix milliseconds of an RFC 3339 time, or None."""
    try:
        t = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except (ValueError, AttributeError):
        return None
    if t.tzinfo is None:
        t = t.replace(tzinfo=datetime.timezone.utc)
    return int(t.timestamp() * 1000)


def body_json(req, required=True):
    """The request body as JSON; a 400 problem when it does not parse."""
    if not req.body:
        if required:
            raise HttpError(problem(400, "A non-empty request body is required."))
        return None
    try:
        return json.loads(req.body)
    except ValueError as e:
        raise HttpError(problem(400, "The request body is not valid JSON.", str(e)))
