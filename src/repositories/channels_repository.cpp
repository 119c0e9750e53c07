/*
 * Stores channels on top of support::TableRepository, which supplies the connection, the general
 * record operations and the publisher. Most methods only choose a condition: the plain reads ask
 * for rows not marked deleted, the IncludeDeleted ones drop that test. Create does its own work,
 * inserting a channel with its profiles in one transaction and publishing afterwards.
 * GetByIDWithDeviceAndProfiles is the read that also calls the relation loaders.
 */
#include "repositories/channels_repository.h"

#include "database/tables.h"
#include "repositories/relations.h"

namespace brisol::repositories {
namespace {

using database::Bool;
using database::Text;
using models::Channel;

// The table helper is a private base, so its general operations stay hidden and callers reach only
// what ChannelsRepository declares.
class channelsRepository : public ChannelsRepository,
                           private support::TableRepository<models::Channel> {  // the store's own name
 public:
  channelsRepository(std::shared_ptr<database::Database> db, std::shared_ptr<notifications::ChangeNotifier> notifier)
      : TableRepository(std::move(db), database::ChannelTable(), std::move(notifier), models::kObjectTypeChannel) {}

  Status Create(const Ctx& ctx, Channel& channel) override {
    auto s = database::RunAtomically(
        DB(ctx), [&](const database::Conn& conn) -> Status { return relations::InsertChannelTree(conn, channel); });
    // Leaving here on failure keeps listeners from hearing of a channel that was not stored. On
    // success the channel is announced before its profiles, parent first.
    if (!s) return s;
    publisher_.Publish(ctx, channel.ID, notifications::kOperationCreate);
    relations::PublishProfilesCreated(publisher_, ctx, channel);
    return Ok();
  }

  Status CreateOrUpdate(const Ctx& ctx, Channel& channel) override { return UpdateOrCreate(*this, ctx, channel); }

  Status Delete(const Ctx& ctx, const std::string& id) override { return DeleteRecord(ctx, id); }

  Result<std::vector<Channel>> GetAll(const Ctx& ctx) override {
    return FindRecords(ctx, "WHERE \"deleted\" = ?", {Bool(false)});
  }

  Result<std::vector<Channel>> GetAllIncludeDeleted(const Ctx& ctx) override { return FindRecords(ctx, ""); }

  // The test is on the channel's own flag; the device is not looked at, so live channels of a
  // soft-deleted device are still returned.
  Result<std::vector<Channel>> GetByDeviceID(const Ctx& ctx, const std::string& device_id) override {
    return database::Find(DB(ctx), database::ChannelTable(), "WHERE \"device_id\" = ? AND \"deleted\" = ?",
                          {Text(device_id), Bool(false)});
  }

  Result<std::vector<Channel>> GetByDeviceIDIncludeDeleted(const Ctx& ctx, const std::string& device_id) override {
    return FindRecords(ctx, "WHERE \"device_id\" = ?", {Text(device_id)});
  }

  Result<Channel> GetByID(const Ctx& ctx, const std::string& id) override {
    return FirstRecord(ctx, "\"id\" = ? AND \"deleted\" = ?", {Text(id), Bool(false)});
  }

  Result<Channel> GetByIDIncludeDeleted(const Ctx& ctx, const std::string& id) override {
    return FirstRecord(ctx, "\"id\" = ?", {Text(id)});
  }

  Result<std::optional<Channel>> GetByIDWithDeviceAndProfiles(const Ctx& ctx, const std::string& id) override {
    auto conn = DB(ctx);
    auto channel = database::FirstOrNone(conn, database::ChannelTable(), "\"id\" = ? AND \"deleted\" = ?",
                                         {Text(id), Bool(false)});
    // Covers two cases with one return: a failed query passes on its error, and an unknown or
    // soft-deleted channel passes on the empty optional.
    if (!channel || !*channel) return channel;
    // The loaders take a batch of pointers and fill the records in place, so this one-element list
    // must point into the value returned below, not at a copy.
    std::vector<Channel*> one = {&**channel};
    if (auto s = relations::LoadChannelDevice(conn, one, true); !s) return Unexpected(s.error());
    if (auto s = relations::LoadChannelProfiles(conn, one, true); !s) return Unexpected(s.error());
    return channel;
  }

  // The row stays, marked deleted, and the IncludeDeleted reads still find it; Delete removes it
  // altogether.
  Status SoftDelete(const Ctx& ctx, const std::string& id) override { return SoftDeleteRecord(ctx, id); }

  // Only the listed columns are written. The deleted flag is not among them, so an update neither
  // deletes nor restores a channel, and profiles held by the record are not saved.
  Status Update(const Ctx& ctx, Channel& channel) override {
    return UpdateRecord(ctx, channel, "channel ID is required for updates",
                        {"name", "source_token", "device_id", "default_profile_id", "created_at", "modified_at"});
  }
};

}  // namespace

std::unique_ptr<ChannelsRepository> NewChannelsRepository(std::shared_ptr<database::Database> db,
                                                          session::Session& /*session*/,
                                                          std::shared_ptr<notifications::ChangeNotifier> notifier) {
  return std::make_unique<channelsRepository>(std::move(db), std::move(notifier));
}

}  // namespace brisol::repositories
