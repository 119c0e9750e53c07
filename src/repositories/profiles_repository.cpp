/*
 * Reads and writes profile rows through the shared single-table base, with each override supplying
 * the condition, column list or error text that suits profiles. The base picks the context's
 * transaction or the store itself, runs the statement and, after a successful write, queues the
 * change event until commit. A failed write returns before anything is queued. Plain reads filter
 * on the deleted flag, while their IncludeDeleted twins leave that condition out.
 */
#include "repositories/profiles_repository.h"

#include "database/tables.h"
#include "repositories/repository_support.h"

namespace brisol::repositories {
namespace {

using database::Bool;
using database::Text;
using models::Profile;

class profilesRepository : public ProfilesRepository,
                           private support::TableRepository<models::Profile> {  // the store's own name
 public:
  profilesRepository(std::shared_ptr<database::Database> db, std::shared_ptr<notifications::ChangeNotifier> notifier)
      : TableRepository(std::move(db), database::ProfileTable(), std::move(notifier), models::kObjectTypeProfile) {}

  Status Create(const Ctx& ctx, Profile& profile) override { return InsertRecord(ctx, profile); }

  // Tries Update first and falls back to Create only on the store's not-found error, so one call
  // publishes either "update" or "create". An empty id fails Update's own check and comes back as
  // that error, with no insert.
  Status CreateOrUpdate(const Ctx& ctx, Profile& profile) override { return UpdateOrCreate(*this, ctx, profile); }

  Status Delete(const Ctx& ctx, const std::string& id) override { return DeleteRecord(ctx, id); }

  Result<std::vector<Profile>> GetAll(const Ctx& ctx) override {
    // FindRecords takes the whole tail, WHERE keyword included, whereas FirstRecord takes the bare
    // condition.
    return FindRecords(ctx, "WHERE \"deleted\" = ?", {Bool(false)});
  }

  Result<std::vector<Profile>> GetAllIncludeDeleted(const Ctx& ctx) override { return FindRecords(ctx, ""); }

  Result<Profile> GetByChannelID(const Ctx& ctx, const std::string& channel_id) override {
    // With profiles "a" (deleted), "b" and "c" on one channel, this gives "b"; the IncludeDeleted
    // twin gives "a".
    return FirstRecord(ctx, "\"channel_id\" = ? AND \"deleted\" = ?", {Text(channel_id), Bool(false)});
  }

  Result<Profile> GetByChannelIDIncludeDeleted(const Ctx& ctx, const std::string& channel_id) override {
    return FirstRecord(ctx, "\"channel_id\" = ?", {Text(channel_id)});
  }

  Result<Profile> GetByID(const Ctx& ctx, const std::string& id) override {
    auto profile = FirstRecord(ctx, "\"id\" = ? AND \"deleted\" = ?", {Text(id), Bool(false)});
    // Only the not-found error is translated; a failing store passes through unchanged. The other
    // single-row reads keep kRecordNotFound.
    if (!profile && Is(profile.error(), kRecordNotFound)) return Unexpected(kProfileNotFound);
    return profile;
  }

  Result<Profile> GetByIDIncludeDeleted(const Ctx& ctx, const std::string& id) override {
    return FirstRecord(ctx, "\"id\" = ?", {Text(id)});
  }

  // The event says "update", the base's default here, because the row stays in the table.
  Status SoftDelete(const Ctx& ctx, const std::string& id) override { return SoftDeleteRecord(ctx, id); }

  Status Update(const Ctx& ctx, Profile& profile) override {
    // The deleted flag is not among these columns, so an update neither removes nor revives a
    // profile.
    return UpdateRecord(ctx, profile, "profile ID is required for updates",
                        {"name", "url", "token", "snapshot_url", "width", "height", "channel_id", "transport",
                         "created_at", "modified_at"});
  }
};

}  // namespace

std::unique_ptr<ProfilesRepository> NewProfilesRepository(std::shared_ptr<database::Database> db,
                                                          session::Session& /*session*/,
                                                          std::shared_ptr<notifications::ChangeNotifier> notifier) {
  return std::make_unique<profilesRepository>(std::move(db), std::move(notifier));
}

}  // namespace brisol::repositories
