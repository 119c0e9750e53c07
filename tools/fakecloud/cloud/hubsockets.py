"""The cloud's two WebSockets on the core port, speaking the JSON hub
protocol (JSON records each ended by 0x1E, a handshake, numbered message
types: 1 invocation, 3 completion, 6 ping, 7 close):

- "/api/hub/commands": the command socket. Tests push invocations ("Sync",
  "Logout", "DeleteAccount"); the hub's invocations ("motionDetected") are
  kept and answered with a completion when they carry an invocation id.
- "/api/hub/connect": the signalling socket. A peer registers with
  "registerClient", receives "webRTCConfig" and the presence of the other
  peers; "exchangeSdp" and "exchangeIceCandidate" are routed to the target
  peer by its id.

Both take the bearer token of a signed-in user at the upgrade. Every frame
in either direction is journaled."""
import asyncio
import json

from websockets.connection import CLOSED, OPEN
from websockets.frames import Opcode
from websockets.server import ServerConnection
from websockets.utils import accept_key

from . import httpserve, util

RS = "\x1e"
SOCKETS = {"commands": "/api/hub/commands", "signaling": "/api/hub/connect"}


class WsConn:
    def __init__(self, conn_id, kind, req, user, writer):
        self.id = conn_id
        self.kind = kind
        self.headers = req.headers
        self.user = user
        self.writer = writer
        self.proto = ServerConnection(state=OPEN, max_size=None)
        self.peer_id = None
        self.peer_kind = "hub"   # "mobileCamera" for a phone (second registerClient argument)
        self.handshaken = False
        self.parts = None
        self.opcode = None
        self.opened = util.now_ms()

    def flush(self):
        for data in self.proto.data_to_send():
            if data:
                self.writer.write(data)

    def describe(self):
        return {"id": self.id, "socket": self.kind, "peerId": self.peer_id, "handshaken": self.handshaken,
                "userEmail": self.user["email"], "headers": [[k, v] for k, v in self.headers],
                "opened": self.opened}


