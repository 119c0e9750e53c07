#include "repositories/device_repository.h"

#include "database/tables.h"
#include "repositories/relations.h"

namespace brisol::repositories {
namespace {

using database::Bool;
using database::Text;
using models::Device;
using support::ChangePublisher;

constexpr std::string_view kTable = "devices";

class devicesRepository : public DeviceRepository {  // NOLINT: the store's own name
 public:
  devicesRepository(std::shared_ptr<database::Database> db, session::Session& session,
                    std::shared_ptr<notifications::ChangeNotifier> notifier)
      : db_(std::move(db)), session_(&session), publisher_(std::move(notifier), models::kObjectTypeDevice) {}

  Status Create(const Ctx& ctx, Device& device) override {
    auto s = database::RunAtomically(session::DB(ctx, *db_), [&](const database::Conn& conn) -> Status {
      if (auto r = database::Insert(conn, database::DeviceTable(), device); !r) return r;
      for (models::Channel& channel : device.Channels) {
        channel.DeviceID = device.ID;
        if (auto r = relations::InsertChannelTree(conn, channel); !r) return r;
      }
      return Ok();
    });
    if (!s) return s;
    publisher_.Publish(ctx, device.ID, notifications::kOperationCreate);
    for (const models::Channel& channel : device.Channels) {
      publisher_.PublishAs(ctx, channel.ID, notifications::kOperationCreate, models::kObjectTypeChannel);
      relations::PublishProfilesCreated(publisher_, ctx, channel);
    }
    return Ok();
  }

  Status CreateOrUpdate(const Ctx& ctx, Device& device) override {
    auto s = Update(ctx, device);
    if (!s && Is(s.error(), kRecordNotFound)) return Create(ctx, device);
    return s;
  }

  Status Delete(const Ctx& ctx, const std::string& id) override {
    if (auto s = support::DeleteRow(session::DB(ctx, *db_), kTable, id); !s) return s;
    publisher_.Publish(ctx, id, notifications::kOperationDelete);
    return Ok();
  }

  Result<std::vector<Device>> GetAll(const Ctx& ctx) override {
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

  Status SoftDelete(const Ctx& ctx, const std::string& id) override {
    if (auto s = support::SoftDeleteRow(session::DB(ctx, *db_), kTable, id); !s) return s;
    publisher_.Publish(ctx, id, notifications::kOperationUpdate);
    return Ok();
  }

  Status Update(const Ctx& ctx, Device& device) override {
    if (device.ID.empty()) return Unexpected(Error("device ID is required for updates"));
    auto s = support::UpdateByID(session::DB(ctx, *db_), database::DeviceTable(), device,
                                 {"name", "url", "scheme", "host", "port", "path", "model", "manufacturer", "firmware",
                                  "hardware_id", "urn", "mac", "serial_number", "username", "password",
                                  "device_type", "is_demo", "color", "icon", "created_at", "modified_at"});
    if (!s) return s;
    publisher_.Publish(ctx, device.ID, notifications::kOperationUpdate);
    return Ok();
  }

 private:
  Result<std::vector<Device>> Read(const Ctx& ctx, std::string_view tail, const database::Args& args, bool live) {
    auto conn = session::DB(ctx, *db_);
    auto devices = database::Find(conn, database::DeviceTable(), tail, args);
    if (!devices) return devices;
    if (auto s = relations::LoadDeviceTree(conn, support::Pointers(*devices), live, live); !s) {
      return Unexpected(s.error());
    }
    return devices;
  }

  Result<Device> ReadOne(const Ctx& ctx, std::string_view where, const database::Args& args, bool live) {
    auto conn = session::DB(ctx, *db_);
    auto device = database::First(conn, database::DeviceTable(), where, args);
    if (!device) return device;
    if (auto s = relations::LoadDeviceTree(conn, {&*device}, live, live); !s) return Unexpected(s.error());
    return device;
  }

  std::shared_ptr<database::Database> db_;
  session::Session* session_;  // held for the composition root; the transaction comes from the context
  ChangePublisher publisher_;
};

}  // namespace

std::unique_ptr<DeviceRepository> NewDeviceRepository(std::shared_ptr<database::Database> db,
                                                      session::Session& session,
                                                      std::shared_ptr<notifications::ChangeNotifier> notifier) {
  return std::make_unique<devicesRepository>(std::move(db), session, std::move(notifier));
}

}  // namespace brisol::repositories
