/*
 * Reads and writes hub profile rows, attaching to each one read the camera profile its ProfileID
 * refers to. Read and ReadOne share the pattern: fetch from the hub profile table, then fill
 * Profile on the fetched rows through the ProfileKey and ProfileSlot accessors. Writes are handed
 * to the TableRepository base, which does the storing and publishing, with CreateOrUpdate built
 * from this class's own Update and Create.
 */
#include "repositories/hub_profiles_repository.h"

#include "database/tables.h"
#include "repositories/relations.h"

namespace brisol::repositories {
namespace {

using database::Bool;
using database::Text;
using models::HubProfile;

// The explicit reference return type matters: without it the lambda would return a copy, and the
// preload would fill that copy instead of the hub profile.
auto ProfileSlot() {
  return [](HubProfile& p) -> std::optional<models::Profile>& { return p.Profile; };
}
// Gives the id by which a hub profile is matched to its camera profile; it must stay paired with
// ProfileSlot in the preload calls.
auto ProfileKey() {
  return [](const HubProfile& p) -> const std::string& { return p.ProfileID; };
}

class hubProfileRepository : public HubProfilesRepository,
                             private support::TableRepository<models::HubProfile> {  // the store's own name
 public:
  hubProfileRepository(std::shared_ptr<database::Database> db, std::shared_ptr<notifications::ChangeNotifier> notifier)
      : TableRepository(std::move(db), database::HubProfileTable(), std::move(notifier),
                        models::kObjectTypeHubProfile) {}

  Status Create(const Ctx& ctx, HubProfile& hp) override { return InsertRecord(ctx, hp); }

  // Passes this object so that the helper can call Update first and Create only on a not-found
  // error. The hub channel store decides by counting rows instead.
  Status CreateOrUpdate(const Ctx& ctx, HubProfile& hp) override { return UpdateOrCreate(*this, ctx, hp); }

  Status Delete(const Ctx& ctx, const std::string& id) override { return DeleteRecord(ctx, id); }

  Result<std::vector<HubProfile>> GetAll(const Ctx& ctx) override {
    return Read(ctx, "WHERE \"deleted\" = ?", {Bool(false)});
  }

  Result<std::vector<HubProfile>> GetAllIncludeDeleted(const Ctx& ctx) override { return Read(ctx, "", {}); }

  Result<std::vector<HubProfile>> GetByHubChannelID(const Ctx& ctx, const std::string& hub_channel_id) override {
    return Read(ctx, "WHERE \"hub_channel_id\" = ? AND \"deleted\" = ?", {Text(hub_channel_id), Bool(false)});
  }

  Result<HubProfile> GetByID(const Ctx& ctx, const std::string& id) override {
    return ReadOne(ctx, "\"deleted\" = ? AND \"id\" = ?", {Bool(false), Text(id)});
  }

  Result<HubProfile> GetByIDIncludeDeleted(const Ctx& ctx, const std::string& id) override {
    return ReadOne(ctx, "\"id\" = ?", {Text(id)});
  }

  Status SoftDelete(const Ctx& ctx, const std::string& id) override {
    return SoftDeleteRecord(ctx, id, notifications::kOperationDelete);
  }

  // No row with the id (an empty id included) is the store's not-found
  // error, which CreateOrUpdate turns into a Create.
  Status Update(const Ctx& ctx, HubProfile& hp) override {
    // created_at and modified_at are in the list, so the record's values replace the stored ones
    // and a caller has to carry them over. The deleted flag is not listed, so an update neither
    // deletes nor restores.
    return UpdateRecord(
        ctx, hp, "",
        {"name", "web_rtc_url", "rtsp_url", "hls_url", "hub_channel_id", "profile_id", "created_at", "modified_at"});
  }

 private:
  Result<std::vector<HubProfile>> Read(const Ctx& ctx, std::string_view tail, const database::Args& args) {
    auto conn = DB(ctx);
    auto hps = database::Find(conn, database::HubProfileTable(), tail, args);
    if (!hps) return hps;
    // The profiles of all rows are fetched in one call, not one call per row. The final false
    // keeps soft-deleted camera profiles in the result.
    if (auto s = support::PreloadOne(conn, support::Pointers(*hps), database::ProfileTable(), ProfileKey(),
                                     ProfileSlot(), false);
        !s) {
      return Unexpected(s.error());
    }
    return hps;
  }

  Result<HubProfile> ReadOne(const Ctx& ctx, std::string_view where, const database::Args& args) {
    auto conn = DB(ctx);
    auto hp = database::First(conn, database::HubProfileTable(), where, args);
    if (!hp) return hp;
    // The single record takes the same preload as a list, so both kinds of read fill Profile by
    // the same rule. An error here replaces the record already found.
    if (auto s = support::PreloadOne(conn, std::vector<HubProfile*>{&*hp}, database::ProfileTable(), ProfileKey(),
                                     ProfileSlot(), false);
        !s) {
      return Unexpected(s.error());
    }
    return hp;
  }
};

}  // namespace

std::unique_ptr<HubProfilesRepository> NewHubProfileRepository(
    std::shared_ptr<database::Database> db, session::Session& /*session*/,
    std::shared_ptr<notifications::ChangeNotifier> notifier) {
  return std::make_unique<hubProfileRepository>(std::move(db), std::move(notifier));
}

}  // namespace brisol::repositories