class HubSockets:
    def __init__(self, cloud, ping_interval):
        self.cloud = cloud
        self.ping_interval = ping_interval
        self.conns = {}
        self.seq = 0
        self.messages = []
        self.msg_seq = 0
        self.virtual_peers = {}     # lower-cased peer id -> "hub" or "mobileCamera"
        self.completions = []       # scripted completion errors

    def register(self, service):
        service.add("GET", SOCKETS["commands"], "CommandsSocket", lambda req: self.upgrade(req, "commands"))
        service.add("GET", SOCKETS["signaling"], "SignalingSocket", lambda req: self.upgrade(req, "signaling"))

    def upgrade(self, req, kind):
        key = req.header("Sec-WebSocket-Key")
        if (req.header("Upgrade") or "").lower() != "websocket" or not key:
            return util.problem(400, "A WebSocket upgrade is required")
        user = self.cloud.auth.check(req)
        reply = util.Reply(101, b"", [("Upgrade", "websocket"), ("Connection", "Upgrade"),
                                      ("Sec-WebSocket-Accept", accept_key(key))])
        reply.upgrade = lambda reader, writer: self.run(kind, req, user, reader, writer)
        return reply

    # Journal.

    def log(self, conn, direction, kind, text=None, records=None, error=None):
        self.msg_seq += 1
        self.messages.append({"seq": self.msg_seq, "socket": conn.kind, "connection": conn.id,
                              "peerId": conn.peer_id, "direction": direction, "kind": kind, "text": text,
                              "records": records, "error": error, "time": util.now_ms()})

    # Connection life.

    async def run(self, kind, req, user, reader, writer):
        self.seq += 1
        conn = WsConn(self.seq, kind, req, user, writer)
        self.conns[conn.id] = conn
        self.log(conn, "event", "open")
        pinger = asyncio.create_task(self.ping_loop(conn)) if self.ping_interval > 0 else None
        try:
            while conn.proto.state is not CLOSED:
                data = await reader.read(65536)
                if not data:
                    conn.proto.receive_eof()
                    conn.flush()
                    break
                conn.proto.receive_data(data)
                for frame in conn.proto.events_received():
                    self.on_frame(conn, frame)
                conn.flush()
                await writer.drain()
                if conn.proto.state is not OPEN:
                    break
        except (ConnectionError, OSError, asyncio.IncompleteReadError):
            pass
        finally:
            if pinger:
                pinger.cancel()
            self.conns.pop(conn.id, None)
            if not writer.is_closing():
                writer.close()
            self.log(conn, "event", "closed")
            if conn.kind == "signaling" and conn.peer_id:
                self.presence(conn.peer_id, conn.peer_kind, False, exclude=conn)

    async def ping_loop(self, conn):
        while True:
            await asyncio.sleep(self.ping_interval)
            if conn.handshaken and conn.proto.state is OPEN:
                self.send(conn, {"type": 6})

    def on_frame(self, conn, frame):
        if frame.opcode in (Opcode.TEXT, Opcode.BINARY):
            conn.opcode, conn.parts = frame.opcode, [frame.data]
        elif frame.opcode is Opcode.CONT and conn.parts is not None:
            conn.parts.append(frame.data)
        elif frame.opcode is Opcode.PING:
            self.log(conn, "in", "ping")
            return
        elif frame.opcode is Opcode.PONG:
            self.log(conn, "in", "pong")
            return
        elif frame.opcode is Opcode.CLOSE:
            self.log(conn, "in", "close", text=frame.data[2:].decode("utf-8", "replace"))
            return
        if frame.fin and conn.parts is not None:
            data, conn.parts = b"".join(conn.parts), None
            self.on_message(conn, data.decode("utf-8", "replace"),
                            "text" if conn.opcode is Opcode.TEXT else "binary")

    def on_message(self, conn, text, kind):
        records, error = [], None
        for piece in text.split(RS):
            piece = piece.strip()
            if not piece:
                continue
            try:
                records.append(json.loads(piece))
            except ValueError as e:
                error = f"record {piece[:80]!r} is not JSON: {e}"
        self.log(conn, "in", kind, text=text, records=records, error=error)
        if not text.endswith(RS) and error is None:
            error = "the message does not end with the record separator 0x1E"
            self.messages[-1]["error"] = error
        for record in records:
            if not isinstance(record, dict):
                continue
            if not conn.handshaken:
                if record.get("protocol") == "json" and record.get("version") == 1:
                    conn.handshaken = True
                    self.send(conn, {})
                else:
                    self.send(conn, {"error": "Requested protocol is not supported by the server."})
                    self.disconnect(conn, "close", 1002, "bad handshake")
                    return
                continue
            kind_of = record.get("type")
            if kind_of == 1:
                self.on_invocation(conn, record)
            elif kind_of == 7:
                self.disconnect(conn, "close", 1000, "closed by the client")

    def on_invocation(self, conn, record):
        target = record.get("target")
        args = record.get("arguments") or []
        if conn.kind == "signaling":
            if target == "registerClient" and args and isinstance(args[0], str):
                kind = args[1] if len(args) > 1 and args[1] in ("hub", "mobileCamera") else "hub"
                self.register_peer(conn, args[0], kind)
                return
            if target == "mobileCameraStatus" and conn.peer_id and args and isinstance(args[0], dict):
                status = dict(args[0], peerId=conn.peer_id)
                for other in self.signaling_peers(exclude=conn):
                    self.send(other, invocation("mobileCameraStatus", status))
                return
            if target in ("exchangeSdp", "exchangeIceCandidate") and args and isinstance(args[0], dict):
                self.route(conn, target, args[0])
                return
        elif target == "motionDetected":
            self.complete(conn, record)
            return
        if record.get("invocationId"):
            self.send(conn, {"type": 3, "invocationId": record["invocationId"],
                             "error": f"Failed to invoke '{target}' because it does not exist."})

    def complete(self, conn, record):
        if not record.get("invocationId"):
            return
        error = None
        for entry in self.completions:
            if entry["target"] in (None, record.get("target")):
                error = entry["error"]
                if entry["left"] is not None:
                    entry["left"] -= 1
                    if entry["left"] <= 0:
                        self.completions.remove(entry)
                break
        answer = {"type": 3, "invocationId": record["invocationId"]}
        if error:
            answer["error"] = error
        else:
            answer["result"] = None
        self.send(conn, answer)

    # Signalling.

    def register_peer(self, conn, peer_id, kind="hub"):
        conn.peer_id = peer_id
        conn.peer_kind = kind
        self.send(conn, invocation("webRTCConfig", {"iceServers": self.cloud.core.ice_servers()}))
        for other in self.signaling_peers(exclude=conn):
            self.send(conn, invocation(f"{other.peer_kind}Connected", other.peer_id))
        for peer, virtual_kind in self.virtual_peers.items():
            self.send(conn, invocation(f"{virtual_kind}Connected", peer))
        self.presence(peer_id, kind, True, exclude=conn)

    def signaling_peers(self, exclude=None):
        return [c for c in self.conns.values()
                if c.kind == "signaling" and c.peer_id and c is not exclude and c.proto.state is OPEN]

    def find_peer(self, peer_id):
        for conn in self.signaling_peers():
            if conn.peer_id.lower() == (peer_id or "").lower():
                return conn
        return None

    def presence(self, peer_id, kind, online, exclude=None):
        for conn in self.signaling_peers(exclude=exclude):
            self.send(conn, invocation(f"{kind}{'Connected' if online else 'Disconnected'}", peer_id))

    def set_virtual_peer(self, peer_id, online, kind="hub"):
        if kind not in ("hub", "mobileCamera"):
            raise ValueError("kind is hub or mobileCamera")
        if online:
            self.virtual_peers[peer_id.lower()] = kind
        else:
            kind = self.virtual_peers.pop(peer_id.lower(), kind)
        self.presence(peer_id, kind, online)

    def route(self, conn, target, arg):
        to = arg.get("targetPeerId")
        forward = {"channelId": arg.get("channelId"), "sourcePeerId": conn.peer_id}
        if target == "exchangeSdp":
            forward["sdp"] = arg.get("sdp")
        else:
            forward["iceCandidate"] = arg.get("iceCandidate")
        peer = self.find_peer(to)
        if peer is not None:
            self.send(peer, invocation(target, forward))
        elif (to or "").lower() not in self.virtual_peers:
            self.send(conn, invocation("error", {"sourcePeerId": to, "error": {
                "errorCode": 404, "errorMessage": "Peer is not connected", "additionalInfo": {"peerId": to}}}))

    # Sending and test control.

    def send(self, conn, record):
        self.send_raw(conn, json.dumps(record, separators=(",", ":")) + RS)

    def send_raw(self, conn, text):
        if conn.proto.state is not OPEN:
            return
        conn.proto.send_text(text.encode())
        conn.flush()
        records = [json.loads(p) for p in text.split(RS) if p.strip() and is_json(p)]
        self.log(conn, "out", "text", text=text, records=records)

    def select(self, socket, conn_id=None, peer_id=None):
        if socket not in SOCKETS:
            raise ValueError("socket is commands or signaling")
        out = []
        for conn in self.conns.values():
            if conn.kind != socket or conn.proto.state is not OPEN or not conn.handshaken:
                continue
            if conn_id is not None and conn.id != conn_id:
                continue
            if peer_id is not None and (conn.peer_id or "").lower() != peer_id.lower():
                continue
            out.append(conn)
        return out

    def disconnect(self, conn, mode="close", code=1000, reason=""):
        """Ends a connection: "close" with a close frame, "closeRecord" with a
        close record of the protocol first, "reset" with a TCP reset."""
        if mode == "reset":
            self.log(conn, "out", "reset")
            httpserve.abort(conn.writer)
            return
        if mode == "closeRecord":
            self.send(conn, {"type": 7, "error": reason or "Connection closed by the server."})
        elif mode != "close":
            raise ValueError("mode is close, closeRecord or reset")
        if conn.proto.state is OPEN:
            conn.proto.send_close(code, reason)
            conn.flush()
            self.log(conn, "out", "close", text=reason)
        conn.writer.close()


def invocation(target, argument):
    return {"type": 1, "target": target, "arguments": [argument]}


def is_json(text):
    try:
        json.loads(text)
        return True
    except (ValueError, RecursionError):  # nesting deeper than Python recurses: not a record to journal
        return False
