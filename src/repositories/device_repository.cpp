/*
 * Stores devices together with the channels and profiles beneath them. Reads go through Read or
 * ReadOne, which fetch the device rows and then load the tree below them on the same connection,
 * with one flag choosing live records or all. Create writes the tree in a single transaction and
 * publishes it from the top down once that has succeeded. The three address setters share
 * SetLocal, which touches one column and publishes nothing.
 */
#include "repositories/device_repository.h"

#include "database/tables.h"
#include "repositories/relations.h"

namespace brisol::repositories {
namespace {

using database::Bool;
using database::Text;
using models::Device;

class devicesRepository : public DeviceRepository,
                          private support::TableRepository<models::Device> {  // the store's own name
 public:
  devicesRepository(std::shared_ptr<database::Database> db, std::shared_ptr<notifications::ChangeNotifier> notifier)
      : TableRepository(std::move(db), database::DeviceTable(), std::move(notifier), models::kObjectTypeDevice) {}

  Status Create(const Ctx& ctx, Device& device) override {
    // One transaction for the whole tree: an error from any channel undoes the device row too. The
    // device goes first because Insert gives it the id its channels refer to.
    auto s = database::RunAtomically(DB(ctx), [&](const database::Conn& conn) -> Status {
      if (auto r = database::Insert(conn, database::DeviceTable(), device); !r) return r;
      for (models::Channel& channel : device.Channels) {
        // Replaces whatever device id the caller left in the channel, so nested channels cannot
        // end up under another device.
        channel.DeviceID = device.ID;
        if (auto r = relations::InsertChannelTree(conn, channel); !r) return r;
      }
      return Ok();
    });
    if (!s) return s;
    publisher_.Publish(ctx, device.ID, notifications::kOperationCreate);
    for (const models::Channel& channel : device.Channels) {
      // The publisher is set up for device changes, so a channel must name its own type. With two
      // channels the order is device, first channel, its profiles, second channel, its profiles.
      publisher_.PublishAs(ctx, channel.ID, notifications::kOperationCreate, models::kObjectTypeChannel);
      relations::PublishProfilesCreated(publisher_, ctx, channel);
    }
    return Ok();
  }

  // For a device that already exists only the columns listed in Update are written; channels in
  // the record are stored only when this ends in Create.
  Status CreateOrUpdate(const Ctx& ctx, Device& device) override { return UpdateOrCreate(*this, ctx, device); }

  Status Delete(const Ctx& ctx, const std::string& id) override { return DeleteRecord(ctx, id); }

  Result<std::vector<Device>> GetAll(const Ctx& ctx) override {
    // The SQL condition filters devices only; the last argument does the same for the channels and
    // profiles below them. Keep the two in step when adding a read.
    return Read(ctx, "WHERE \"deleted\" = ?", {Bool(false)}, true);
  }

  Result<std::vector<Device>> GetAllIncludeDeleted(const Ctx& ctx) override { return Read(ctx, "", {}, false); }

  Result<Device> GetByID(const Ctx& ctx, const std::string& id) override {
    return ReadOne(ctx, "\"id\" = ? AND \"deleted\" = ?", {Text(id), Bool(false)}, true);
  }

  Result<Device> GetByIDIncludeDeleted(const Ctx& ctx, const std::string& id) override {
    return ReadOne(ctx, "\"id\" = ?", {Text(id)}, false);
  }

  Result<std::vector<Device>> GetByType(const Ctx& ctx, const models::DeviceType& type) override {
    return Read(ctx, "WHERE \"deleted\" = ? AND \"device_type\" = ?", {Bool(false), Text(type)}, true);
  }

  Status SoftDelete(const Ctx& ctx, const std::string& id) override { return SoftDeleteRecord(ctx, id); }

  Status SetUserAddress(const Ctx& ctx, const std::string& id, const std::optional<std::string>& address) override {
    return SetLocal(ctx, "UPDATE \"devices\" SET \"user_address\" = ? WHERE \"id\" = ?", id, address);
  }

  Status SetClaimedAddress(const Ctx& ctx, const std::string& id, const std::optional<std::string>& address) override {
    return SetLocal(ctx, "UPDATE \"devices\" SET \"claimed_address\" = ? WHERE \"id\" = ?", id, address);
  }

  Status SetUnreachedAddress(const Ctx& ctx, const std::string& id,
                             const std::optional<std::string>& address) override {
    return SetLocal(ctx, "UPDATE \"devices\" SET \"unreached_address\" = ? WHERE \"id\" = ?", id, address);
  }

  Status Update(const Ctx& ctx, Device& device) override {
    // The deleted flag is left out along with the three local addresses, so saving a record read
    // some time ago cannot restore a device or put back an old address. A new column must be added
    // here to be saved by updates.
    return UpdateRecord(
        ctx, device, "device ID is required for updates",
        {"name",         "url",         "scheme",      "host",  "port", "path",          "model",
         "manufacturer", "firmware",    "hardware_id", "urn",   "mac",  "serial_number", "username",
         "password",     "device_type", "is_demo",     "color", "icon", "created_at",    "modified_at"});
  }

 private:
  // One local column of the device `id`, written with `sql`.
  Status SetLocal(const Ctx& ctx, const char* sql, const std::string& id, const std::optional<std::string>& value) {
    // The arguments follow the order of the placeholders: value first, then id. A new setter's
    // statement must keep that order.
    auto n = DB(ctx).Exec(sql, {database::ToValue(value), Text(id)});
    if (!n) return Unexpected(n.error());
    // No row matched the id. The statements do not test the deleted flag, so a soft-deleted device
    // can still be written.
    if (*n == 0) return Unexpected(kRecordNotFound);
    return Ok();
  }

  // Here the tail includes the WHERE keyword and may be empty to read every row, while ReadOne
  // takes the bare condition: "WHERE "deleted" = ?" against ""id" = ?".
  Result<std::vector<Device>> Read(const Ctx& ctx, std::string_view tail, const database::Args& args, bool live) {
    auto conn = DB(ctx);
    auto devices = database::Find(conn, database::DeviceTable(), tail, args);
    if (!devices) return devices;
    // The loader gets pointers into the vector and fills the devices in place, so the vector must
    // not grow or be moved before it returns. If loading fails, the whole read fails rather than
    // returning devices with part of their tree.
    if (auto s = relations::LoadDeviceTree(conn, support::Pointers(*devices), live, live); !s) {
      return Unexpected(s.error());
    }
    return devices;
  }

  // A missing device is an error here, not an empty result, and is returned before any channel is
  // loaded.
  Result<Device> ReadOne(const Ctx& ctx, std::string_view where, const database::Args& args, bool live) {
    auto conn = DB(ctx);
    auto device = database::First(conn, database::DeviceTable(), where, args);
    if (!device) return device;
    if (auto s = relations::LoadDeviceTree(conn, {&*device}, live, live); !s) return Unexpected(s.error());
    return device;
  }
};

}  // namespace

std::unique_ptr<DeviceRepository> NewDeviceRepository(std::shared_ptr<database::Database> db,
                                                      session::Session& /*session*/,
                                                      std::shared_ptr<notifications::ChangeNotifier> notifier) {
  return std::make_unique<devicesRepository>(std::move(db), std::move(notifier));
}

}  // namespace brisol::repositories
