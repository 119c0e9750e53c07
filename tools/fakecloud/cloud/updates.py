"""The update server: a manifest per channel and the artifacts it names,
released by test scripts."""
import base64
import hashlib
import os
import platform

from . import util

RELEASE_KEYS = {"channel", "version", "commitSha", "releasedAt", "platform", "filename", "content", "contentBase64",
                "size", "wrongDigest", "upperCaseDigest", "relativeUrl", "noLength", "manifestFilename", "url"}

# The hub's architecture names.
ARCHITECTURES = {"x86_64": "amd64", "amd64": "amd64", "aarch64": "arm64", "arm64": "arm64"}


def default_platform():
    machine = platform.machine() or "unknown"
    return f"linux-{ARCHITECTURES.get(machine.lower(), machine)}"


class Updates:
    def __init__(self, directory):
        self.directory = directory
        self.base_url = ""
        self.manifests = {}   # channel -> manifest
        self.artifacts = {}   # file name -> {"file", "noLength"}

    def register(self, service):
        service.add("GET", "/updates/{channel}/latest/manifest.json", "GetManifest", self.manifest)
        service.add("GET", "/artifacts/{name}", "GetArtifact", self.artifact)
        service.add("HEAD", "/artifacts/{name}", "HeadArtifact", self.artifact)

    def release(self, spec):
        """Publishes a version on a channel; returns the manifest."""
        unknown = set(spec) - RELEASE_KEYS
        if unknown:
            raise ValueError(f"unknown release keys: {sorted(unknown)}")
        channel = spec.get("channel", "stable")
        version = spec.get("version")
        if not version:
            raise ValueError("a release needs a version")
        filename = spec.get("filename") or f"brisol-hub-{version}.tar.gz"
        if "/" in filename or filename.startswith("."):
            raise ValueError("filename is a plain file name")
        if "contentBase64" in spec:
            data = base64.b64decode(spec["contentBase64"])
        elif "content" in spec:
            data = spec["content"].encode()
        else:
            size = int(spec.get("size", 64 * 1024))
            data = hashlib.sha256(version.encode()).digest() * (size // 32 + 1)
            data = data[:size]
        os.makedirs(self.directory, exist_ok=True)
        path = os.path.join(self.directory, filename)
        with open(path, "wb") as f:
            f.write(data)
        self.artifacts[filename] = {"file": path, "noLength": bool(spec.get("noLength"))}
        digest = hashlib.sha256(data).hexdigest()
        if spec.get("wrongDigest"):
            digest = hashlib.sha256(data + b"!").hexdigest()
        if spec.get("upperCaseDigest"):
            digest = digest.upper()
        url = f"/artifacts/{filename}" if spec.get("relativeUrl") else f"{self.base_url}/artifacts/{filename}"
        # A manifest as a hostile or broken server could write it: any file
        # name, any address (the artifact is still served at its own name).
        url = spec.get("url", url)
        manifest = {
            "version": version,
            "channel": channel,
            "released_at": spec.get("releasedAt", util.rfc3339()),
            "commit_sha": spec.get("commitSha", hashlib.sha1(version.encode()).hexdigest()),
            "platforms": {spec.get("platform") or default_platform(): {
                "filename": spec.get("manifestFilename", filename), "url": url, "sha256": digest}},
        }
        self.manifests[channel] = manifest
        return dict(manifest, artifactSha256=hashlib.sha256(data).hexdigest(), artifactSize=len(data))

    def manifest(self, req):
        manifest = self.manifests.get(req.route["channel"])
        if manifest is None:
            return util.Reply(404, "no release on this channel", [("Content-Type", "text/plain")])
        return util.json_reply(manifest)

    def artifact(self, req):
        artifact = self.artifacts.get(req.route["name"])
        if artifact is None:
            return util.Reply(404, "no such artifact", [("Content-Type", "text/plain")])
        with open(artifact["file"], "rb") as f:
            reply = util.Reply(200, f.read(), [("Content-Type", "application/octet-stream")])
        reply.chunked = artifact["noLength"]
        return reply
