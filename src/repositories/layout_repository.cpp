/*
 * Stores layouts together with their links to channels, which live in a separate link table.
 * Create and Update write the layout row and then call ReplaceChannels inside the same atomic
 * block, so row and links change together, and the change is published after that. Reads go the
 * other way: fetch the layout rows, then fill Channels from the links.
 */
#include "repositories/layout_repository.h"

#include "database/tables.h"
#include "repositories/repository_support.h"

namespace brisol::repositories {
namespace {

using database::Bool;
using database::Text;
using models::Layout;

// Makes the layout's links exactly the live channels of its Channels; a
// layout without a list keeps its links.
Status ReplaceChannels(const database::Conn& conn, const Layout& layout) {
  // An absent list and an empty list differ: absent returns here with the links untouched, while
  // empty goes on and removes them all.
  if (!layout.Channels) return Ok();
  std::vector<std::string> ids;
  for (const models::Channel& c : *layout.Channels) {
    if (!c.ID.empty()) ids.push_back(c.ID);
  }
  std::vector<std::string> live;
  // Looking the ids up drops those that are unknown or soft-deleted. With no usable id the lookup
  // is skipped and live stays empty.
  if (!ids.empty()) {
    auto channels = database::FindIn(conn, database::ChannelTable(), "id", ids, /*live_only=*/true);
    if (!channels) return Unexpected(channels.error());
    for (const models::Channel& c : *channels) live.push_back(c.ID);
  }
  // The ids travel as one JSON text, so each statement needs just two bound values however many
  // channels there are.
  std::string live_json = database::JsonStringArray(live);
  // Only links that are no longer wanted are removed. With stored links a and b and a list of b, c
  // and a soft-deleted x, live is b and c: this removes a, and the insert below adds c. With an
  // empty live list NOT IN holds for every row, so all the layout's links go.
  auto removed = conn.Exec(
      "DELETE FROM \"channels_layouts\" WHERE \"layout_id\" = ? AND \"channel_id\" NOT IN "
      "(SELECT value FROM json_each(?))",
      {Text(layout.ID), Text(live_json)});
  if (!removed) return Unexpected(removed.error());
  // Nothing is left to link; the delete above has already cleared the layout.
  if (live.empty()) return Ok();
  // OR IGNORE passes over the links that survived the delete, so they need no separate check.
  auto added = conn.Exec(
      "INSERT OR IGNORE INTO \"channels_layouts\" (\"layout_id\", \"channel_id\") "
      "SELECT ?, value FROM json_each(?)",
      {Text(layout.ID), Text(live_json)});
  if (!added) return Unexpected(added.error());
  return Ok();
}

class layoutRepository : public LayoutRepository,
                         private support::TableRepository<models::Layout> {  // the store's own name
 public:
  layoutRepository(std::shared_ptr<database::Database> db, std::shared_ptr<notifications::ChangeNotifier> notifier)
      : TableRepository(std::move(db), database::LayoutTable(), std::move(notifier), models::kObjectTypeLayout) {}

  Status Create(const Ctx& ctx, Layout& layout) override {
    // The layout row goes in before its links, and a failure in either step undoes both.
    auto s = database::RunAtomically(DB(ctx), [&](const database::Conn& conn) -> Status {
      if (auto r = database::Insert(conn, database::LayoutTable(), layout); !r) return r;
      return ReplaceChannels(conn, layout);
    });
    if (!s) return s;
    publisher_.Publish(ctx, layout.ID, notifications::kOperationCreate);
    return Ok();
  }

  Status CreateOrUpdate(const Ctx& ctx, Layout& layout) override { return UpdateOrCreate(*this, ctx, layout); }

  Status Delete(const Ctx& ctx, const std::string& id) override { return DeleteRecord(ctx, id); }

  Result<std::vector<Layout>> GetAll(const Ctx& ctx) override {
    return Read(ctx, "WHERE \"deleted\" = ?", {Bool(false)});
  }

  Result<std::vector<Layout>> GetAllIncludeDeleted(const Ctx& ctx) override { return Read(ctx, "", {}); }

  Result<Layout> GetByID(const Ctx& ctx, const std::string& id) override {
    return ReadOne(ctx, "\"id\" = ? AND \"deleted\" = ?", {Text(id), Bool(false)});
  }

  Result<Layout> GetByIDIncludeDeleted(const Ctx& ctx, const std::string& id) override {
    return ReadOne(ctx, "\"id\" = ?", {Text(id)});
  }

  Status SoftDelete(const Ctx& ctx, const std::string& id) override { return SoftDeleteRecord(ctx, id); }

  Status Update(const Ctx& ctx, Layout& layout) override {
    if (layout.ID.empty()) return Unexpected(Error("layout ID is required for updates"));
    auto s = database::RunAtomically(DB(ctx), [&](const database::Conn& conn) -> Status {
      // Since deleted is among the columns, a caller must set it deliberately: updating with a
      // record whose flag is false brings a soft-deleted layout back.
      auto written = support::UpdateByID(conn, database::LayoutTable(), layout,
                                         {"name", "channel_order", "is_demo", "color", "icon", "role", "resource_users",
                                          "prefer_hd_stream", "created_at", "deleted"},
                                         /*modified_at_when_set=*/true);
      // Returning here keeps the links unchanged when the row could not be written.
      if (!written) return written;
      return ReplaceChannels(conn, layout);
    });
    if (!s) return s;
    publisher_.Publish(ctx, layout.ID, notifications::kOperationUpdate);
    return Ok();
  }

 private:
  // Every layout read lists the linked channels, soft-deleted ones too.
  Status LoadChannels(const database::Conn& conn, const std::vector<Layout*>& layouts) {
    // Each layout gets an empty list first because the accessor below dereferences the optional. A
    // layout without links thus reads back with an empty list, not an absent one. Passing a layout
    // just read to Update therefore rewrites its links and drops those to soft-deleted channels.
    for (Layout* l : layouts) l->Channels.emplace();
    return support::PreloadThrough(
        conn, layouts, database::ChannelTable(), database::kChannelsLayoutsTable, "layout_id", "channel_id",
        [](Layout& l) -> std::vector<models::Channel>& { return *l.Channels; }, /*live_only=*/false);
  }

  Result<std::vector<Layout>> Read(const Ctx& ctx, std::string_view tail, const database::Args& args) {
    auto conn = DB(ctx);
    auto layouts = database::Find(conn, database::LayoutTable(), tail, args);
    if (!layouts) return layouts;
    // The links are read on the same connection as the rows, so both reads belong to the context's
    // transaction when there is one.
    if (auto s = LoadChannels(conn, support::Pointers(*layouts)); !s) return Unexpected(s.error());
    return layouts;
  }

  Result<Layout> ReadOne(const Ctx& ctx, std::string_view where, const database::Args& args) {
    auto conn = DB(ctx);
    auto layout = database::First(conn, database::LayoutTable(), where, args);
    if (!layout) return layout;
    // Fills the one layout in place; if its channels cannot be loaded, the caller gets the error
    // and not a layout with an empty list.
    if (auto s = LoadChannels(conn, {&*layout}); !s) return Unexpected(s.error());
    return layout;
  }
};

}  // namespace

std::unique_ptr<LayoutRepository> NewLayoutRepository(std::shared_ptr<database::Database> db,
                                                      session::Session& /*session*/,
                                                      std::shared_ptr<notifications::ChangeNotifier> notifier) {
  return std::make_unique<layoutRepository>(std::move(db), std::move(notifier));
}

}  // namespace brisol::repositories
