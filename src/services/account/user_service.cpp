/*
 * Serves the user's profile from the local store, with the cloud as fallback, and refreshes the
 * storage figures at a limited pace. RefreshStorage passes two gates, the in-flight flag and then
 * the time in the current slot, before it fetches. Slots are immutable and replaced whole, which
 * lets ExpireStorageRefresh run during a refresh without a lock.
 */
#include "services/account/user_service.h"

#include "clients/core_clients.h"
#include "logger/logger.h"
#include "repositories/user_repository.h"
#include "session/session.h"

namespace brisol::services {

namespace {
constexpr char kTag[] = "user_service";
constexpr auto kStorageFetchLimit = std::chrono::seconds(10);
constexpr auto kStorageRefreshAfterSuccess = std::chrono::minutes(10);
constexpr auto kStorageRefreshAfterFailure = std::chrono::minutes(1);
}  // namespace

UserService::UserService(UserServiceDeps deps) : deps_(deps), clock_(deps.Now != nullptr ? deps.Now : &RealClock()) {}

Result<models::User> UserService::GetUserProfile(const Ctx& ctx) {
  auto user = deps_.Users->GetCurrentUser(ctx);
  if (user) return user;
  // Only a missing record leads to the cloud; another store error is returned, so a failing store
  // does not set off a fetch.
  if (Is(user.error(), kRecordNotFound)) return FetchUserProfile(ctx);
  return Unexpected(user.error());
}

Result<models::User> UserService::UpdateUserProfile(const Ctx& ctx, models::User user) {
  const Ctx user_ctx = deps_.Session->WithUserOrigin(ctx);
  user.ModifiedAt = models::Timestamp::Now();
  if (auto s = deps_.Users->Update(user_ctx, user); !s) return Unexpected(s.error());
  return user;
}

Result<models::User> UserService::FetchUserProfile(const Ctx& ctx) {
  auto profile = deps_.Client->GetUserProfile(ctx);
  if (!profile) {
    logger::Error(kTag, "Failed to get user profile: {}", profile.error());
    return Unexpected(profile.error());
  }
  if (auto s = deps_.Users->CreateOrUpdate(ctx, *profile); !s) return Unexpected(s.error());
  return profile;
}

Status UserService::RefreshStorage(const Ctx& ctx) {
  // The exchange lets one caller through; others return Ok without waiting for its result. Each
  // later return must clear the flag, or no refresh would run again.
  if (storage_in_flight_.exchange(true)) return Ok();
  std::shared_ptr<const StorageRefreshSlot> slot = storage_slot_.load();
  const Clock::WallTime now = clock_->Now();
  if (slot && now < slot->next) {
    storage_in_flight_ = false;
    return Ok();
  }
  Status result = Ok();
  {
    auto [limited, cancel] = WithTimeout(ctx, kStorageFetchLimit);
    auto profile = deps_.Client->GetUserProfile(limited);
    if (!profile) {
      result = Unexpected(Wrap(profile.error(), "fetch profile for storage usage"));
    } else if (auto s = deps_.Users->UpdateStorage(limited, profile->Storage); !s) {
      result = Unexpected(Wrap(s.error(), "store storage usage"));
    }
    cancel();
  }
  // The time counts from before the fetch: a success begun at 12:00:00 that takes 8 s allows the
  // next at 12:10:00.
  auto next = std::make_shared<const StorageRefreshSlot>(
      StorageRefreshSlot{now + (result ? std::chrono::duration_cast<Clock::Duration>(kStorageRefreshAfterSuccess)
                                       : std::chrono::duration_cast<Clock::Duration>(kStorageRefreshAfterFailure))});
  // An expiry made meanwhile wins over this slot.
  storage_slot_.compare_exchange_strong(slot, next);
  storage_in_flight_ = false;
  return result;
}

// Stores a new slot with the earliest default time, not null: the exchange in RefreshStorage
// compares pointers, and before the first refresh a null would look unchanged.
void UserService::ExpireStorageRefresh() { storage_slot_.store(std::make_shared<const StorageRefreshSlot>()); }

}  // namespace brisol::services
