"""The ONVIF side of the test camera (testcam.py --onvif HOST:PORT).

A SOAP 1.2 device and media service on HOST:PORT that answers
GetSystemDateAndTime, GetCapabilities, GetDeviceInformation, GetProfiles,
GetStreamUri and GetSnapshotUri, and a WS-Discovery responder that answers
Probes with one ProbeMatch.

Credentials: GetSystemDateAndTime and GetCapabilities need none (as on
cameras, they are read before signing in), nor, with --anonymous-information,
does GetDeviceInformation. The other calls need a WS-Security
UsernameToken with a PasswordDigest dated by the camera's clock (which
--clock-offset may set apart from ours); anything else gets a SOAP fault
"ter:NotAuthorized" with HTTP status 400. With --refuse-anonymous every
request needs them, GetSystemDateAndTime and GetCapabilities included (as on
cameras that answer any unsigned request with that fault). With --http-digest
every request must also carry HTTP Digest credentials (challenged with 401
otherwise).

The journal (--journal FILE) gets one JSON line per SOAP request:
{"op": ..., "wsse": "PasswordDigest"|"PasswordText"|"none",
 "http": "Digest"|"Basic"|"none", "authorized": true|false}.

Media: two video sources. Profiles in the order the camera lists them:
Profile_1 (VideoSource_1, main), Profile_2 (VideoSource_2), Profile_3
(VideoSource_1, sub); each streams from its own RTSP mount. With
--foreign-stream the second video source's addresses name 192.0.2.1 (a
documentation address) in place of the camera's host, as a camera behind
address translation reports them.
"""
import base64
import hashlib
import json
import os
import secrets
import socket
import struct
import threading
import xml.etree.ElementTree as ET
from datetime import datetime, timedelta, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NS_ENV = "http://www.w3.org/2003/05/soap-envelope"
NS_TDS = "http://www.onvif.org/ver10/device/wsdl"
NS_TRT = "http://www.onvif.org/ver10/media/wsdl"
NS_TT = "http://www.onvif.org/ver10/schema"
NS_WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
NS_WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
NS_WSA = "http://schemas.xmlsoap.org/ws/2004/08/addressing"
NS_WSD = "http://schemas.xmlsoap.org/ws/2005/04/discovery"
NS_DN = "http://www.onvif.org/ver10/network/wsdl"

FOREIGN_HOST = "192.0.2.1"
# Accepted distance between a token's Created time and the camera's clock.
CLOCK_TOLERANCE = timedelta(seconds=60)

# (token, name, video source token, mount)
PROFILES = [
    ("Profile_1", "mainStream", "VideoSource_1", "/onvif/ch1/main"),
    ("Profile_2", "secondCamera", "VideoSource_2", "/onvif/ch2/main"),
    ("Profile_3", "subStream", "VideoSource_1", "/onvif/ch1/sub"),
]


def mounts():
    return [p[3] for p in PROFILES]


def local(tag):
    return tag.rsplit("}", 1)[-1]


def envelope(body, extra_ns=""):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<env:Envelope xmlns:env="{NS_ENV}" xmlns:tds="{NS_TDS}" xmlns:trt="{NS_TRT}" '
        f'xmlns:tt="{NS_TT}" xmlns:ter="http://www.onvif.org/ver10/error"{extra_ns}>'
        f"<env:Body>{body}</env:Body></env:Envelope>"
    )


def fault(subcode, reason):
    return envelope(
        "<env:Fault><env:Code><env:Value>env:Sender</env:Value>"
        f"<env:Subcode><env:Value>{subcode}</env:Value></env:Subcode></env:Code>"
        f'<env:Reason><env:Text xml:lang="en">{reason}</env:Text></env:Reason></env:Fault>'
    )


