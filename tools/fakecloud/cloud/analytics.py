"""The product-analytics sink: takes event batches and profile updates the
way the analytics service does (a JSON array, or a form field "data" holding
JSON or its base64 form) and keeps every event for the tests to read."""
import base64
import json
import urllib.parse

from . import util


class Analytics:
    def __init__(self):
        self.events = []  # {"endpoint", "record"}

    def register(self, service):
        for path, op in (("/track", "Track"), ("/import", "Import"), ("/engage", "Engage")):
            service.add("POST", path, op, self.take)
        service.fallback = lambda req: util.Reply(404, "0", [("Content-Type", "text/plain")])

    def take(self, req):
        records = decode(req)
        if records is None:
            return self.answer(req, 400, "data, if present, must be a JSON array or object")
        for record in records:
            self.events.append({"endpoint": req.path, "record": record, "time": util.now_ms()})
        return self.answer(req, 200, None)

    @staticmethod
    def answer(req, status, error):
        if req.param("verbose") == "1" or req.path == "/import":
            return util.json_reply({"error": error, "status": 1 if error is None else 0}, status)
        return util.Reply(status, "1" if error is None else "0", [("Content-Type", "text/plain")])


def decode(req):
    text = req.body.decode("utf-8", "replace").strip()
    if "x-www-form-urlencoded" in (req.header("Content-Type") or ""):
        text = (urllib.parse.parse_qs(text).get("data") or [""])[0]
    if not text.startswith(("[", "{")):
        try:
            text = base64.b64decode(text).decode()
        except ValueError:
            return None
    try:
        value = json.loads(text)
    except ValueError:
        return None
    if isinstance(value, dict):
        return [value]
    return value if isinstance(value, list) else None
