/*
 * Stores the one local user and checks the password against its bcrypt hash. The writes look up
 * the stored row first and then insert, save or refuse, depending on what they find. Create and
 * Delete publish their change themselves, after the write has succeeded, while Update leaves its
 * work to the UpdateRecord helper of the table base. VerifyPassword goes through FindByEmail, so
 * its lookup errors are the same ones.
 */
#include "repositories/user_repository.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>

#include "database/tables.h"
#include "repositories/repository_support.h"

namespace brisol::repositories {
namespace {

using database::Text;
using models::User;

constexpr std::string_view kTable = "users";

// Whether `password` hashes to the stored bcrypt `hash`.
bool BcryptMatches(const std::string& hash, const std::string& password) {
  // The crypt library also knows other hash schemes, chosen by the prefix, so anything but these
  // bcrypt prefixes is turned away before hashing.
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) return false;
  // crypt_data is too large to put on a small thread stack, and make_unique zeroes it, as crypt_r
  // needs before first use. The result points into this buffer, so it must live until the
  // comparison is done.
  auto data = std::make_unique<crypt_data>();
  const char* computed = ::crypt_r(password.c_str(), hash.c_str(), data.get());
  // crypt_r reports failure either by null or by a text starting with '*', depending on the
  // library, so both are checked.
  if (computed == nullptr || computed[0] == '*') return false;
  size_t n = std::strlen(computed);
  // Lengths are compared first because CRYPTO_memcmp reads n bytes from both sides. It takes the
  // same time wherever the first difference lies, unlike memcmp.
  return n == hash.size() && CRYPTO_memcmp(computed, hash.data(), n) == 0;
}

class userRepository : public UserRepository,
                       private support::TableRepository<models::User> {  // the store's own name
 public:
  userRepository(std::shared_ptr<database::Database> db, std::shared_ptr<notifications::ChangeNotifier> notifier)
      : TableRepository(std::move(db), database::UserTable(), std::move(notifier), models::kObjectTypeUser) {}

  Status Create(const Ctx& ctx, User& user) override {
    // Counting and writing in one transaction keeps a second user out even
    // when two tasks create one at once.
    auto s = database::RunAtomically(DB(ctx), [&](const database::Conn& conn) -> Status {
      auto stored = database::FirstOrNone(conn, database::UserTable(), "");
      if (!stored) return Unexpected(stored.error());
      if (!*stored) return database::Insert(conn, database::UserTable(), user);
      // A record without an id adopts the stored one and overwrites that row. Unlike
      // CreateOrUpdate, nothing but the id is carried over from the stored user.
      if (!user.ID.empty() && user.ID != (*stored)->ID) return Unexpected(kOnlyOneUser);
      user.ID = (*stored)->ID;
      return database::Save(conn, database::UserTable(), user);
    });
    if (!s) return s;
    // Runs only after the transaction succeeded, so a refused user is never announced. Overwriting
    // the stored user is published as a create too.
    publisher_.Publish(ctx, user.ID, notifications::kOperationCreate);
    return Ok();
  }

  Status CreateOrUpdate(const Ctx& ctx, User& user) override {
    if (user.ID.empty()) return Unexpected(Error("user ID is required for create or update operation"));
    auto conn = DB(ctx);
    auto stored = database::FirstOrNone(conn, database::UserTable(), "\"id\" = ?", {Text(user.ID)});
    if (!stored) return Unexpected(stored.error());
    if (!*stored) return database::Insert(conn, database::UserTable(), user);
    // The password is never changed here, and a stored one never cleared.
    if ((*stored)->Password) user.Password = (*stored)->Password;
    // When the stored user has no password, the one in the record is saved. Otherwise the caller's
    // record now holds the stored hash as well.
    return database::Save(conn, database::UserTable(), user);
  }

  Status Delete(const Ctx& ctx, const std::string& id) override {
    auto conn = DB(ctx);
    auto stored = database::FirstOrNone(conn, database::UserTable(), "\"id\" = ?", {Text(id)});
    if (!stored) return Unexpected(stored.error());
    // The lookup is what turns a missing row into "user not found", and it returns before anything
    // is published.
    if (!*stored) return Unexpected(kUserNotFound);
    if (auto s = support::DeleteRow(conn, kTable, id); !s) return s;
    publisher_.Publish(ctx, id, notifications::kOperationDelete);
    return Ok();
  }

  Result<User> FindByEmail(const Ctx& ctx, const std::string& email) override {
    auto user = database::FirstOrNone(DB(ctx), database::UserTable(), "\"email\" = ?", {Text(email)});
    if (!user) return Unexpected(user.error());
    if (!*user) return Unexpected(kUserNotFound);
    return std::move(**user);
  }

  Result<User> GetCurrentUser(const Ctx& ctx) override { return FirstRecord(ctx, ""); }

  Status Update(const Ctx& ctx, User& user) override {
    // Only the listed columns are written, so a new user field needs its column added here. The
    // storage figures are left out on purpose of separation: UpdateStorage writes them.
    return UpdateRecord(ctx, user, "user ID is required for updates",
                        {"email", "password", "name", "first_name", "last_name", "profile_image", "country", "city",
                         "address", "phone_number", "created_at", "modified_at"});
  }

  Status UpdateStorage(const Ctx& ctx, const models::Storage& storage) override {
    auto conn = DB(ctx);
    auto user = database::First(conn, database::UserTable(), "");
    if (!user) return Unexpected(user.error());
    user->Storage = storage;
    // Restricting the write to the three storage columns keeps the other fields of the record read
    // above, possibly outdated by now, from overwriting the row.
    return support::UpdateByID(conn, database::UserTable(), *user,
                               {"storage_used_mb", "storage_limit_mb", "storage_available_mb"});
  }

  Result<bool> VerifyPassword(const Ctx& ctx, const std::string& email, const std::string& password) override {
    auto user = FindByEmail(ctx, email);
    if (!user) return Unexpected(user.error());
    // Keeps "no password set" apart from a wrong password, which is a plain false.
    if (!user->Password) return Unexpected(kUserHasNoPassword);
    return BcryptMatches(*user->Password, password);
  }
};

}  // namespace

std::unique_ptr<UserRepository> NewUserRepository(std::shared_ptr<database::Database> db, session::Session& /*session*/,
                                                  std::shared_ptr<notifications::ChangeNotifier> notifier) {
  return std::make_unique<userRepository>(std::move(db), std::move(notifier));
}

}  // namespace brisol::repositories
