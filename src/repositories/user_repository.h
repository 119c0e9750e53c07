// UserRepository: the single local user. Create, Update and Delete publish
// "user" changes.
#pragma once

#include <memory>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "database/database.h"
#include "models/account.h"
#include "notifications/change_notifier.h"
#include "session/session.h"

namespace brisol::repositories {

inline constexpr ErrorKind kUserNotFound{"user not found"};
inline constexpr ErrorKind kUserHasNoPassword{"user has no password set"};
inline constexpr ErrorKind kOnlyOneUser{"cannot create new user: only one user is allowed in the database"};

// Thread-safe: no state of its own; calls run in the context's transaction or on a pooled connection.
class UserRepository {
 public:
  virtual ~UserRepository() = default;
  // Inserts the user into an empty table; with a user stored, overwrites
  // that user's row under its id, or refuses a record with another id
  // ("cannot create new user: only one user is allowed in the database").
  virtual Status Create(const Ctx& ctx, models::User& user) = 0;
  // Inserts, or saves over the row with the user's id keeping a stored
  // password. Publishes nothing.
  virtual Status CreateOrUpdate(const Ctx& ctx, models::User& user) = 0;
  // "user not found" when no row has the id.
  virtual Status Delete(const Ctx& ctx, const std::string& id) = 0;
  // "user not found" when no user has the address.
  virtual Result<models::User> FindByEmail(const Ctx& ctx, const std::string& email) = 0;
  // The first user; the store's not-found error when there is none.
  virtual Result<models::User> GetCurrentUser(const Ctx& ctx) = 0;
  // Writes the user's columns by id; an absent password clears the stored
  // one.
  virtual Status Update(const Ctx& ctx, models::User& user) = 0;
  // Writes the three storage figures of the first user.
  virtual Status UpdateStorage(const Ctx& ctx, const models::Storage& storage) = 0;
  // Whether `password` matches the user's stored bcrypt hash; a mismatch
  // (or a stored text that is no bcrypt hash) is false without error.
  virtual Result<bool> VerifyPassword(const Ctx& ctx, const std::string& email, const std::string& password) = 0;
};

std::unique_ptr<UserRepository> NewUserRepository(std::shared_ptr<database::Database> db, session::Session& session,
                                                  std::shared_ptr<notifications::ChangeNotifier> notifier);

}  // namespace brisol::repositories
