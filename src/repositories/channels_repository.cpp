#include "repositories/channels_repository.h"

#include "database/tables.h"
#include "repositories/relations.h"

namespace brisol::repositories {
namespace {

using database::Bool;
using database::Text;
using models::Channel;
using support::ChangePublisher;

constexpr std::string_view kTable = "channels";

class channelsRepository : public ChannelsRepository {  // NOLINT: the store's own name
 public:
  channelsRepository(std::shared_ptr<database::Database> db, session::Session& session,
                     std::shared_ptr<notifications::ChangeNotifier> notifier)
      : db_(std::move(db)), session_(&session), publisher_(std::move(notifier), models::kObjectTypeChannel) {}

  Status Create(const Ctx& ctx, Channel& channel) override {
    auto s = database::RunAtomically(session::DB(ctx, *db_), [&](const database::Conn& conn) -> Status {
      return relations::InsertChannelTree(conn, channel);
    });
    if (!s) return s;
    publisher_.Publish(ctx, channel.ID, notifications::kOperationCreate);
    relations::PublishProfilesCreated(publisher_, ctx, channel);
    return Ok();
  }

  Status CreateOrUpdate(const Ctx& ctx, Channel& channel) override {
    auto s = Update(ctx, channel);
    if (!s && Is(s.error(), kRecordNotFound)) return Create(ctx, channel);
    return s;
  }

  Status Delete(const Ctx& ctx, const std::string& id) override {
    if (auto s = support::DeleteRow(session::DB(ctx, *db_), kTable, id); !s) return s;
    publisher_.Publish(ctx, id, notifications::kOperationDelete);
    return Ok();
  }

  Result<std::vector<Channel>> GetAll(const Ctx& ctx) override {
    return database::Find(session::DB(ctx, *db_), database::ChannelTable(), "WHERE \"deleted\" = ?", {Bool(false)});
  }

  Result<std::vector<Channel>> GetAllIncludeDeleted(const Ctx& ctx) override {
    return database::Find(session::DB(ctx, *db_), database::ChannelTable(), "");
  }

  Result<std::vector<Channel>> GetByDeviceID(const Ctx& ctx, const std::string& device_id) override {
    return database::Find(session::DB(ctx, *db_), database::ChannelTable(),
                          "WHERE \"device_id\" = ? AND \"deleted\" = ?", {Text(device_id), Bool(false)});
  }

  Result<std::vector<Channel>> GetByDeviceIDIncludeDeleted(const Ctx& ctx, const std::string& device_id) override {
    return database::Find(session::DB(ctx, *db_), database::ChannelTable(), "WHERE \"device_id\" = ?",
                          {Text(device_id)});
  }

  Result<Channel> GetByID(const Ctx& ctx, const std::string& id) override {
    return database::First(session::DB(ctx, *db_), database::ChannelTable(), "\"id\" = ? AND \"deleted\" = ?",
                           {Text(id), Bool(false)});
  }

  Result<Channel> GetByIDIncludeDeleted(const Ctx& ctx, const std::string& id) override {
    return database::First(session::DB(ctx, *db_), database::ChannelTable(), "\"id\" = ?", {Text(id)});
  }

  Result<std::optional<Channel>> GetByIDWithDeviceAndProfiles(const Ctx& ctx, const std::string& id) override {
    auto conn = session::DB(ctx, *db_);
    auto channel =
        database::FirstOrNone(conn, database::ChannelTable(), "\"id\" = ? AND \"deleted\" = ?", {Text(id), Bool(false)});
    if (!channel || !*channel) return channel;
    std::vector<Channel*> one = {&**channel};
    if (auto s = relations::LoadChannelDevice(conn, one, true); !s) return Unexpected(s.error());
    if (auto s = relations::LoadChannelProfiles(conn, one, true); !s) return Unexpected(s.error());
    return channel;
  }

  Status SoftDelete(const Ctx& ctx, const std::string& id) override {
    if (auto s = support::SoftDeleteRow(session::DB(ctx, *db_), kTable, id); !s) return s;
    publisher_.Publish(ctx, id, notifications::kOperationUpdate);
    return Ok();
  }

  Status Update(const Ctx& ctx, Channel& channel) override {
    if (channel.ID.empty()) return Unexpected(Error("channel ID is required for updates"));
    auto s = support::UpdateByID(session::DB(ctx, *db_), database::ChannelTable(), channel,
                                 {"name", "source_token", "device_id", "default_profile_id", "created_at",
                                  "modified_at"});
    if (!s) return s;
    publisher_.Publish(ctx, channel.ID, notifications::kOperationUpdate);
    return Ok();
  }

 private:
  std::shared_ptr<database::Database> db_;
  session::Session* session_;  // held for the composition root; the transaction comes from the context
  ChangePublisher publisher_;
};

}  // namespace

std::unique_ptr<ChannelsRepository> NewChannelsRepository(std::shared_ptr<database::Database> db,
                                                          session::Session& session,
                                                          std::shared_ptr<notifications::ChangeNotifier> notifier) {
  return std::make_unique<channelsRepository>(std::move(db), session, std::move(notifier));
}

}  // namespace brisol::repositories
