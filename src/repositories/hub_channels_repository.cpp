/*
 * Stores hub channel rows and reads them back with a chosen set of related records. A read method
 * hands a piece of SQL, its bound values and a Preloads value to Read or ReadOne; these fetch the
 * rows first, then pass pointers to them to Load, which fills the relations in place. Record
 * writes go through the TableRepository base or, for the nested insert, through one atomic block,
 * with the change published only after the rows are written. The snapshot settings have their own
 * direct statement outside that path.
 */
#include "repositories/hub_channels_repository.h"

#include "database/tables.h"
#include "repositories/relations.h"

namespace brisol::repositories {
namespace {

using database::Bool;
using database::Text;
using models::HubChannel;

// Only the count in CreateOrUpdate uses this constant; UpdateSnapshotSettings spells the same
// table name inside its SQL, so a rename has to touch both.
constexpr std::string_view kTable = "hub_channels";

// Tells Load which relations to fill; a default value loads none. live_hub_profiles and profile
// have an effect only together with hub_profiles, and channel_profiles only together with channel.
struct Preloads {
  bool hub_profiles = false;
  // On by default, so a read that wants soft-deleted hub profiles has to switch it off, as the two
  // IncludeDeleted reads do.
  bool live_hub_profiles = true;
  bool profile = false;  // each hub profile's camera profile, whatever its deleted flag
  bool channel = false;  // the live camera channel with its live device
  bool channel_profiles = false;
};

class hubChannelRepository : public HubChannelsRepository,
                             private support::TableRepository<models::HubChannel> {  // the store's own name
 public:
  hubChannelRepository(std::shared_ptr<database::Database> db, std::shared_ptr<notifications::ChangeNotifier> notifier)
      : TableRepository(std::move(db), database::HubChannelTable(), std::move(notifier),
                        models::kObjectTypeHubChannel) {}

  Status Create(const Ctx& ctx, HubChannel& hc) override {
    // The hub channel and its nested hub profiles are written as one unit, so a failure on a
    // nested row leaves no partial tree, and the early return below then skips the publish.
    auto s = database::RunAtomically(
        DB(ctx), [&](const database::Conn& conn) -> Status { return relations::InsertHubChannelTree(conn, hc); });
    if (!s) return s;
    publisher_.Publish(ctx, hc.ID, notifications::kOperationCreate);
    return Ok();
  }

  Status CreateOrUpdate(const Ctx& ctx, HubChannel& hc) override {
    // A soft-deleted row still holds the id, so the row that exists is
    // looked for among all rows and updated; only a new id is inserted.
    auto existing = database::Count(DB(ctx), kTable, "\"id\" = ?", {Text(hc.ID)});
    if (!existing) return Unexpected(existing.error());
    // With a soft-deleted row the count is 1, so Update runs. It does not write the deleted flag,
    // so the row gets the new values and stays soft-deleted.
    if (*existing > 0) return Update(ctx, hc);
    return Create(ctx, hc);
  }

  Status Delete(const Ctx& ctx, const std::string& id) override { return DeleteRecord(ctx, id); }

  Result<std::vector<HubChannel>> FindAllByExternalWorkflowId(const Ctx& ctx, const std::string& workflow_id) override {
    // The empty Preloads leaves the relations unloaded: callers get the hub channels' own columns
    // only.
    return Read(ctx, "WHERE \"external_workflow_id\" = ? AND \"deleted\" = ?", {Text(workflow_id), Bool(false)}, {});
  }

  Result<std::vector<HubChannel>> GetAll(const Ctx& ctx) override {
    return Read(ctx, "WHERE \"deleted\" = ?", {Bool(false)}, {.hub_profiles = true, .profile = true, .channel = true});
  }

  Result<std::vector<HubChannel>> GetAllByChannelId(const Ctx& ctx, const std::string& channel_id) override {
    // These hub profiles come without their camera profile; GetAllByChannelIdWithProfiles runs the
    // same query and adds it.
    return Read(ctx, "WHERE \"channel_id\" = ? AND \"deleted\" = ?", {Text(channel_id), Bool(false)},
                {.hub_profiles = true});
  }

  Result<std::vector<HubChannel>> GetAllByChannelIdWithProfiles(const Ctx& ctx,
                                                                const std::string& channel_id) override {
    return Read(ctx, "WHERE \"channel_id\" = ? AND \"deleted\" = ?", {Text(channel_id), Bool(false)},
                {.hub_profiles = true, .profile = true});
  }

  Result<std::vector<HubChannel>> GetAllIncludeDeleted(const Ctx& ctx) override {
    // An empty tail means no WHERE clause, so every row is returned. The camera channel is not
    // loaded here, unlike in GetAll.
    return Read(ctx, "", {}, {.hub_profiles = true, .live_hub_profiles = false, .profile = true});
  }

  Result<std::optional<HubChannel>> GetBestResolutionWithoutWorkflow(const Ctx& ctx) override {
    // Both an empty string and NULL count as having no workflow. The loop below depends on the
    // oldest-first order for its ties and its fallback.
    auto candidates = Read(ctx,
                           "WHERE (\"external_workflow_id\" = '' OR \"external_workflow_id\" IS NULL) AND "
                           "\"deleted\" = ? ORDER BY \"created_at\" ASC",
                           {Bool(false)}, {.hub_profiles = true, .profile = true});
    if (!candidates) return Unexpected(candidates.error());
    HubChannel* chosen = nullptr;
    int64_t best_area = 0;
    for (HubChannel& hc : *candidates) {
      for (const models::HubProfile& hp : hc.HubProfiles) {
        if (!hp.Profile) continue;
        // The cast comes before the multiplication so that the product is formed in 64 bits. A
        // missing width or height gives area 0, which can never beat best_area.
        int64_t area = hp.Profile->Width && hp.Profile->Height
                           ? static_cast<int64_t>(*hp.Profile->Width) * *hp.Profile->Height
                           : 0;
        // The comparison is strict, so the older hub channel wins a tie. With A at 1280x720
        // (921600), then B and C both at 1920x1080 (2073600), B replaces A and C does not replace
        // B.
        if (area > best_area) {
          best_area = area;
          chosen = &hc;
        }
      }
      // Makes the oldest candidate the fallback even when it has no hub profiles or no sizes.
      // best_area is still 0 then, so a later channel with 640x480 (307200) takes its place.
      if (chosen == nullptr) chosen = &hc;
    }
    if (chosen == nullptr) return std::optional<HubChannel>();
    return std::optional<HubChannel>(std::move(*chosen));
  }

  Result<HubChannel> GetByID(const Ctx& ctx, const std::string& id) override {
    return ReadOne(ctx, "\"deleted\" = ? AND \"id\" = ?", {Bool(false), Text(id)},
                   {.hub_profiles = true, .profile = true, .channel = true, .channel_profiles = true});
  }

  Result<HubChannel> GetByIDIncludeDeleted(const Ctx& ctx, const std::string& id) override {
    return ReadOne(ctx, "\"id\" = ?", {Text(id)},
                   {.hub_profiles = true, .live_hub_profiles = false, .profile = true, .channel = true});
  }

  Status SoftDelete(const Ctx& ctx, const std::string& id) override {
    return SoftDeleteRecord(ctx, id, notifications::kOperationDelete);
  }

  Status Update(const Ctx& ctx, HubChannel& hc) override {
    // Columns are written by name, so a new model field is not saved by an update until its column
    // is listed here.
    return UpdateRecord(ctx, hc, "hub channel ID is required for updates",
                        {"name", "hub_id", "channel_id", "is_device_recording_enabled", "is_motion_detection_enabled",
                         "allow_remote_access", "external_workflow_id", "is_event_analysis_notification_enabled",
                         "is_motion_detection_notification_enabled"},
                        /*modified_at_when_set=*/true);
  }

  Status UpdateSnapshotSettings(const Ctx& ctx, const std::string& id, bool enabled,
                                int64_t interval_seconds) override {
    // The values bind to the question marks by position. The condition is the id alone, so a
    // soft-deleted row is updated too, and updated_at is stamped here because the statement does
    // not go through UpdateRecord.
    return support::RequireChanged(DB(ctx).Exec(
        "UPDATE \"hub_channels\" SET \"snapshot_analysis_enabled\" = ?, \"snapshot_interval_seconds\" = ?, "
        "\"updated_at\" = ? WHERE \"id\" = ?",
        {Bool(enabled), database::Int(interval_seconds), database::ToValue(models::Timestamp::Now()), Text(id)}));
  }

 private:
  static Status Load(const database::Conn& conn, const std::vector<HubChannel*>& hcs, const Preloads& p) {
    if (p.hub_profiles) {
      // live_profile is fixed to false: a hub profile keeps its camera profile even after that
      // profile was soft-deleted.
      if (auto s = relations::LoadHubProfiles(conn, hcs, p.live_hub_profiles, p.profile, /*live_profile=*/false); !s) {
        return s;
      }
    }
    if (p.channel) return relations::LoadHubChannelChannel(conn, hcs, p.channel_profiles, /*with_device=*/true);
    return Ok();
  }

  // tail is everything after the table name, so it includes the WHERE keyword and may carry an
  // ORDER BY; ReadOne takes a bare condition without WHERE. The two forms are not interchangeable.
  Result<std::vector<HubChannel>> Read(const Ctx& ctx, std::string_view tail, const database::Args& args,
                                       const Preloads& p) {
    auto conn = DB(ctx);
    auto hcs = database::Find(conn, database::HubChannelTable(), tail, args);
    if (!hcs) return hcs;
    // Load writes through pointers into this vector, so it must not grow or shrink in between. A
    // failed preload discards the rows, so callers never see half-filled records.
    if (auto s = Load(conn, support::Pointers(*hcs), p); !s) return Unexpected(s.error());
    return hcs;
  }

  Result<HubChannel> ReadOne(const Ctx& ctx, std::string_view where, const database::Args& args, const Preloads& p) {
    auto conn = DB(ctx);
    auto hc = database::First(conn, database::HubChannelTable(), where, args);
    if (!hc) return hc;
    // A one-element pointer list lets a single record use the same Load as the lists.
    if (auto s = Load(conn, {&*hc}, p); !s) return Unexpected(s.error());
    return hc;
  }
};

}  // namespace

std::unique_ptr<HubChannelsRepository> NewHubChannelRepository(
    std::shared_ptr<database::Database> db, session::Session& /*session*/,
    std::shared_ptr<notifications::ChangeNotifier> notifier) {
  return std::make_unique<hubChannelRepository>(std::move(db), std::move(notifier));
}

}  // namespace brisol::repositories
