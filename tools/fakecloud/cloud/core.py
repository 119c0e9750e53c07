"""The core API operations that the hub calls: sign-in, token refresh,
password operations, configuration, installation, presigned log and
thumbnail addresses, the user profile and the sync exchange."""
import base64
import hashlib
import hmac
import time

from . import util


class Core:
    def __init__(self, cloud):
        self.cloud = cloud
        self.config = {"aiAnalysis": {"systemPrompt": "You describe what the camera sees."},
                       "webRTC": {"iceServers": []}}
        self.installations = {}  # installation id -> (user id, record)
        self.thumbnails = {}     # channel id -> object key of its last uploaded picture
        # A TURN server with a shared secret (coturn --use-auth-secret): every
        # configuration handed out carries fresh time-limited credentials.
        self.turn = None         # {"urls": [...], "secret": "...", "ttl": seconds}
        cloud.storage.listeners.append(self.on_object)

    def register(self, service):
        service.authenticate = self.auth.authenticate
        for method, path, op, handler in [
            ("POST", "/api/auth/signin", "PostApiAuthSignin", self.signin),
            ("POST", "/api/auth/refresh-token", "PostApiAuthRefreshToken", self.refresh_token),
            ("POST", "/api/auth/password/change", "PostApiAuthPasswordChange", self.change_password),
            ("POST", "/api/auth/send-password-reset-email", "PostApiAuthSendPasswordResetEmail", self.reset_email),
            ("GET", "/api/config", "GetApiConfig", self.get_config),
            ("POST", "/api/users/installation", "PostApiUsersInstallation", self.installation),
            ("GET", "/api/logs/upload-url", "GetApiLogsUploadUrl", self.logs_upload_url),
            ("GET", "/api/thumbnails/upload-url", "GetApiThumbnailsUploadUrl", self.thumbnail_upload_url),
            ("GET", "/api/thumbnails/download-url", "GetApiThumbnailsDownloadUrl", self.thumbnail_download_url),
            ("GET", "/api/users/profile", "GetApiUsersProfile", self.profile),
            ("POST", "/api/v2/sync", "PostApiV2Sync", self.sync),
        ]:
            service.add(method, path, op, handler)

    def state(self):
        return {"installations": self.installations, "thumbnails": self.thumbnails}

    def load(self, state):
        self.installations = {k: tuple(v) for k, v in state.get("installations", {}).items()}
        self.thumbnails = dict(state.get("thumbnails", {}))

    @property
    def auth(self):
        return self.cloud.auth

    def signin(self, req):
        body = util.body_json(req)
        if not isinstance(body, dict) or not body.get("email") or body.get("password") is None:
            return util.error_dto(400, "E-mail and password are required")
        user = self.auth.user(body["email"])
        if user is None or user["password"] != body["password"]:
            return util.error_dto(401, "Invalid e-mail or password")
        return util.json_reply(self.auth.issue(user["email"]))

    def refresh_token(self, req):
        body = util.body_json(req)
        if not isinstance(body, dict) or not body.get("refreshToken"):
            return util.error_dto(400, "A refresh token is required")
        pair = self.auth.rotate(body["refreshToken"], body.get("accessToken"))
        if pair is None:
            return util.error_dto(401, "Invalid refresh token")
        return util.json_reply(pair)

    def change_password(self, req):
        user = self.auth.check(req)
        body = util.body_json(req)
        if not isinstance(body, dict) or not body.get("newPassword"):
            return util.error_dto(400, "A new password is required")
        if body.get("currentPassword") != user["password"]:
            return util.error_dto(400, "The current password is not correct")
        self.auth.set_password(user, body["newPassword"])
        return util.Reply(200)

    def reset_email(self, req):
        body = util.body_json(req)
        if not isinstance(body, dict) or not body.get("email"):
            return util.error_dto(400, "An e-mail address is required")
        if self.auth.user(body["email"]) is None:
            return util.error_dto(404, "No account uses this e-mail address")
        return util.Reply(200)

    def ice_servers(self):
        servers = list(self.config["webRTC"]["iceServers"])
        if self.turn:
            username = f"{int(time.time()) + int(self.turn.get('ttl', 3600))}:brisol"
            digest = hmac.new(self.turn["secret"].encode(), username.encode(), hashlib.sha1).digest()
            servers.append({"urls": self.turn["urls"], "username": username,
                            "credential": base64.b64encode(digest).decode()})
        return servers

    def get_config(self, req):
        return util.json_reply(dict(self.config, webRTC={"iceServers": self.ice_servers()}))

    def installation(self, req):
        user = self.auth.check(req)
        body = util.body_json(req)
        if not isinstance(body, dict) or not util.is_uuid(body.get("installationId")):
            return util.problem(400, "One or more validation errors occurred.",
                                errors={"installationId": ["A UUID is required."]})
        self.installations[body["installationId"].lower()] = (user["id"], body)
        return util.json_reply(body)

    def logs_upload_url(self, req):
        user = self.auth.check(req)
        installation = req.param("installationId")
        if not util.is_uuid(installation):
            return util.problem(400, "One or more validation errors occurred.",
                                errors={"installationId": ["A UUID is required."]})
        owner = self.installations.get(installation.lower())
        if owner is None or owner[0] != user["id"]:
            return util.error_dto(404, f"Installation {installation} is not registered")
        key = f"logs/{installation.lower()}/{util.now_ms()}.zip"
        return util.json_reply(self.cloud.storage.presign("PUT", key))

    def thumbnail_upload_url(self, req):
        self.auth.check(req)
        channel, device = req.param("channelId"), req.param("deviceId")
        if not util.is_uuid(channel) or (device is not None and not util.is_uuid(device)):
            return util.problem(400, "One or more validation errors occurred.",
                                errors={"channelId": ["A UUID is required."]})
        name = (req.param("fileName") or "").replace("/", "_") or "thumbnail.jpg"
        key = f"thumbnails/{channel.lower()}/{name}"
        return util.json_reply(self.cloud.storage.presign("PUT", key))

    def on_object(self, key, record):
        """A stored thumbnail becomes the channel's picture: what the
        download address of its channel leads to."""
        parts = key.split("/")
        if len(parts) == 3 and parts[0] == "thumbnails" and util.is_uuid(parts[1]):
            self.thumbnails[parts[1]] = key

    def thumbnail_download_url(self, req):
        self.auth.check(req)
        channel = req.param("channelId")
        if not util.is_uuid(channel):
            return util.problem(400, "One or more validation errors occurred.",
                                errors={"channelId": ["A UUID is required."]})
        key = self.thumbnails.get(channel.lower(), f"thumbnails/{channel.lower()}/thumbnail.jpg")
        return util.json_reply(self.cloud.storage.presign("GET", key))

    def profile(self, req):
        user = self.auth.check(req)
        used = round(self.cloud.storage.total_bytes() / (1 << 20), 2)
        limit = user["storageLimitMB"]
        return util.json_reply({
            "address": None, "city": None, "country": None, "createdAt": user["createdAt"],
            "email": user["email"], "id": user["id"], "modifiedAt": user["createdAt"], "name": user["name"],
            "phoneNumber": None, "pictureUrl": None,
            "storage": {"storageAvailableCapacityMB": max(limit - used, 0), "storageLimitCapacityMB": limit,
                        "storageUsedCapacityMB": used},
        })

    def sync(self, req):
        user = self.auth.check(req)
        return util.json_reply(self.cloud.account.sync(util.body_json(req), user))
