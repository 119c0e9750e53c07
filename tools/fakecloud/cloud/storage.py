"""An object store for presigned transfers. The cloud hands out addresses
that carry a signature query (method, object, time and lifetime signed with
a key of this process); a PUT to such an address stores the body with its
headers and its SHA-256 (a large body arrives spooled to a file and is
moved into place), a GET reads it back."""
import hashlib
import hmac
import os
import secrets
import shutil
import time
import urllib.parse

from . import scripts, util

BUCKET = "brisol-fake"
ACCESS_KEY = "FAKECLOUDACCESSKEY"


class Storage:
    def __init__(self, directory):
        self.directory = directory
        self.base_url = ""
        self.secret = secrets.token_bytes(32)
        self.objects = {}  # key -> record
        self.listeners = []  # functions (key, record) called after a PUT

    def signature(self, method, key, amz_date, expires):
        text = f"{method}\n/{BUCKET}/{key}\n{amz_date}\n{expires}"
        return hmac.new(self.secret, text.encode(), hashlib.sha256).hexdigest()

    def presign(self, method, key, expires=900):
        amz_date = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
        query = urllib.parse.urlencode([
            ("X-Amz-Algorithm", "AWS4-HMAC-SHA256"),
            ("X-Amz-Credential", f"{ACCESS_KEY}/{amz_date[:8]}/local/s3/aws4_request"),
            ("X-Amz-Date", amz_date),
            ("X-Amz-Expires", str(expires)),
            ("X-Amz-SignedHeaders", "host"),
            ("X-Amz-Signature", self.signature(method, key, amz_date, expires)),
        ])
        return f"{self.base_url}/{BUCKET}/{urllib.parse.quote(key)}?{query}"

    def state(self):
        return {"objects": self.objects}

    def load(self, state):
        self.objects = {k: v for k, v in state.get("objects", {}).items() if os.path.exists(v["file"])}

    def delete(self, key):
        record = self.objects.pop(key, None)
        if record is None:
            return
        try:
            os.unlink(record["file"])
            # The object's folders, as far as they are empty now.
            folder = os.path.dirname(record["file"])
            while folder.startswith(self.directory + os.sep):
                os.rmdir(folder)
                folder = os.path.dirname(folder)
        except OSError:
            pass

    def total_bytes(self):
        return sum(o["size"] for o in self.objects.values())

    def register(self, service):
        service.add("PUT", "/{bucket}/{key*}", "PutObject", self.put)
        service.add("GET", "/{bucket}/{key*}", "GetObject", self.get)
        service.add("HEAD", "/{bucket}/{key*}", "HeadObject", self.get)
        service.fallback = lambda req: scripts.storage_error(400, "InvalidRequest", req)

    def verify(self, req, method):
        bucket, key = req.route["bucket"], req.route["key"]
        if bucket != BUCKET:
            raise util.HttpError(scripts.storage_error(404, "NoSuchBucket", req))
        amz_date, expires, given = req.param("X-Amz-Date"), req.param("X-Amz-Expires"), req.param("X-Amz-Signature")
        if not (amz_date and expires and given):
            raise util.HttpError(scripts.storage_error(403, "AccessDenied", req))
        if not hmac.compare_digest(self.signature(method, key, amz_date, expires), given):
            raise util.HttpError(scripts.storage_error(403, "SignatureDoesNotMatch", req))
        try:
            signed_at = time.mktime(time.strptime(amz_date, "%Y%m%dT%H%M%SZ")) - time.timezone
            if time.time() > signed_at + int(expires):
                raise util.HttpError(scripts.storage_error(403, "AccessDenied", req))
        except ValueError:
            raise util.HttpError(scripts.storage_error(403, "AccessDenied", req))
        if ".." in key.split("/") or key.startswith("/"):
            raise util.HttpError(scripts.storage_error(400, "InvalidRequest", req))
        return key

    def put(self, req):
        key = self.verify(req, "PUT")
        path = os.path.join(self.directory, key)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if req.body_file:
            shutil.move(req.body_file, path)
            sha256, md5 = req.body_sha256, req.body_md5
        else:
            with open(path, "wb") as f:
                f.write(req.body)
            sha256, md5 = hashlib.sha256(req.body).hexdigest(), hashlib.md5(req.body).hexdigest()
        record = {
            "key": key,
            "file": path,
            "size": req.body_size,
            "sha256": sha256,
            "contentType": req.header("Content-Type"),
            "contentLength": req.header("Content-Length"),
            "metadata": {k.lower()[len("x-amz-meta-"):]: v for k, v in req.headers
                         if k.lower().startswith("x-amz-meta-")},
            "time": util.now_ms(),
        }
        record["etag"] = f'"{md5}"'
        self.objects[key] = record
        for listener in self.listeners:
            listener(key, record)
        return util.Reply(200, b"", [("ETag", record["etag"])])

    def get(self, req):
        key = self.verify(req, "GET")
        record = self.objects.get(key)
        if record is None:
            raise util.HttpError(scripts.storage_error(404, "NoSuchKey", req))
        with open(record["file"], "rb") as f:
            data = f.read()
        # Pages may read what a presigned address gives them (a bucket
        # open to every origin), so a browser can save a clip by its name.
        return util.Reply(200, data, [("Content-Type", record["contentType"] or "application/octet-stream"),
                                      ("ETag", record["etag"]), ("Access-Control-Allow-Origin", "*")])
