// UserService: the local copy of the signed-in user's profile, and the
// account's cloud storage figures refreshed at a throttled pace (at most
// every 10 minutes after a success, every minute after a failure; a sign-in
// makes the next refresh run at once).
//
//   services::UserService users({.Session = session, .Users = user_repo, .Client = &user_client});
//   users.RefreshStorage(ctx);   // returns at once while throttled or while another refresh runs
//
// Log lines carry the tag "user_service".
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "models/account.h"

namespace brisol::clients {
class UserClient;
}
namespace brisol::repositories {
class UserRepository;
}
namespace brisol::session {
class Session;
}

namespace brisol::services {

// Thread-safe: implementations serve any request thread.
class UserServiceInterface {
 public:
  virtual ~UserServiceInterface() = default;
  // The stored user; without one, the profile fetched from the cloud.
  virtual Result<models::User> GetUserProfile(const Ctx& ctx) = 0;
  virtual Result<models::User> UpdateUserProfile(const Ctx& ctx, models::User user) = 0;
};

struct UserServiceDeps {
  session::Session* Session = nullptr;
  repositories::UserRepository* Users = nullptr;
  const clients::UserClient* Client = nullptr;
  Clock* Now = nullptr;  // null: the real clock
};

// Thread-safe: the storage refresh slot is atomic; the rest is set once.
class UserService : public UserServiceInterface {
 public:
  explicit UserService(UserServiceDeps deps);

  Result<models::User> GetUserProfile(const Ctx& ctx) override;
  Result<models::User> UpdateUserProfile(const Ctx& ctx, models::User user) override;

  // The profile from the cloud, stored (a stored password hash is kept).
  Result<models::User> FetchUserProfile(const Ctx& ctx);
  // Fetches the storage figures (10 s limit) and stores them, unless a
  // refresh runs or the last one was too recent.
  Status RefreshStorage(const Ctx& ctx);
  // The next RefreshStorage refreshes at once.
  void ExpireStorageRefresh();

 private:
  struct StorageRefreshSlot {
    Clock::WallTime next{};
  };

  UserServiceDeps deps_;
  Clock* clock_;
  std::atomic<std::shared_ptr<const StorageRefreshSlot>> storage_slot_;
  std::atomic<bool> storage_in_flight_{false};
};

}  // namespace brisol::services
