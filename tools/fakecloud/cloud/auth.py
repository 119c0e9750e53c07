"""Configured users, the access and refresh tokens issued to them, and the
bearer check of the protected operations."""
import secrets

from . import util


class Auth:
    def __init__(self):
        self.users = {}     # lower-cased e-mail -> user record
        self.access = {}    # access token -> {"email", "expired"}
        self.refresh = {}   # refresh token -> e-mail

    def add_user(self, email, password, name=None, user_id=None, storage_limit_mb=1024):
        if not email or password is None:
            raise ValueError("a user needs an e-mail and a password")
        if user_id is not None and not util.is_uuid(user_id):
            raise ValueError("a user id is a UUID")
        user = {
            "id": user_id or util.new_id(),
            "email": email,
            "password": password,
            "name": name if name is not None else email.split("@")[0],
            "storageLimitMB": storage_limit_mb,
            "createdAt": util.now_ms(),
        }
        self.users[email.lower()] = user
        return user

    def user(self, email):
        return self.users.get((email or "").lower())

    def issue(self, email):
        user = self.user(email)
        if user is None:
            raise ValueError(f"no user {email!r}")
        access = "fc-at-" + secrets.token_hex(20)
        refresh = "fc-rt-" + secrets.token_hex(20)
        self.access[access] = {"email": user["email"], "expired": False}
        self.refresh[refresh] = user["email"]
        return {"accessToken": access, "email": user["email"], "refreshToken": refresh}

    def expire(self, refresh_too=False):
        """Every access token issued so far stops working; with `refresh_too`
        the refresh tokens stop working as well."""
        for record in self.access.values():
            record["expired"] = True
        if refresh_too:
            self.refresh.clear()
        return len(self.access)

    def token_user(self, token):
        record = self.access.get(token or "")
        if record is None or record["expired"]:
            return None
        return self.user(record["email"])

    def check(self, req):
        """The signed-in user of a request, else a 401 like a bearer-token
        middleware gives: no body, the reason in "WWW-Authenticate"."""
        value = req.header("Authorization") or ""
        token = value[7:].strip() if value[:7].lower() == "bearer " else ""
        user = self.token_user(token)
        if user is not None:
            return user
        challenge = "Bearer"
        record = self.access.get(token)
        if record is not None and record["expired"]:
            challenge = 'Bearer error="invalid_token", error_description="The token expired"'
        elif token:
            challenge = 'Bearer error="invalid_token"'
        raise util.HttpError(util.Reply(401, b"", [("WWW-Authenticate", challenge)]))