class FakeCamera:
    def __init__(self, args, rtsp_port):
        host, _, port = args.onvif.rpartition(":")
        self.host = host
        self.port = int(port)
        self.rtsp_port = rtsp_port
        self.args = args
        self.journal_lock = threading.Lock()
        self.nonces = set()

    # ---- addresses -------------------------------------------------------

    def http_authority(self):
        # A camera on the default HTTP port leaves the port out.
        return self.host if self.port == 80 else f"{self.host}:{self.port}"

    def xaddr(self):
        return f"http://{self.http_authority()}/onvif/device_service"

    def stream_host(self, source):
        if self.args.foreign_stream and source == "VideoSource_2":
            return FOREIGN_HOST
        return self.host

    def camera_now(self):
        return datetime.now(timezone.utc) + timedelta(seconds=self.args.clock_offset)

    def journal(self, entry):
        if not self.args.journal:
            return
        with self.journal_lock, open(self.args.journal, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    # ---- WS-Security -----------------------------------------------------

    def check_wsse(self, root):
        """(password type seen, authorized)."""
        token = None
        for el in root.iter():
            if local(el.tag) == "UsernameToken":
                token = el
                break
        if token is None:
            return "none", False
        fields = {local(c.tag): c for c in token}
        pw = fields.get("Password")
        if pw is None:
            return "none", False
        kind = (pw.get("Type") or "").rsplit("#", 1)[-1] or "PasswordText"
        if kind != "PasswordDigest":
            return kind, False
        user = (fields.get("Username").text or "") if "Username" in fields else ""
        nonce_b64 = (fields["Nonce"].text or "") if "Nonce" in fields else ""
        created = (fields["Created"].text or "") if "Created" in fields else ""
        try:
            nonce = base64.b64decode(nonce_b64, validate=True)
            when = datetime.fromisoformat(created.replace("Z", "+00:00"))
        except ValueError:
            return kind, False
        if abs(when - self.camera_now()) > CLOCK_TOLERANCE:
            return kind, False
        if nonce_b64 in self.nonces:  # a replayed token
            return kind, False
        expected = base64.b64encode(
            hashlib.sha1(nonce + created.encode() + self.args.onvif_password.encode()).digest()
        ).decode()
        ok = user == self.args.onvif_user and secrets.compare_digest(expected, pw.text or "")
        if ok:
            self.nonces.add(nonce_b64)
        return kind, ok

    # ---- operations ------------------------------------------------------

    def answer(self, op, request):
        if op == "GetSystemDateAndTime":
            t = self.camera_now()
            return envelope(
                "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
                "<tt:DateTimeType>NTP</tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings>"
                "<tt:UTCDateTime>"
                f"<tt:Time><tt:Hour>{t.hour}</tt:Hour><tt:Minute>{t.minute}</tt:Minute>"
                f"<tt:Second>{t.second}</tt:Second></tt:Time>"
                f"<tt:Date><tt:Year>{t.year}</tt:Year><tt:Month>{t.month}</tt:Month>"
                f"<tt:Day>{t.day}</tt:Day></tt:Date>"
                "</tt:UTCDateTime></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>"
            )
        if op == "GetCapabilities":
            base = f"http://{self.http_authority()}"
            return envelope(
                "<tds:GetCapabilitiesResponse><tds:Capabilities>"
                f"<tt:Device><tt:XAddr>{base}/onvif/device_service</tt:XAddr></tt:Device>"
                f"<tt:Media><tt:XAddr>{base}/onvif/media_service</tt:XAddr></tt:Media>"
                "</tds:Capabilities></tds:GetCapabilitiesResponse>"
            )
        if op == "GetDeviceInformation":
            return envelope(
                "<tds:GetDeviceInformationResponse>"
                "<tds:Manufacturer>Brisol Test</tds:Manufacturer><tds:Model>TestCam ONVIF</tds:Model>"
                "<tds:FirmwareVersion>1.0.0</tds:FirmwareVersion>"
                f"<tds:SerialNumber>{self.args.serial}</tds:SerialNumber>"
                f"<tds:HardwareId>{self.args.hardware}</tds:HardwareId>"
                "</tds:GetDeviceInformationResponse>"
            )
        if op == "GetProfiles":
            items = []
            for token, name, source, _mount in PROFILES:
                w, h = self.args.width, self.args.height
                items.append(
                    f'<trt:Profiles token="{token}" fixed="true"><tt:Name>{name}</tt:Name>'
                    f'<tt:VideoSourceConfiguration token="VSC_{source}"><tt:Name>{source}</tt:Name>'
                    f"<tt:SourceToken>{source}</tt:SourceToken></tt:VideoSourceConfiguration>"
                    f'<tt:VideoEncoderConfiguration token="VEC_{token}"><tt:Name>enc</tt:Name>'
                    f"<tt:Encoding>H264</tt:Encoding><tt:Resolution><tt:Width>{w}</tt:Width>"
                    f"<tt:Height>{h}</tt:Height></tt:Resolution></tt:VideoEncoderConfiguration>"
                    "</trt:Profiles>"
                )
            return envelope(f"<trt:GetProfilesResponse>{''.join(items)}</trt:GetProfilesResponse>")
        if op in ("GetStreamUri", "GetSnapshotUri"):
            wanted = ""
            for el in request.iter():
                if local(el.tag) == "ProfileToken":
                    wanted = (el.text or "").strip()
            for token, _name, source, mount in PROFILES:
                if token == wanted:
                    host = self.stream_host(source)
                    if op == "GetStreamUri":
                        uri = f"rtsp://{host}:{self.rtsp_port}{mount}"
                    else:
                        uri = f"http://{host}:{self.port}/onvif/snapshot?token={token}"
                    return envelope(
                        f"<trt:{op}Response><trt:MediaUri><tt:Uri>{uri}</tt:Uri>"
                        "<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>"
                        "<tt:InvalidAfterReboot>false</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout>"
                        f"</trt:MediaUri></trt:{op}Response>"
                    )
            return None
        return None


def make_handler(cam):
    digest_nonces = set()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):  # quiet
            pass

        def send(self, status, body, extra=None):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/soap+xml; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            for k, v in (extra or {}).items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(data)

        def http_auth(self):
            """(scheme seen, authorized)."""
            header = self.headers.get("Authorization", "")
            scheme = header.split(" ", 1)[0] if header else "none"
            if not cam.args.http_digest:
                return scheme, True
            if scheme != "Digest":
                return scheme, False
            fields = {}
            for part in header[len("Digest "):].split(","):
                k, _, v = part.strip().partition("=")
                fields[k] = v.strip('"')
            if fields.get("nonce") not in digest_nonces:
                return scheme, False
            ha1 = hashlib.md5(f"{cam.args.onvif_user}:testcam:{cam.args.onvif_password}".encode()).hexdigest()
            ha2 = hashlib.md5(f"POST:{fields.get('uri', '')}".encode()).hexdigest()
            want = hashlib.md5(
                f"{ha1}:{fields['nonce']}:{fields.get('nc', '')}:{fields.get('cnonce', '')}:"
                f"{fields.get('qop', '')}:{ha2}".encode()
            ).hexdigest()
            ok = fields.get("username") == cam.args.onvif_user and secrets.compare_digest(
                want, fields.get("response", "")
            )
            return scheme, ok

        def do_GET(self):
            self.send(404, "")

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            raw = self.rfile.read(length)
            scheme, http_ok = self.http_auth()
            if not http_ok:
                cam.journal({"op": "", "wsse": "", "http": scheme, "authorized": False})
                nonce = secrets.token_hex(16)
                digest_nonces.add(nonce)
                self.send(401, "", {"WWW-Authenticate": f'Digest realm="testcam", qop="auth", nonce="{nonce}", '
                                                         'algorithm=MD5'})
                return
            try:
                root = ET.fromstring(raw)
            except ET.ParseError:
                self.send(400, fault("ter:WellFormed", "not XML"))
                return
            body = next((c for c in root if local(c.tag) == "Body"), None)
            op = local(body[0].tag) if body is not None and len(body) else ""
            wsse, wsse_ok = cam.check_wsse(root)
            pre_auth = not cam.args.refuse_anonymous and (
                op in ("GetSystemDateAndTime", "GetCapabilities")
                or (op == "GetDeviceInformation" and cam.args.anonymous_information)
            )
            authorized = pre_auth or wsse_ok
            cam.journal({"op": op, "wsse": wsse, "http": scheme, "authorized": authorized})
            if not authorized:
                self.send(400, fault("ter:NotAuthorized", "Sender not Authorized"))
                return
            reply = cam.answer(op, body[0])
            if reply is None:
                self.send(400, fault("ter:ActionNotSupported", "unknown action"))
                return
            self.send(200, reply)

    return Handler


