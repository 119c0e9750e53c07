"""The loopback control endpoint (plain HTTP, JSON in and out) through which
tests script the fake cloud and read what it saw. README.md lists the
calls."""
import json

from . import account, util


def ok(value=None):
    return util.json_reply({} if value is None else value)


def since(req):
    try:
        return int(req.param("since") or 0)
    except ValueError:
        raise util.HttpError(util.json_reply({"error": "since is a sequence number"}, 400))


class Control:
    def __init__(self, cloud):
        self.cloud = cloud

    def register(self, service):
        c = self.cloud
        routes = [
            ("GET", "/endpoints", lambda req: ok(c.endpoints)),
            ("GET", "/journal", self.journal),
            ("DELETE", "/journal", lambda req: ok(c.journal.entries.clear())),
            ("GET", "/rules", lambda req: ok({"rules": [r.describe() for r in c.scripts.rules]})),
            ("POST", "/rules", self.add_rules),
            ("DELETE", "/rules", lambda req: ok(c.scripts.remove())),
            ("DELETE", "/rules/{id}", lambda req: ok(c.scripts.remove(int(req.route["id"])))),
            ("POST", "/users", self.add_user),
            ("POST", "/tokens", lambda req: ok(c.auth.issue(self.body(req).get("email")))),
            ("POST", "/tokens/expire",
             lambda req: ok({"expired": c.auth.expire(bool(self.body(req, {}).get("refresh")))})),
            ("GET", "/account", lambda req: ok(c.account.snapshot())),
            ("POST", "/account/records", self.put_record),
            ("POST", "/account/delete", self.delete_record),
            ("POST", "/account/hubs", self.add_hub),
            ("POST", "/account/sync-script", lambda req: ok(c.account.add_sync_script(self.body(req)))),
            ("GET", "/config", lambda req: ok(c.core.config)),
            ("POST", "/config", self.set_config),
            ("GET", "/objects", lambda req: ok({"objects": list(c.storage.objects.values())})),
            ("GET", "/platform", lambda req: ok(c.platform.snapshot())),
            ("POST", "/platform/records", self.put_platform_record),
            ("POST", "/updates/releases", lambda req: ok(c.updates.release(self.body(req)))),
            ("GET", "/analytics", lambda req: ok({"events": c.analytics.events})),
            ("GET", "/sockets", lambda req: ok({"connections": [x.describe() for x in c.sockets.conns.values()]})),
            ("GET", "/sockets/messages", self.socket_messages),
            ("POST", "/sockets/invoke", self.invoke),
            ("POST", "/sockets/send", self.send_raw),
            ("POST", "/sockets/disconnect", self.disconnect),
            ("POST", "/sockets/peers", self.set_peer),
            ("POST", "/sockets/completions", self.add_completion),
        ]
        for method, path, handler in routes:
            service.add(method, path, path, self.guard(handler))
        service.fallback = lambda req: util.json_reply({"error": f"no control call {req.method} {req.path}"}, 404)

    @staticmethod
    def guard(handler):
        def run(req):
            try:
                return handler(req)
            except (ValueError, KeyError, TypeError) as e:
                return util.json_reply({"error": str(e)}, 400)
        return run

    @staticmethod
    def body(req, default=None):
        if not req.body:
            if default is not None:
                return default
            raise ValueError("a JSON body is required")
        value = json.loads(req.body)
        if not isinstance(value, dict):
            raise ValueError("the body is a JSON object")
        return value

    def journal(self, req):
        entries = self.cloud.journal.select(since(req), req.param("service"), req.param("path"), req.param("op"),
                                            req.param("method"), (req.param("invalid") or "") in ("1", "true"))
        return ok({"entries": entries, "last": self.cloud.journal.seq})

    def add_rules(self, req):
        body = self.body(req)
        specs = body["rules"] if "rules" in body else [body]
        return ok({"ids": [self.cloud.scripts.add(spec).id for spec in specs]})

    def add_user(self, req):
        body = self.body(req)
        user = self.cloud.auth.add_user(body.get("email"), body.get("password"), body.get("name"), body.get("id"),
                                        body.get("storageLimitMB", 1024))
        return ok({k: v for k, v in user.items() if k != "password"})

    def put_record(self, req):
        body = self.body(req)
        return ok({"id": self.cloud.account.put(body.get("kind"), body.get("record")),
                   "timestamp": self.cloud.account.stamp})

    def delete_record(self, req):
        body = self.body(req)
        account.check_kind(body.get("kind"))
        if not self.cloud.account.delete(body["kind"], body.get("id"), bool(body.get("tombstone"))):
            return util.json_reply({"error": "no such record"}, 404)
        return ok({"timestamp": self.cloud.account.stamp})

    def add_hub(self, req):
        body = self.body(req, {})
        cameras = int(body.get("cameras", 1))
        if cameras < 0:
            raise ValueError("cameras is a count")
        return ok(self.cloud.account.add_hub(body.get("name", "Other hub"), cameras, int(body.get("width", 1920)),
                                             int(body.get("height", 1080)), body.get("id")))

    def set_config(self, req):
        body = self.body(req)
        config = self.cloud.core.config
        if "iceServers" in body:
            if not isinstance(body["iceServers"], list):
                raise ValueError("iceServers is a list")
            config["webRTC"]["iceServers"] = body["iceServers"]
        if "turn" in body:
            turn = body["turn"]
            if turn is not None and (not isinstance(turn, dict) or not isinstance(turn.get("urls"), list)
                                     or not turn.get("secret")):
                raise ValueError("turn is {urls, secret, ttl?} or null")
            self.cloud.core.turn = turn
        if "systemPrompt" in body:
            config["aiAnalysis"]["systemPrompt"] = body["systemPrompt"]
        if "streamBase" in body:
            self.cloud.platform.stream_base = body["streamBase"].rstrip("/")
        return ok(config)

    def put_platform_record(self, req):
        body = self.body(req)
        return ok({"id": self.cloud.platform.put(body.get("kind"), body.get("record"))})

    def socket_messages(self, req):
        after = since(req)
        socket = req.param("socket")
        messages = [m for m in self.cloud.sockets.messages
                    if m["seq"] > after and (not socket or m["socket"] == socket)]
        return ok({"messages": messages, "last": self.cloud.sockets.msg_seq})

    def targets(self, body):
        conns = self.cloud.sockets.select(body.get("socket"), body.get("connection"), body.get("peerId"))
        if not conns:
            raise ValueError("no open connection of that socket has completed its handshake")
        return conns

    def invoke(self, req):
        body = self.body(req)
        if not body.get("target"):
            raise ValueError("an invocation needs a target")
        record = {"type": 1, "target": body["target"], "arguments": body.get("arguments", [])}
        if body.get("invocationId"):
            record["invocationId"] = body["invocationId"]
        conns = self.targets(body)
        for conn in conns:
            self.cloud.sockets.send(conn, record)
        return ok({"connections": [conn.id for conn in conns]})

    def send_raw(self, req):
        body = self.body(req)
        conns = self.targets(body)
        for conn in conns:
            self.cloud.sockets.send_raw(conn, body["raw"])
        return ok({"connections": [conn.id for conn in conns]})

    def disconnect(self, req):
        body = self.body(req)
        conns = self.targets(body)
        for conn in conns:
            self.cloud.sockets.disconnect(conn, body.get("mode", "close"), int(body.get("code", 1000)),
                                          body.get("reason", ""))
        return ok({"connections": [conn.id for conn in conns]})

    def set_peer(self, req):
        body = self.body(req)
        self.cloud.sockets.set_virtual_peer(body["peerId"], bool(body.get("online", True)), body.get("kind", "hub"))
        return ok()

    def add_completion(self, req):
        body = self.body(req)
        times = body.get("times", 1)
        self.cloud.sockets.completions.append({"target": body.get("target"), "error": body["error"],
                                               "left": None if times == 0 else int(times)})
        return ok()
