/*
 * Keeps flat rows of remote hub profiles, found or removed by their own id or by the hub, channel
 * or hub channel they belong to. The public methods fix the SQL condition and pass the value as a
 * bound argument; two private helpers run the lists and the deletes. The connection is asked from
 * the context on each call, so several calls under one transaction commit or roll back together.
 */
#include "repositories/remote_hub_profile_repository.h"

#include "database/tables.h"
#include "repositories/repository_support.h"

namespace brisol::repositories {
namespace {

using database::Text;
using models::RemoteHubProfile;

// The delete call takes a table name rather than the table description the reads use, so this must
// name the same table as RemoteHubProfileTable().
constexpr std::string_view kTable = "remote_hub_profiles";

class remoteHubProfileRepository : public RemoteHubProfileRepository {  // the store's own name
 public:
  explicit remoteHubProfileRepository(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}

  Status DeleteByHubChannelID(const Ctx& ctx, const std::string& hub_channel_id) override {
    return DeleteWhere(ctx, "\"hub_channel_id\" = ?", hub_channel_id);
  }
  Status DeleteByHubID(const Ctx& ctx, const std::string& hub_id) override {
    return DeleteWhere(ctx, "\"hub_id\" = ?", hub_id);
  }
  Status DeleteByID(const Ctx& ctx, const std::string& id) override { return DeleteWhere(ctx, "\"id\" = ?", id); }

  Result<RemoteHubProfile> GetByID(const Ctx& ctx, const std::string& id) override {
    // An id with no row is an error here, as First has no empty answer.
    return database::First(session::DB(ctx, *db_), database::RemoteHubProfileTable(), "\"id\" = ?", {Text(id)});
  }

  Result<std::vector<RemoteHubProfile>> ListAll(const Ctx& ctx) override { return List(ctx, "", {}); }
  Result<std::vector<RemoteHubProfile>> ListByChannelID(const Ctx& ctx, const std::string& channel_id) override {
    return List(ctx, "WHERE \"channel_id\" = ?", {Text(channel_id)});
  }
  Result<std::vector<RemoteHubProfile>> ListByHubChannelID(const Ctx& ctx, const std::string& hub_channel_id) override {
    return List(ctx, "WHERE \"hub_channel_id\" = ?", {Text(hub_channel_id)});
  }
  Result<std::vector<RemoteHubProfile>> ListByHubID(const Ctx& ctx, const std::string& hub_id) override {
    return List(ctx, "WHERE \"hub_id\" = ?", {Text(hub_id)});
  }

  Status Upsert(const Ctx& ctx, RemoteHubProfile& profile) override {
    // Keeping created_at means a row synchronised repeatedly still shows when it was first stored.
    return database::Upsert(session::DB(ctx, *db_), database::RemoteHubProfileTable(), profile,
                            /*keep_created_at=*/true);
  }

 private:
  // The condition is pasted into the statement as it stands and has room for one placeholder,
  // filled by `value`.
  Status DeleteWhere(const Ctx& ctx, std::string_view where, const std::string& value) {
    auto removed = database::DeleteWhere(session::DB(ctx, *db_), kTable, where, {Text(value)});
    if (!removed) return Unexpected(removed.error());
    // The count of removed rows is dropped: deleting a hub with three rows and then deleting it
    // again gives Ok both times.
    return Ok();
  }

  // The tail brings its own WHERE, and its placeholders must match `args` in number and order. An
  // empty tail with no arguments reads the whole table.
  Result<std::vector<RemoteHubProfile>> List(const Ctx& ctx, std::string_view tail, const database::Args& args) {
    return database::Find(session::DB(ctx, *db_), database::RemoteHubProfileTable(), tail, args);
  }

  std::shared_ptr<database::Database> db_;
};

}  // namespace

std::unique_ptr<RemoteHubProfileRepository> NewRemoteHubProfileRepository(std::shared_ptr<database::Database> db) {
  return std::make_unique<remoteHubProfileRepository>(std::move(db));
}

}  // namespace brisol::repositories
