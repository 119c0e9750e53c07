// AuthService: signs the hub's user in and out.
//
// Towards the cloud it signs in with e-mail and password, keeps the cloud
// token pair in the stored Auth record and in the in-memory token store, and
// refreshes it on request. Towards the local web interface and command line
// it performs the local login: the hub belongs to one user; that user's
// first login goes through the cloud and stores the user with a bcrypt hash
// of the password; later logins are checked against the hash and work
// offline. Every successful local login issues a new local session token
// (an HS256 JWT valid one hour), stored in the Auth record.
//
//   services::AuthService auth({.Session = session, .Auth = auth_repo, .Users = user_repo, .Client = &auth_client,
//                               .Tokens = cloud.Tokens(), .UserProfiles = &users, .Sync = &sync, ...});
//   auth.SetBeforeLogout([&webrtc] { webrtc.Stop(); });
//   auto token = auth.LocalLogin(ctx, email, password);
//   auth.Logout(ctx);   // also empties the token store
//
// Log lines carry the tag "auth_service". Passwords and tokens never reach a
// log line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "models/account.h"
#include "services/sockets/hub_commands.h"

namespace brisol::analytics {
class AnalyticsServiceInterface;
}
namespace brisol::clients {
class AuthClient;
}
namespace brisol::middleware {
class TokenStore;
}
namespace brisol::notifications {
class Notifier;
}
namespace brisol::repositories {
class AuthRepository;
class UserRepository;
}  // namespace brisol::repositories
namespace brisol::session {
class Session;
}

namespace brisol::services {

class SyncServiceInterface;
class UserService;

// bcrypt hashes: "$2b$" at cost 10 (libcrypt). A password longer than 72
// bytes, or holding a NUL byte, is refused rather than cut short, since the
// algorithm reads no further. The stored hash is verified by the user
// repository, which also takes "$2a$" and "$2y$" hashes.
inline constexpr size_t kMaxPasswordBytes = 72;
Result<std::string> HashPassword(std::string_view password);
// Whether HashPassword would take the password (the reason when not).
Status CheckHashable(std::string_view password);

// A password change whose new password the hub refuses itself, before the
// cloud is asked: the same as the current one, shorter than 6 characters, or
// one bcrypt cannot take whole. The error's message says which.
inline constexpr ErrorKind ErrNewPasswordRefused{"new password refused"};

// What the local API uses.
// Thread-safe: implementations serve any request thread.
class AuthServiceInterface {
 public:
  virtual ~AuthServiceInterface() = default;
  // The new local session token.
  virtual Result<std::string> LocalLogin(const Ctx& ctx, const std::string& email, const std::string& password) = 0;
  // Checks the credentials for a command-line token (a first login when no
  // user is stored yet).
  virtual Status VerifyCredentials(const Ctx& ctx, const std::string& email, const std::string& password) = 0;
  virtual Status SendPasswordResetEmail(const Ctx& ctx, const std::string& email) = 0;
  virtual Status ChangePassword(const Ctx& ctx, const std::string& current_password,
                                const std::string& new_password) = 0;
};

struct AuthServiceDeps {
  session::Session* Session = nullptr;
  repositories::AuthRepository* Auth = nullptr;
  repositories::UserRepository* Users = nullptr;
  const clients::AuthClient* Client = nullptr;
  std::shared_ptr<middleware::TokenStore> Tokens;
  UserService* UserProfiles = nullptr;
  // May be null: a local login starts no background round.
  SyncServiceInterface* Sync = nullptr;
  // May be null: no "user_logged_in" event.
  notifications::Notifier* Events = nullptr;
  // May be null: no usage events.
  analytics::AnalyticsServiceInterface* Analytics = nullptr;
};

// Thread-safe: its dependencies are set once; the before-logout hook under its own lock.
class AuthService : public AuthServiceInterface, public AuthExecutor {
 public:
  explicit AuthService(AuthServiceDeps deps) : deps_(std::move(deps)) {}
  // Waits for the background rounds that local logins started.
  ~AuthService() override;
  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  Result<std::string> LocalLogin(const Ctx& ctx, const std::string& email, const std::string& password) override;
  Status VerifyCredentials(const Ctx& ctx, const std::string& email, const std::string& password) override;
  Status SendPasswordResetEmail(const Ctx& ctx, const std::string& email) override;
  Status ChangePassword(const Ctx& ctx, const std::string& current_password, const std::string& new_password) override;

  // The cloud sign-in: stores the token pair (replacing every stored row)
  // and puts the access token into the token store.
  Result<models::Auth> Login(const Ctx& ctx, const std::string& email, const std::string& password);
  // Exchanges the stored token pair for a new one.
  Result<models::Auth> RefreshToken(const Ctx& ctx) override;
  // Runs the before-logout function, deletes the stored Auth record, empties
  // the token store and forgets the analytics user. "auth record not found"
  // when nothing was stored.
  Status Logout(const Ctx& ctx) override;
  // Run at the start of every logout (the shell sets the WebRTC service's
  // stop, so no live session outlives the sign-out).
  void SetBeforeLogout(std::function<void()> fn);

 private:
  Result<std::string> FirstLogin(const Ctx& ctx, const std::string& email, const std::string& password);
  Result<std::string> LoginWithRefresh(const Ctx& ctx, const std::string& email, const std::string& password);
  Result<std::string> IssueLocalToken(const Ctx& ctx, const models::User& user);
  void AnnounceLogin(const models::User& user, const std::string& email);
  void IdentifyUser(const Ctx& ctx, const models::User& user, const std::string& login_mode);

  // Set by the constructor; read-only afterwards.
  AuthServiceDeps deps_;
  Mutex before_logout_mu_;
  std::function<void()> before_logout_ GUARDED_BY(before_logout_mu_);
  TaskGroup background_;
};

}  // namespace brisol::services
