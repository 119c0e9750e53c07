#include "repositories/profiles_repository.h"

#include "database/tables.h"
#include "repositories/repository_support.h"

namespace brisol::repositories {
namespace {

using database::Bool;
using database::Text;
using models::Profile;
using support::ChangePublisher;

constexpr std::string_view kTable = "profiles";

class profilesRepository : public ProfilesRepository {  // NOLINT: the store's own name
 public:
  profilesRepository(std::shared_ptr<database::Database> db, session::Session& session,
                     std::shared_ptr<notifications::ChangeNotifier> notifier)
      : db_(std::move(db)), session_(&session), publisher_(std::move(notifier), models::kObjectTypeProfile) {}

  Status Create(const Ctx& ctx, Profile& profile) override {
    if (auto s = database::Insert(session::DB(ctx, *db_), database::ProfileTable(), profile); !s) return s;
    publisher_.Publish(ctx, profile.ID, notifications::kOperationCreate);
    return Ok();
  }

  Status CreateOrUpdate(const Ctx& ctx, Profile& profile) override {
    auto s = Update(ctx, profile);
    if (!s && Is(s.error(), kRecordNotFound)) return Create(ctx, profile);
    return s;
  }

  Status Delete(const Ctx& ctx, const std::string& id) override {
    if (auto s = support::DeleteRow(session::DB(ctx, *db_), kTable, id); !s) return s;
    publisher_.Publish(ctx, id, notifications::kOperationDelete);
    return Ok();
  }

  Result<std::vector<Profile>> GetAll(const Ctx& ctx) override {
    return database::Find(session::DB(ctx, *db_), database::ProfileTable(), "WHERE \"deleted\" = ?", {Bool(false)});
  }

  Result<std::vector<Profile>> GetAllIncludeDeleted(const Ctx& ctx) override {
    return database::Find(session::DB(ctx, *db_), database::ProfileTable(), "");
  }

  Result<Profile> GetByChannelID(const Ctx& ctx, const std::string& channel_id) override {
    return database::First(session::DB(ctx, *db_), database::ProfileTable(), "\"channel_id\" = ? AND \"deleted\" = ?",
                           {Text(channel_id), Bool(false)});
  }

  Result<Profile> GetByChannelIDIncludeDeleted(const Ctx& ctx, const std::string& channel_id) override {
    return database::First(session::DB(ctx, *db_), database::ProfileTable(), "\"channel_id\" = ?", {Text(channel_id)});
  }

  Result<Profile> GetByID(const Ctx& ctx, const std::string& id) override {
    auto profile = database::First(session::DB(ctx, *db_), database::ProfileTable(), "\"id\" = ? AND \"deleted\" = ?",
                                   {Text(id), Bool(false)});
    if (!profile && Is(profile.error(), kRecordNotFound)) return Unexpected(kProfileNotFound);
    return profile;
  }

  Result<Profile> GetByIDIncludeDeleted(const Ctx& ctx, const std::string& id) override {
    return database::First(session::DB(ctx, *db_), database::ProfileTable(), "\"id\" = ?", {Text(id)});
  }

  Status SoftDelete(const Ctx& ctx, const std::string& id) override {
    if (auto s = support::SoftDeleteRow(session::DB(ctx, *db_), kTable, id); !s) return s;
    publisher_.Publish(ctx, id, notifications::kOperationUpdate);
    return Ok();
  }

  Status Update(const Ctx& ctx, Profile& profile) override {
    if (profile.ID.empty()) return Unexpected(Error("profile ID is required for updates"));
    auto s = support::UpdateByID(session::DB(ctx, *db_), database::ProfileTable(), profile,
                                 {"name", "url", "token", "snapshot_url", "width", "height", "channel_id", "transport",
                                  "created_at", "modified_at"});
    if (!s) return s;
    publisher_.Publish(ctx, profile.ID, notifications::kOperationUpdate);
    return Ok();
  }

 private:
  std::shared_ptr<database::Database> db_;
  session::Session* session_;  // held for the composition root; the transaction comes from the context
  ChangePublisher publisher_;
};

}  // namespace

std::unique_ptr<ProfilesRepository> NewProfilesRepository(std::shared_ptr<database::Database> db,
                                                          session::Session& session,
                                                          std::shared_ptr<notifications::ChangeNotifier> notifier) {
  return std::make_unique<profilesRepository>(std::move(db), session, std::move(notifier));
}

}  // namespace brisol::repositories
