/*
 * Signs the hub's one user in against a local bcrypt hash, with the cloud as the authority for the
 * first login and for password changes. LocalLogin decides the path: an unknown user goes through
 * FirstLogin, which needs the cloud, and a known one through LoginWithRefresh, which carries on
 * without it. Both end in IssueLocalToken, which adds the session token to the same Auth record
 * that holds the cloud token pair. That record and the in-memory token store are the shared state:
 * signing in and refreshing fill both, and Logout empties both.
 */
#include "services/account/auth_service.h"

#include <crypt.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "analytics/analytics.h"
#include "clients/core_clients.h"
#include "clients/httpclient/http.h"
#include "clients/middleware/token_store.h"
#include "logger/logger.h"
#include "models/field_checks.h"
#include "notifications/notifier.h"
#include "repositories/account_repositories.h"
#include "repositories/user_repository.h"
#include "services/account/user_service.h"
#include "services/sync/sync_service.h"
#include "session/session.h"
#include "utils/jwt.h"

namespace brisol::services {

namespace {

constexpr char kTag[] = "auth_service";
// The cost is a power of two: 10 means 1024 rounds. Raising it slows each hash and each later
// check of it.
constexpr int kBcryptCost = 10;
// Counted in characters, not bytes: five accented letters may fill 10 bytes and are still too
// short.
constexpr size_t kMinNewPasswordCharacters = 6;

// Compares without regard to case, so "Ann@Home" equals "ann@home". The size test comes first
// because std::equal reads as many bytes of b as a has, and the bytes are taken as unsigned
// because tolower is undefined for negative values.
bool SameAddress(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The user properties sent with Identify.
analytics::Properties UserProperties(const models::User& user) {
  analytics::Properties props{{"$email", user.Email}};
  auto add = [&](const char* key, const std::optional<std::string>& value) {
    // Unset and empty fields are left out; the e-mail above is sent whatever it holds.
    if (value && !value->empty()) props[key] = *value;
  };
  add("$name", user.Name);
  add("$first_name", user.FirstName);
  add("$last_name", user.LastName);
  add("country", user.Country);
  add("city", user.City);
  return props;
}

// Whether a failed cloud sign-in never got an answer (the cloud could not
// be reached or the request ran out of time).
bool IsNetworkFailure(const Error& err) { return Is(err, httpclient::kNetworkError) || Is(err, kDeadlineExceeded); }

}  // namespace

// The limit is in bytes and inclusive: 72 plain letters pass, while 40 accented letters of 2 bytes
// each make 80 and are refused.
Status CheckHashable(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    // Said in what the user can count, with why bytes matter.
    return Unexpected(Errorf(
        "password is too long: its {} characters take {} bytes, and the hub keeps a password with a hash that reads "
        "only its first {} bytes (a plain letter or digit takes 1 byte, an accented letter 2, a symbol such as \u20ac "
        "3)",
        models::CharacterCount(password), password.size(), kMaxPasswordBytes));
  }
  // The hasher takes a C string and would stop at the NUL, so any two passwords alike up to that
  // point would share a hash.
  if (password.find('\0') != std::string_view::npos) return Unexpected(Error("password contains a NUL byte"));
  return Ok();
}

Result<std::string> HashPassword(std::string_view password) {
  if (auto s = CheckHashable(password); !s) return Unexpected(s.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libcrypt draws its own from the system, so hashing one
  // password twice gives two different texts. The salt and cost become part of the hash, which is
  // why nothing else needs storing.
  if (::crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof(setting)) == nullptr) {
    return Unexpected(Errorf("making a bcrypt salt: {}", std::strerror(errno)));
  }
  // The work area is tens of kilobytes, too much for a small thread stack, and crypt_r wants it
  // zeroed before first use, which make_unique does.
  auto data = std::make_unique<crypt_data>();
  // A string_view need not end in a NUL, which crypt_r relies on, hence the copy.
  const std::string text(password);
  const char* hash = ::crypt_r(text.c_str(), setting, data.get());
  // libcrypt may report failure with a text starting with "*" instead of null; storing that text
  // would leave a user no password can match. A good hash points into the work area, so it is
  // copied out before that is freed.
  if (hash == nullptr || hash[0] == '*') return Unexpected(Error("bcrypt hashing failed"));
  return std::string(hash);
}

AuthService::~AuthService() {
  // A sync after a sign-in that never ran is done by the next round.
  (void)background_.Wait();
}

// Replaces any earlier function. A logout already under way may still run the one it copied
// before.
void AuthService::SetBeforeLogout(std::function<void()> fn) {
  MutexLock lock(before_logout_mu_);
  before_logout_ = std::move(fn);
}

// Used by the first login and as the fallback when a refresh fails. It touches only the cloud
// token pair; the local session token is added afterwards by IssueLocalToken.
Result<models::Auth> AuthService::Login(const Ctx& ctx, const std::string& email, const std::string& password) {
  logger::Info(kTag, "Logging in with email: {}", email);
  auto tokens = deps_.Client->Login(ctx, email, password);
  // A refused sign-in is not a fault of the hub: the callers tell what it
  // meant (a refused sign-in, offline mode), once.
  if (!tokens) return Unexpected(tokens.error());
  logger::Info(kTag, "Login successful");
  // An answer without an access token leaves the token store as it was.
  if (tokens->AccessToken && !tokens->AccessToken->empty()) deps_.Tokens->Set(*tokens->AccessToken);
  models::Auth stored;
  // The callback returns only a status, so the saved row leaves it through the captured variable.
  // Save is given the transaction's context, not the caller's, to take part in the transaction.
  auto s = deps_.Session->Transaction(ctx, [&](const Ctx& tx) -> Status {
    tokens->ID.clear();  // replaces every stored row
    auto saved = deps_.Auth->Save(tx, *tokens);
    if (!saved) return Unexpected(saved.error());
    stored = std::move(*saved);
    return Ok();
  });
  if (!s) return Unexpected(s.error());
  return stored;
}

// Works on a copy of the stored record and replaces only the token pair, so the row's id and its
// local session token stay. Login, by contrast, clears the id to start afresh.
Result<models::Auth> AuthService::RefreshToken(const Ctx& ctx) {
  auto auth = deps_.Auth->Get(ctx);
  if (!auth) return Unexpected(auth.error());
  // The read itself succeeded here; the empty optional means nobody is signed in.
  if (!*auth) return Unexpected(Error("no auth record found"));
  models::Auth record = **auth;
  // The exchange needs both tokens. A record that IssueLocalToken created during an offline login
  // has neither and ends here, which sends LoginWithRefresh on to a full sign-in.
  if (record.RefreshToken.value_or("").empty() || record.AccessToken.value_or("").empty()) {
    return Unexpected(Error("no backend tokens available to refresh"));
  }
  auto fresh = deps_.Client->RefreshToken(ctx, *record.RefreshToken, *record.AccessToken);
  if (!fresh) return Unexpected(fresh.error());
  record.AccessToken = fresh->AccessToken;
  record.RefreshToken = fresh->RefreshToken;
  if (fresh->AccessToken && !fresh->AccessToken->empty()) deps_.Tokens->Set(*fresh->AccessToken);
  models::Auth stored;
  auto s = deps_.Session->Transaction(ctx, [&](const Ctx& tx) -> Status {
    auto saved = deps_.Auth->Save(tx, record);
    if (!saved) return Unexpected(saved.error());
    stored = std::move(*saved);
    return Ok();
  });
  if (!s) return Unexpected(s.error());
  return stored;
}

// First settles whether the address belongs to the hub's user, then whether that user is stored,
// and only then looks at the password. An address other than the registered one is refused without
// asking the cloud.
Result<std::string> AuthService::LocalLogin(const Ctx& ctx, const std::string& email, const std::string& password) {
  std::string lookup = email;
  auto current = deps_.Users->GetCurrentUser(ctx);
  // Having no user yet is the normal state of a new hub and arrives as either of two error kinds;
  // any other error ends the login.
  if (!current && !Is(current.error(), kRecordNotFound) && !Is(current.error(), repositories::kUserNotFound)) {
    logger::Error(kTag, "Failed to check for existing user: {}", current.error());
    return Unexpected(current.error());
  }
  if (current && !current->Email.empty()) {
    if (!SameAddress(current->Email, email)) {
      logger::Warning(kTag, "Blocked login attempt for {} (registered to {})", email, current->Email);
      return Unexpected(Error("unauthorized: this hub is registered to a different user"));
    }
    // The hub's user in another letter case is still the hub's user.
    lookup = current->Email;
  }
  if (!deps_.Users->FindByEmail(ctx, lookup)) return FirstLogin(ctx, email, password);

  // A password the hasher would not take can never match a stored hash.
  auto match = CheckHashable(password) ? deps_.Users->VerifyPassword(ctx, lookup, password) : Result<bool>(false);
  if (!match) {
    logger::Error(kTag, "Password verification failed: {}", match.error());
    // A check that could not run and a wrong password give the caller the same message; only the
    // log tells them apart.
    return Unexpected(Error("invalid credentials"));
  }
  if (!*match) return Unexpected(Error("invalid credentials"));
  // The stored spelling is passed on because the user is looked up by it again: with "Ann@Home"
  // stored and "ann@home" typed, "Ann@Home" is used.
  return LoginWithRefresh(ctx, lookup, password);
}

// Each step builds on the one before: the cloud accepts the password, the profile is fetched, the
// hash is added to it and the user is stored, and only then is a session token issued. Any failure
// ends the login with a general message, while the cause goes to the log.
Result<std::string> AuthService::FirstLogin(const Ctx& ctx, const std::string& email, const std::string& password) {
  logger::Debug(kTag, "User not found locally, contacting backend for login...");
  // Checked before the cloud is asked, so that a password the hasher
  // refuses leaves no cloud tokens behind.
  if (auto s = CheckHashable(password); !s) {
    logger::Error(kTag, "Failed to hash password: {}", s.error());
    return Unexpected(Error("internal error: password hash failed"));
  }
  if (auto tokens = Login(ctx, email, password); !tokens) {
    // The refusal itself is the caller's one line; a cloud out of reach is
    // worth its cause.
    if (IsNetworkFailure(tokens.error())) {
      logger::Warning(kTag, "Backend login failed: {}", tokens.error());
    } else {
      logger::Debug(kTag, "Backend login failed: {}", tokens.error());
    }
    if (deps_.Analytics != nullptr) {
      deps_.Analytics->Track(ctx, "login_failed",
                             {{"reason", IsNetworkFailure(tokens.error()) ? "network" : "rejected"}});
    }
    // One message covers both a refusal and a cloud out of reach; the log level and the event's
    // reason keep them apart.
    return Unexpected(Error("invalid credentials or backend unavailable"));
  }
  auto user = deps_.UserProfiles->FetchUserProfile(ctx);
  if (!user) {
    logger::Error(kTag, "Failed to fetch user profile after login: {}", user.error());
    return Unexpected(Error("internal error: could not fetch user profile"));
  }
  auto hash = HashPassword(password);
  if (!hash) {
    logger::Error(kTag, "Failed to hash password: {}", hash.error());
    return Unexpected(Error("internal error: password hash failed"));
  }
  // The hash is set on the fetched profile before it is stored, since later logins are checked
  // against it without the cloud.
  user->Password = *hash;
  if (auto s = deps_.Users->CreateOrUpdate(ctx, *user); !s) {
    logger::Error(kTag, "Failed to store user locally: {}", s.error());
    return Unexpected(Error("internal error: could not store user"));
  }
  IdentifyUser(ctx, *user, "online");
  auto token = IssueLocalToken(ctx, *user);
  if (!token) return token;
  AnnounceLogin(*user, email);
  return token;
}

// LocalLogin has already checked the password, so the cloud part is best effort: a token refresh,
// then a full sign-in, then offline mode. Neither failure ends the login; only a missing user or a
// session token that cannot be issued does.
Result<std::string> AuthService::LoginWithRefresh(const Ctx& ctx, const std::string& email,
                                                  const std::string& password) {
  auto user = deps_.Users->FindByEmail(ctx, email);
  if (!user) {
    logger::Error(kTag, "Failed to find user by email: {}", user.error());
    return Unexpected(Error("internal error: could not find user"));
  }
  logger::Debug(kTag, "Attempting to refresh access token for user: {}", email);
  if (auto refreshed = RefreshToken(ctx); !refreshed) {
    logger::Debug(kTag, "Token refresh failed, attempting automatic re-login: {}", refreshed.error());
    logger::Debug(kTag, "Performing automatic re-login for user: {}", email);
    if (auto again = Login(ctx, email, password); !again) {
      logger::Warning(kTag, "Automatic re-login failed: {}", again.error());
      logger::Debug(kTag, "Automatic re-login also failed, continuing in offline mode: {}", again.error());
    } else {
      logger::Info(kTag, "Automatic re-login successful for user: {}", email);
    }
  } else {
    logger::Info(kTag, "Token refresh successful for user: {}", email);
  }
  auto token = IssueLocalToken(ctx, *user);
  if (!token) return token;
  if (deps_.Sync != nullptr) {
    // The round runs in the background so that the login need not wait for it. It uses a
    // background context because the request's own may end with the answer, and the destructor
    // waits for it, so the sync service must outlive this object.
    background_.Go(
        [sync = deps_.Sync] {
          if (auto s = sync->Sync(Ctx::Background(), false); !s) {
            logger::Info(kTag, "Data sync failed (offline mode): {}", s.error());
          }
        },
        "login-sync");
  }
  AnnounceLogin(*user, email);
  IdentifyUser(ctx, *user, "local");
  return token;
}

// Must run after any cloud sign-in or refresh, because it reads the record anew and writes it back
// whole: a copy read earlier would put the old token pair back. The record has one field for the
// session token, so each login overwrites the last one there.
Result<std::string> AuthService::IssueLocalToken(const Ctx& ctx, const models::User& user) {
  auto token = utils::GenerateLocalJWT(user.ID);
  if (!token) {
    logger::Error(kTag, "Failed to generate local JWT: {}", token.error());
    return Unexpected(Error("internal error: could not generate token"));
  }
  auto auth = deps_.Auth->Get(ctx);
  if (!auth) {
    logger::Error(kTag, "Failed to get auth record: {}", auth.error());
    return Unexpected(Error("internal error: could not get auth record"));
  }
  if (*auth) {
    models::Auth record = **auth;
    record.LocalAccessToken = *token;
    if (auto saved = deps_.Auth->Save(ctx, record); !saved) {
      logger::Error(kTag, "Failed to update auth record with local JWT: {}", saved.error());
      return Unexpected(Error("internal error: could not update auth record"));
    }
    return token;
  }
  // Reached when a known user logs in offline with nothing stored, as after a logout. The new
  // record holds the session token alone.
  logger::Debug(kTag, "No auth record found, creating new one for user: {}", user.ID);
  models::Auth record;
  record.LocalAccessToken = *token;
  if (auto saved = deps_.Auth->Save(ctx, record); !saved) {
    logger::Error(kTag, "Failed to create auth record with local JWT: {}", saved.error());
    return Unexpected(Error("internal error: could not create auth record"));
  }
  return token;
}

// The storage refresh is expired even without a notifier, so it comes before the early return. The
// event carries the address its caller passes: as typed after a first login, as stored after a
// later one.
void AuthService::AnnounceLogin(const models::User& user, const std::string& email) {
  if (deps_.UserProfiles != nullptr) deps_.UserProfiles->ExpireStorageRefresh();
  if (deps_.Events == nullptr) return;
  deps_.Events->Publish(
      {std::string(notifications::kEventUserLoggedIn), notifications::UserLoggedInPayload{user.ID, email}});
  logger::Info(kTag, "Published UserLoggedIn event for user: {}", email);
}

// The user is identified before the event is tracked, so that the event counts for that user. The
// mode is "online" after a first login, "local" after a later one and "cli_token" for a
// command-line check.
void AuthService::IdentifyUser(const Ctx& ctx, const models::User& user, const std::string& login_mode) {
  if (deps_.Analytics == nullptr) return;
  deps_.Analytics->Identify(ctx, user.ID, UserProperties(user));
  deps_.Analytics->Track(ctx, "user_login", {{"login_mode", login_mode}});
}

// For a stored user only the hash is checked: no cloud call, no new session token and no sync.
Status AuthService::VerifyCredentials(const Ctx& ctx, const std::string& email, const std::string& password) {
  auto user = deps_.Users->FindByEmail(ctx, email);
  if (!user) {
    // An address not found goes through the whole local login, including its check of who owns the
    // hub. The returned token is dropped, though the login has already saved it in the Auth
    // record.
    auto token = LocalLogin(ctx, email, password);
    if (!token) return Unexpected(token.error());
    return Ok();
  }
  auto match = CheckHashable(password) ? deps_.Users->VerifyPassword(ctx, email, password) : Result<bool>(false);
  if (!match) {
    logger::Error(kTag, "Password verification failed: {}", match.error());
    return Unexpected(Error("invalid credentials"));
  }
  if (!*match) return Unexpected(Error("invalid credentials"));
  IdentifyUser(ctx, *user, "cli_token");
  return Ok();
}

Status AuthService::Logout(const Ctx& ctx) {
  // The function is copied under the lock and run after its release, so it may take its time, or
  // call SetBeforeLogout itself, without a deadlock.
  std::function<void()> before;
  {
    MutexLock lock(before_logout_mu_);
    before = before_logout_;
  }
  if (before) before();
  auto deleted = deps_.Session->Transaction(ctx, [&](const Ctx& tx) { return deps_.Auth->Delete(tx); });
  // Signed out means no later cloud call carries the old token, whatever the
  // store answered.
  deps_.Tokens->Set("");
  // When the deletion fails, the token store is already empty, but the analytics user is kept and
  // no logout is counted.
  if (!deleted) return deleted;
  if (deps_.Analytics != nullptr) {
    deps_.Analytics->Track(ctx, "user_logout", {});
    // Reset comes last, since it forgets the user the logout event belongs to.
    deps_.Analytics->Reset();
  }
  return Ok();
}

Status AuthService::SendPasswordResetEmail(const Ctx& ctx, const std::string& email) {
  auto s = deps_.Client->SendPasswordResetEmail(ctx, email);
  if (!s) {
    // A request the cloud did not accept is answered like an accepted one, so the caller cannot
    // tell the two apart; the log can. Other failures are returned.
    if (Is(s.error(), clients::ErrPasswordResetNotAccepted)) {
      logger::Info(kTag, "Cloud did not accept a password reset request: {}", s.error());
      return Ok();
    }
    logger::Error(kTag, "Failed to request a password reset email: {}", s.error());
    return Unexpected(Wrap(s.error(), "send password reset email"));
  }
  logger::Info(kTag, "Password reset email requested");
  return Ok();
}

// The order keeps cloud and hub in step: the hub's own rules first, then the cloud's change, and
// the local hash last. If the cloud refuses, its error is returned unchanged and the old hash
// stays valid.
Status AuthService::ChangePassword(const Ctx& ctx, const std::string& current_password,
                                   const std::string& new_password) {
  logger::Info(kTag, "Changing password for user");
  if (new_password == current_password) {
    return Unexpected(Error(ErrNewPasswordRefused, "new password cannot be the same as the current password"));
  }
  if (models::CharacterCount(new_password) < kMinNewPasswordCharacters) {
    return Unexpected(Error(ErrNewPasswordRefused, "new password must be at least 6 characters long"));
  }
  // Refused before the cloud changes it, so the two never disagree.
  if (auto s = CheckHashable(new_password); !s) {
    logger::Error(kTag, "Failed to hash new password: {}", s.error());
    // The prefix joins the check's own text, giving for instance "new password contains a NUL
    // byte".
    return Unexpected(Error(ErrNewPasswordRefused, "new " + s.error().Message()));
  }
  if (auto s = deps_.Client->ChangePassword(ctx, current_password, new_password); !s) {
    logger::Error(kTag, "Failed to change password: {}", s.error());
    return s;
  }
  auto user = deps_.Users->GetCurrentUser(ctx);
  if (!user) {
    logger::Error(kTag, "Failed to get current user: {}", user.error());
    return Unexpected(user.error());
  }
  auto hash = HashPassword(new_password);
  if (!hash) {
    logger::Error(kTag, "Failed to hash new password: {}", hash.error());
    return Unexpected(hash.error());
  }
  // Only the hash changes; the rest of the user is written back as read.
  user->Password = *hash;
  if (auto s = deps_.Users->Update(ctx, *user); !s) {
    logger::Error(kTag, "Failed to update user: {}", s.error());
    return s;
  }
  return Ok();
}

}  // namespace brisol::services