# ---- WS-Discovery ------------------------------------------------------------


def probe_match(cam, relates_to):
    scopes = " ".join(
        [
            "onvif://www.onvif.org/type/video_encoder",
            "onvif://www.onvif.org/Profile/Streaming",
            f"onvif://www.onvif.org/hardware/{cam.args.hardware}",
            f"onvif://www.onvif.org/name/{cam.args.scope_name}",
            "onvif://www.onvif.org/location/country/test",
        ]
        + ([f"onvif://www.onvif.org/MAC/{cam.args.mac}"] if cam.args.mac else [])
    )
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<s:Envelope xmlns:s="{NS_ENV}" xmlns:a="{NS_WSA}" xmlns:d="{NS_WSD}" xmlns:dn="{NS_DN}">'
        "<s:Header>"
        f"<a:MessageID>urn:uuid:{secrets.token_hex(4)}-0000-4000-8000-{secrets.token_hex(6)}</a:MessageID>"
        f"<a:RelatesTo>{relates_to}</a:RelatesTo>"
        "<a:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:To>"
        f"<a:Action>{NS_WSD}/ProbeMatches</a:Action>"
        '<d:AppSequence InstanceId="1" MessageNumber="1"/>'
        "</s:Header><s:Body><d:ProbeMatches><d:ProbeMatch>"
        f"<a:EndpointReference><a:Address>{cam.args.urn}</a:Address></a:EndpointReference>"
        "<d:Types>dn:NetworkVideoTransmitter</d:Types>"
        f"<d:Scopes>{scopes}</d:Scopes>"
        f"<d:XAddrs>{cam.xaddr()}</d:XAddrs>"
        "<d:MetadataVersion>1</d:MetadataVersion>"
        "</d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>"
    )


