"""Configured users, the access and refresh tokens issued to them, and the
bearer check of the protected operations.

Tokens come in pairs and rotate as a cloud that rotates them does: a refresh
needs the pair's refresh token and its access token, spends the refresh
token (a second use is refused) and ends the old access token."""
import secrets

from . import util

# Operations that need no bearer token.
PUBLIC_OPS = {"PostApiAuthSignin", "PostApiAuthRefreshToken", "PostApiAuthSendPasswordResetEmail", "GetApiConfig"}


class Auth:
    def __init__(self):
        self.users = {}     # lower-cased e-mail -> user record
        self.access = {}    # access token -> {"email", "expired", "refresh"}
        self.refresh = {}   # refresh token -> {"email", "access"}
        # Called with the e-mail and the new password after a change (the
        # user file that named the user follows it).
        self.on_password_changed = None

    def add_user(self, email, password, name=None, user_id=None, storage_limit_mb=1024):
        if not email or password is None:
            raise ValueError("a user needs an e-mail and a password")
        if user_id is not None and not util.is_uuid(user_id):
            raise ValueError("a user id is a UUID")
        # Named again (as a kept cloud's account is at every start): the
        # same user, with what is given now.
        existing = self.user(email)
        user = {
            "id": user_id or (existing["id"] if existing else util.new_id()),
            "email": email,
            "password": password,
            "name": name if name is not None else email.split("@")[0],
            "storageLimitMB": storage_limit_mb,
            "createdAt": existing["createdAt"] if existing else util.now_ms(),
        }
        self.users[email.lower()] = user
        return user

    def set_password(self, user, password):
        user["password"] = password
        if self.on_password_changed is not None:
            self.on_password_changed(user["email"], password)

    def user(self, email):
        return self.users.get((email or "").lower())

    def issue(self, email):
        user = self.user(email)
        if user is None:
            raise ValueError(f"no user {email!r}")
        access = "fc-at-" + secrets.token_hex(20)
        refresh = "fc-rt-" + secrets.token_hex(20)
        self.access[access] = {"email": user["email"], "expired": False, "refresh": refresh}
        self.refresh[refresh] = {"email": user["email"], "access": access}
        return {"accessToken": access, "email": user["email"], "refreshToken": refresh}

    def rotate(self, refresh_token, access_token):
        """A new pair for a refresh token and the access token issued with
        it, or None (the refresh token is unknown or spent, or the access
        token is not its pair's). The old pair stops working."""
        record = self.refresh.get(refresh_token or "")
        if record is None or record["access"] != access_token or self.user(record["email"]) is None:
            return None
        del self.refresh[refresh_token]
        self.access.pop(access_token, None)
        return self.issue(record["email"])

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
        """The signed-in user of a request, else a 401 as a bearer-token
        middleware gives it: the reason in "WWW-Authenticate" and a
        problem-details body."""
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
        raise util.HttpError(util.problem(401, "Unauthorized", headers=[("WWW-Authenticate", challenge)]))

    def authenticate(self, req):
        """The bearer check of every operation but the public ones."""
        if req.op not in PUBLIC_OPS:
            self.check(req)

    def state(self):
        return {"users": self.users, "access": self.access, "refresh": self.refresh}

    def load(self, state):
        self.users = dict(state.get("users", {}))
        self.access = dict(state.get("access", {}))
        self.refresh = dict(state.get("refresh", {}))
