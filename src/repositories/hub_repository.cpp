/*
 * Stores hubs and rebuilds the tree below them at one of three depths. Reads fetch the hub rows,
 * then LoadRelations walks down level by level: each step collects pointers to the children just
 * loaded and uses them as parents for the next, so the steps cannot be reordered. Writes that
 * touch several tables run in one atomic block and publish a single change for the hub afterwards.
 */
#include "repositories/hub_repository.h"

#include <algorithm>

#include "database/tables.h"
#include "repositories/relations.h"

namespace brisol::repositories {
namespace {

using database::Bool;
using database::Text;
using models::Hub;

// Chooses what LoadRelations fills. kLive gives live hub channels with their hub profiles and
// camera channel, kDeep adds the hub's devices and the camera channel's device, and
// kIncludeDeleted gives hub channels and hub profiles whatever their deleted flag but neither
// devices nor camera channels.
enum class Depth {
  kDeep,            // GetByID
  kLive,            // GetAll
  kIncludeDeleted,  // the IncludeDeleted reads
};

class hubRepository : public HubRepository,
                      private support::TableRepository<models::Hub> {  // the store's own name
 public:
  hubRepository(std::shared_ptr<database::Database> db, std::shared_ptr<notifications::ChangeNotifier> notifier)
      : TableRepository(std::move(db), database::HubTable(), std::move(notifier), models::kObjectTypeHub) {}

  Status AddDevice(const Ctx& ctx, Hub& hub, models::Device& device) override {
    // Checked before anything is written, since a link row with an empty hub id would belong to no
    // hub.
    if (hub.ID.empty()) return Unexpected(Error("hub ID is required to add a device"));
    auto s = database::RunAtomically(DB(ctx), [&](const database::Conn& conn) -> Status {
      // A device row that already exists is left as it is: the fields passed in do not overwrite
      // it.
      if (auto r = database::Insert(conn, database::DeviceTable(), device, /*ignore_existing=*/true); !r) return r;
      auto linked = conn.Exec("INSERT OR IGNORE INTO \"hub_devices\" (\"device_id\", \"hub_id\") VALUES (?, ?)",
                              {Text(device.ID), Text(hub.ID)});
      if (!linked) return Unexpected(linked.error());
      return Ok();
    });
    if (!s) return s;
    // The caller's hub is changed only after the rows are stored. Adding the same device twice
    // leaves one entry in its list, though the update is published each time.
    bool listed =
        std::any_of(hub.Devices.begin(), hub.Devices.end(), [&](const models::Device& d) { return d.ID == device.ID; });
    if (!listed) hub.Devices.push_back(device);
    publisher_.Publish(ctx, hub.ID, notifications::kOperationUpdate);
    return Ok();
  }

  Status CreateOrUpdate(const Ctx& ctx, Hub& hub) override { return UpdateOrCreate(*this, ctx, hub); }

  Status Delete(const Ctx& ctx, const std::string& id) override { return DeleteRecord(ctx, id); }

  Result<std::vector<Hub>> GetAll(const Ctx& ctx) override {
    return Read(ctx, "WHERE \"deleted\" = ?", {Bool(false)}, Depth::kLive);
  }

  Result<std::vector<Hub>> GetAllIncludeDeleted(const Ctx& ctx) override {
    return Read(ctx, "", {}, Depth::kIncludeDeleted);
  }

  Result<Hub> GetByID(const Ctx& ctx, const std::string& id) override {
    return ReadOne(ctx, "\"id\" = ? AND \"deleted\" = ?", {Text(id), Bool(false)}, Depth::kDeep);
  }

  Result<Hub> GetByIDIncludeDeleted(const Ctx& ctx, const std::string& id) override {
    return ReadOne(ctx, "\"id\" = ?", {Text(id)}, Depth::kIncludeDeleted);
  }

  // Passes no operation, so the base's default is published; the hub channel and hub profile
  // stores pass DELETE explicitly.
  Status SoftDelete(const Ctx& ctx, const std::string& id) override { return SoftDeleteRecord(ctx, id); }

  // Inserts the hub with its hub channels and their hub profiles; only the
  // hub's CREATE is published.
  Status Create(const Ctx& ctx, Hub& hub) {
    auto s = database::RunAtomically(DB(ctx), [&](const database::Conn& conn) -> Status {
      if (auto r = database::Insert(conn, database::HubTable(), hub); !r) return r;
      for (models::HubChannel& hc : hub.HubChannels) {
        // The hub's id overwrites whatever the nested hub channel carried, so the children always
        // point to the hub inserted just above.
        hc.HubID = hub.ID;
        if (auto r = relations::InsertHubChannelTree(conn, hc); !r) return r;
      }
      return Ok();
    });
    if (!s) return s;
    publisher_.Publish(ctx, hub.ID, notifications::kOperationCreate);
    return Ok();
  }

  // Create and Update are not in the HubRepository interface; they are public for UpdateOrCreate,
  // which CreateOrUpdate calls with this object. Only the hub's own columns are written, so
  // changes to nested hub channels are not saved here.
  Status Update(const Ctx& ctx, Hub& hub) {
    return UpdateRecord(ctx, hub, "hub ID is required for updates",
                        {"name", "hub_channel_order", "role", "created_at", "modified_at"});
  }

 private:
  // One statement per level, whatever the number of hubs and channels.
  static Status LoadRelations(const database::Conn& conn, const std::vector<Hub*>& hubs, Depth depth) {
    bool live = depth != Depth::kIncludeDeleted;
    if (depth == Depth::kDeep) {
      // Returns a reference so that the preload fills the hub's own list and the pointers taken
      // from it below refer to the stored devices.
      auto devices_of = [](Hub& h) -> std::vector<models::Device>& { return h.Devices; };
      if (auto s = support::PreloadThrough(conn, hubs, database::DeviceTable(), database::kHubDevicesTable, "hub_id",
                                           "device_id", devices_of, true);
          !s) {
        return s;
      }
      // Needs the devices loaded above, as it fills the channels and profiles of exactly those.
      if (auto s = relations::LoadDeviceTree(conn, support::Children(hubs, devices_of), true, true); !s) return s;
    }
    auto hub_channels_of = [](Hub& h) -> std::vector<models::HubChannel>& { return h.HubChannels; };
    if (auto s = support::PreloadMany(
            conn, hubs, database::HubChannelTable(), "hub_id",
            [](const models::HubChannel& c) -> const std::string& { return c.HubID; }, hub_channels_of, live);
        !s) {
      return s;
    }
    // These point into each hub's HubChannels, so those lists must not be resized while the next
    // two loads use them.
    auto hub_channels = support::Children(hubs, hub_channels_of);
    // live is passed twice: once for the hub profiles and once for their camera profiles. GetAll
    // therefore leaves out a soft-deleted camera profile, which the hub channel store's own reads
    // would keep.
    if (auto s = relations::LoadHubProfiles(conn, hub_channels, live, true, live); !s) return s;
    if (depth == Depth::kIncludeDeleted) return Ok();
    // Both remaining depths load the camera channel with its profiles; only kDeep adds the
    // channel's device.
    return relations::LoadHubChannelChannel(conn, hub_channels, /*with_profiles=*/true,
                                            /*with_device=*/depth == Depth::kDeep);
  }

  Result<std::vector<Hub>> Read(const Ctx& ctx, std::string_view tail, const database::Args& args, Depth depth) {
    auto conn = DB(ctx);
    auto hubs = database::Find(conn, database::HubTable(), tail, args);
    if (!hubs) return hubs;
    if (auto s = LoadRelations(conn, support::Pointers(*hubs), depth); !s) return Unexpected(s.error());
    return hubs;
  }

  Result<Hub> ReadOne(const Ctx& ctx, std::string_view where, const database::Args& args, Depth depth) {
    auto conn = DB(ctx);
    auto hub = database::First(conn, database::HubTable(), where, args);
    if (!hub) return hub;
    // The single hub goes through the same level-by-level load as a list of one.
    if (auto s = LoadRelations(conn, {&*hub}, depth); !s) return Unexpected(s.error());
    return hub;
  }
};

}  // namespace

std::unique_ptr<HubRepository> NewHubRepository(std::shared_ptr<database::Database> db, session::Session& /*session*/,
                                                std::shared_ptr<notifications::ChangeNotifier> notifier) {
  return std::make_unique<hubRepository>(std::move(db), std::move(notifier));
}

}  // namespace brisol::repositories
