// The core API wrappers the hub services use (everything but the sync
// exchange, which is SyncClient's). Each method makes exactly one call
// through the core client with its middleware (bearer, standard headers,
// redacted logging, refresh on 401), checks the status and maps the reply to
// a store record or a plain value. No method logs, retries or caches; every
// failure is an error value worded as below. The two uploads to presigned
// addresses go out on a plain HTTP client of their own, without the
// middleware (no bearer, no client headers, no logging).
//
//   clients::AuthClient auth(cloud.Core());
//   auto tokens = auth.Login(ctx, email, password);   // models::Auth
//
// Reply bodies quoted in errors pass middleware::ErrorBodyText (redacted,
// at most 4 KiB). The wrappers hold no mutable state; one instance serves
// every task.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "clients/errors.h"
#include "clients/middleware/http_client.h"
#include "models/account.h"

namespace brisol::core_api {
class ClientWithResponses;
}

namespace brisol::clients {

// One ICE server of the cloud configuration.
struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;

  bool operator==(const ICEServer&) const = default;
};

// Thread-safe: no mutable state; the client under it serves every task.
class AuthClient {
 public:
  explicit AuthClient(const core_api::ClientWithResponses& client);

  // POST /api/auth/signin. The tokens of a 200; each absent when the reply
  // lacks it. "login request failed: %w", "login failed with status %d: %s",
  // "login response missing body".
  Result<models::Auth> Login(const Ctx& ctx, const std::string& email, const std::string& password) const;
  // POST /api/auth/refresh-token. Both tokens empty: "no refresh token and
  // access token available" before any request. "refresh token request
  // failed: %w", "refresh token failed with status %d: %s", "failed to
  // decode refresh token response: %w", "refresh token response missing
  // access token".
  Result<models::Auth> RefreshToken(const Ctx& ctx, const std::string& refresh_token,
                                    const std::string& access_token) const;
  // POST /api/auth/password/change; 200 is success. "change password request
  // failed: %w", "change password failed with status %d: %s".
  Status ChangePassword(const Ctx& ctx, const std::string& current_password, const std::string& new_password) const;
  // POST /api/auth/send-password-reset-email; any 2xx is success. 400 and
  // 404: "password reset email not accepted: status %d" (ErrPasswordResetNotAccepted);
  // other statuses "send password reset email failed with status %d"; an
  // address that is not one mail address fails before sending with "send
  // password reset email request failed: ...".
  Status SendPasswordResetEmail(const Ctx& ctx, const std::string& email) const;

 private:
  std::shared_ptr<core_api::ClientWithResponses> client_;
};

// Thread-safe: no mutable state; the client under it serves every task.
class ConfigClient {
 public:
  explicit ConfigClient(const core_api::ClientWithResponses& client);

  // GET /api/config: the ICE servers in reply order; an empty list when the
  // reply has none. "get config request failed: %w", "failed to decode
  // config response: empty or non-JSON body", "failed to get config: %d".
  Result<std::vector<ICEServer>> GetICEServers(const Ctx& ctx) const;

 private:
  std::shared_ptr<core_api::ClientWithResponses> client_;
};

// Thread-safe: no mutable state; the client under it serves every task.
class InstallationClient {
 public:
  explicit InstallationClient(const core_api::ClientWithResponses& client);

  // POST /api/users/installation. An empty 200 body returns `installation`
  // itself; otherwise the installation the cloud echoed (id, platform and
  // the six optional texts; user id and times empty). "update installation
  // request failed: %w", "failed to update installation: %d", "failed to
  // decode installation response: %w".
  Result<models::Installation> UpdateInstallation(const Ctx& ctx, const models::Installation& installation) const;

 private:
  std::shared_ptr<core_api::ClientWithResponses> client_;
};

// Thread-safe: no mutable state; the clients under it serve every task.
class LogsClient {
 public:
  // `transfer` configures the plain client of Upload (its CA file, connect
  // and low-speed limits); the proxy switch does not apply to it and the
  // overall time-out is 900 s.
  LogsClient(const core_api::ClientWithResponses& client, const middleware::HTTPClientOptions& transfer);

  // GET /api/logs/upload-url: the presigned PUT address. Checks, in order:
  // "invalid installation ID %q: %w" before any request; a failure that is
  // ErrUnauthorized -> ErrNotSignedIn wrapping it (both test true); other
  // failures "get logs upload URL request failed: %w"; 401 -> ErrNotSignedIn;
  // 404 -> "...not registered... (installation %s)"
  // (ErrInstallationNotRegistered); other statuses "get logs upload URL
  // failed with status %d: %s"; an empty address "received empty logs upload
  // URL from server".
  Result<std::string> GetUploadURL(const Ctx& ctx, const std::string& installation_id) const;
  // PUT of the zip archive to the presigned address; any 2xx is success.
  // "create logs upload request: %w", "upload logs: %w" (the transport's
  // reason, without the address), "logs upload failed with status %d: %s"
  // (at most 4096 bytes of the reply).
  Status Upload(const Ctx& ctx, const std::string& url, std::string archive) const;

 private:
  std::shared_ptr<core_api::ClientWithResponses> client_;
  std::shared_ptr<httpclient::HttpRequestDoer> transfer_;
};

// Thread-safe: no mutable state; the clients under it serve every task.
class ThumbnailsClient {
 public:
  // `transfer` configures the plain client of UploadToURL (no overall
  // time-out; connect and low-speed limits as given).
  ThumbnailsClient(const core_api::ClientWithResponses& client, const middleware::HTTPClientOptions& transfer);

  // GET /api/thumbnails/upload-url with deviceId, channelId and fileName
  // (always sent). "invalid device ID %q: %w", then "invalid channel ID %q:
  // %w", before any request; "failed to get upload URL: %w", "failed to get
  // upload URL with status %d: %s", "received empty upload URL from server".
  Result<std::string> GetUploadURL(const Ctx& ctx, const std::string& device_id, const std::string& channel_id,
                                   const std::string& file_name) const;
  // GET /api/thumbnails/download-url: the presigned address of the camera's
  // latest thumbnail. Same checks; "failed to get thumbnail download URL:
  // %w", "failed to get thumbnail download URL with status %d: %s",
  // "received empty thumbnail download URL from server".
  Result<std::string> GetDownloadURL(const Ctx& ctx, const std::string& device_id, const std::string& channel_id) const;
  // PUT of the JPEG file at `file_path`; 200 or 204 is success. "failed to
  // read thumbnail file: %w", "failed to create request: %w", "failed to
  // send request: %w", "thumbnail upload failed with status %d: %s".
  Status UploadToURL(const Ctx& ctx, const std::string& url, const std::string& file_path) const;

 private:
  std::shared_ptr<core_api::ClientWithResponses> client_;
  std::shared_ptr<httpclient::HttpRequestDoer> transfer_;
};

// Thread-safe: no mutable state; the client under it serves every task.
class UserClient {
 public:
  explicit UserClient(const core_api::ClientWithResponses& client);

  // GET /api/users/profile: the user (id, e-mail, name, address fields,
  // picture as ProfileImage, storage figures). "failed to get user profile:
  // %w", "get user profile failed with status %d: %s", "user profile
  // response missing body".
  Result<models::User> GetUserProfile(const Ctx& ctx) const;

 private:
  std::shared_ptr<core_api::ClientWithResponses> client_;
};

}  // namespace brisol::clients