def serve_discovery(cam, port):
    """Answers Probes; returns the bound UDP port. Port 3702 joins the
    multicast group on the camera's interface; another port (0 picks one)
    answers unicast Probes sent to it."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if port == 3702:
        sock.bind(("0.0.0.0", port))
        mreq = struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(cam.host))
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    else:
        sock.bind((cam.host, port))

    def loop():
        while True:
            data, sender = sock.recvfrom(65535)
            try:
                root = ET.fromstring(data)
            except ET.ParseError:
                continue
            if not any(local(el.tag) == "Probe" for el in root.iter()):
                continue
            message_id = next((el.text for el in root.iter() if local(el.tag) == "MessageID"), "") or ""
            cam.journal({"op": "Probe", "from": sender[0]})
            sock.sendto(probe_match(cam, message_id).encode(), sender)

    threading.Thread(target=loop, daemon=True).start()
    return sock.getsockname()[1]


def start(args, rtsp_port):
    """Starts the SOAP service and the discovery responder; returns the lines
    to print before READY."""
    cam = FakeCamera(args, rtsp_port)
    server = ThreadingHTTPServer((cam.host, cam.port), make_handler(cam))
    server.daemon_threads = True
    cam.port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    udp_port = serve_discovery(cam, args.discovery_port)
    return [f"ONVIF {cam.xaddr()}", f"DISCOVERY {cam.host}:{udp_port}"]


def add_arguments(p):
    g = p.add_argument_group("ONVIF camera")
    g.add_argument("--onvif", metavar="HOST:PORT", help="serve ONVIF on HOST:PORT (PORT 0 picks one); "
                   "the RTSP mounts then listen on HOST too")
    g.add_argument("--onvif-user", default="admin")
    g.add_argument("--onvif-password", default="", help="default: $TESTCAM_ONVIF_PASSWORD or 'secret'")
    g.add_argument("--http-digest", action="store_true", help="also require HTTP Digest credentials")
    g.add_argument("--anonymous-information", action="store_true",
                   help="answer GetDeviceInformation without WS-Security credentials, as many cameras do")
    g.add_argument("--refuse-anonymous", action="store_true",
                   help="answer every request without valid WS-Security credentials with the SOAP fault "
                   "ter:NotAuthorized at HTTP 400, GetSystemDateAndTime and GetCapabilities included")
    g.add_argument("--serial", default="TC-0001")
    g.add_argument("--hardware", default="TC-ONVIF")
    g.add_argument("--urn", default="urn:uuid:5f0e4c1a-7b1d-4c59-9a39-0d2b6c3f8e11")
    g.add_argument("--mac", default="02:00:00:00:00:01")
    g.add_argument("--scope-name", default="Test%20Camera", help="the name scope as written (escaped)")
    g.add_argument("--clock-offset", type=int, default=0, help="camera clock minus ours, in seconds")
    g.add_argument("--foreign-stream", action="store_true",
                   help=f"the second video source's addresses name {FOREIGN_HOST}")
    g.add_argument("--discovery-port", type=int, default=3702)
    g.add_argument("--journal", help="append one JSON line per request to this file")


def finish_arguments(args):
    if not args.onvif_password:
        args.onvif_password = os.environ.get("TESTCAM_ONVIF_PASSWORD", "secret")
