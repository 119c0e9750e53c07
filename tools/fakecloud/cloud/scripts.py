"""Scripted answers: a test says how the next requests of an operation are
answered (status, body, headers, delay, a body trickled out slowly,
connection reset, no answer at all, object-store error), in place of or
before the normal behaviour."""
import fnmatch
import json
from xml.sax.saxutils import escape

from . import util

RULE_KEYS = {"service", "op", "method", "path", "times", "status", "body", "contentType", "headers",
             "delayMs", "trickleMs", "reset", "hang", "storageError"}


class Rule:
    def __init__(self, spec, rule_id):
        unknown = set(spec) - RULE_KEYS
        if unknown:
            raise ValueError(f"unknown rule keys: {sorted(unknown)}")
        if not spec.get("op") and not spec.get("path"):
            raise ValueError("a rule names an operation (op) or a path")
        self.id = rule_id
        self.spec = spec
        self.service = spec.get("service")
        self.op = spec.get("op")
        self.method = (spec.get("method") or "").upper() or None
        self.path = spec.get("path")
        times = spec.get("times", 1)
        # 0 answers every matching request until the rule is removed.
        self.left = None if times == 0 else int(times)
        self.delay_ms = int(spec.get("delayMs", 0))
        # The answer's body goes out a piece at a time over this long: the
        # client sees bytes arrive, the answer ends only at the end.
        self.trickle_ms = int(spec.get("trickleMs", 0))
        self.reset = bool(spec.get("reset", False))
        # The request is read and then never answered; the connection stays
        # open until the client gives up or the cloud stops.
        self.hang = bool(spec.get("hang", False))
        self.used = 0

    def matches(self, service, req):
        if self.service and self.service != service:
            return False
        if self.op and self.op != req.op:
            return False
        if self.method and self.method != req.method:
            return False
        if self.path and not fnmatch.fnmatchcase(req.path, self.path):
            return False
        return True

    def answers(self):
        """Whether the rule gives the answer itself (else it only delays)."""
        return any(k in self.spec for k in ("status", "body", "storageError", "headers"))

    def reply(self, req):
        spec = self.spec
        headers = list((spec.get("headers") or {}).items())
        if "storageError" in spec:
            return storage_error(spec.get("status", 403), spec["storageError"], req, headers)
        body = spec.get("body", "")
        content_type = spec.get("contentType")
        if not isinstance(body, str):
            body = json.dumps(body)
            content_type = content_type or "application/json; charset=utf-8"
        if content_type:
            headers.append(("Content-Type", content_type))
        return util.Reply(int(spec.get("status", 200)), body, headers)

    def describe(self):
        return dict(self.spec, id=self.id, left=self.left, used=self.used)


def storage_error(status, code, req, headers=()):
    """An object store's XML error. Like real stores it echoes the request's
    signature, which callers must keep out of their logs."""
    messages = {
        "AccessDenied": "Access Denied",
        "SignatureDoesNotMatch": "The request signature we calculated does not match the signature you provided.",
        "NoSuchKey": "The specified key does not exist.",
        "NoSuchBucket": "The specified bucket does not exist.",
        "ExpiredToken": "The provided token has expired.",
        "InternalError": "We encountered an internal error. Please try again.",
        "SlowDown": "Please reduce your request rate.",
    }
    signature = req.param("X-Amz-Signature") or ""
    credential = req.param("X-Amz-Credential") or ""
    xml = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>"
           f"<Code>{escape(code)}</Code><Message>{escape(messages.get(code, code))}</Message>"
           f"<Key>{escape(req.path.lstrip('/'))}</Key>"
           f"<AWSAccessKeyId>{escape(credential.split('/')[0])}</AWSAccessKeyId>"
           f"<SignatureProvided>{escape(signature)}</SignatureProvided>"
           f"<RequestId>{util.new_id()}</RequestId></Error>")
    return util.Reply(status, xml, [("Content-Type", "application/xml")] + list(headers))


class Scripts:
    def __init__(self):
        self.rules = []
        self.seq = 0

    def add(self, spec):
        self.seq += 1
        rule = Rule(spec, self.seq)
        self.rules.append(rule)
        return rule

    def remove(self, rule_id=None):
        self.rules = [r for r in self.rules if rule_id is not None and r.id != rule_id]

    def take(self, service, req):
        """The first rule that matches, with one of its uses spent."""
        for rule in self.rules:
            if rule.matches(service, req):
                rule.used += 1
                if rule.left is not None:
                    rule.left -= 1
                    if rule.left <= 0:
                        self.rules.remove(rule)
                return rule
        return None
