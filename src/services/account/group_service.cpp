/*
 * Converts between stored layouts and the groups callers see. Creating, updating and listing all
 * end in ToGroup, which runs a layout's channel order through CanShow to pick the ids to answer
 * with. Both writes first take the wanted ids from the layout's Channels, have RequireKnown check
 * them, and store them joined as ChannelOrder; an update also reads the stored layout, for the
 * fields and hidden channels it must carry over. A failed lookup ends the call with its error
 * instead of a partial answer.
 */
#include "services/account/group_service.h"

#include <algorithm>
#include <set>

#include "repositories/channels_repository.h"
#include "repositories/layout_repository.h"
#include "session/session.h"

namespace brisol::services {

namespace {

std::vector<std::string> RequestedIDs(const models::Layout& layout) {
  std::vector<std::string> ids;
  if (!layout.Channels) return ids;
  for (const models::Channel& c : *layout.Channels) {
    if (!c.ID.empty()) ids.push_back(c.ID);
  }
  return ids;
}

// RequestedIDs has dropped empty ids by the time its result gets here, so {"a", "b"} becomes "a,b"
// and no ids give an empty string.
std::string JoinIDs(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ',';
    out += id;
  }
  return out;
}

}  // namespace

std::vector<std::string> EffectiveChannelOrder(const models::Layout& layout) {
  auto ids = layout.ChannelOrderIDs();
  if (!ids.empty() || !layout.Channels) return ids;
  for (const models::Channel& c : *layout.Channels) {
    if (!c.ID.empty()) ids.push_back(c.ID);
  }
  return ids;
}

// Has three outcomes: an error when the lookup itself fails, false when the channel, its device or
// the device's ID is missing, and true otherwise. Callers must test the Result before the bool
// inside it.
Result<bool> GroupService::CanShow(const Ctx& ctx, const std::string& channel_id) {
  auto channel = channels_->GetByIDWithDeviceAndProfiles(ctx, channel_id);
  if (!channel) return Unexpected(Wrapf(channel.error(), "group_service: looking up channel {}", channel_id));
  return channel->has_value() && (*channel)->Device.has_value() && !(*channel)->Device->ID.empty();
}

Result<Group> GroupService::ToGroup(const Ctx& ctx, models::Layout layout) {
  Group group;
  for (const std::string& id : EffectiveChannelOrder(layout)) {
    auto shown = CanShow(ctx, id);
    if (!shown) return Unexpected(shown.error());
    if (*shown) group.ChannelIDs.push_back(id);
  }
  group.Layout = std::move(layout);
  return group;
}

// Stops at the first id that fails. Only a record-not-found becomes ErrUnknownCamera, with the id
// in its text; other errors keep their cause, so a store failure is not reported as a wrong id.
// The device is not checked here, so a channel can pass and still be left out by CanShow.
Status GroupService::RequireKnown(const Ctx& ctx, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    auto channel = channels_->GetByID(ctx, id);
    if (channel) continue;
    if (Is(channel.error(), kRecordNotFound)) {
      return Unexpected(Error(ErrUnknownCamera, fmt::format("{}: {}", ErrUnknownCamera.Text(), id)));
    }
    return Unexpected(Wrapf(channel.error(), "group_service: looking up channel {}", id));
  }
  return Ok();
}

Result<std::vector<Group>> GroupService::GetGroups(const Ctx& ctx) {
  auto layouts = layouts_->GetAll(ctx);
  if (!layouts) return Unexpected(layouts.error());
  std::stable_sort(layouts->begin(), layouts->end(),
                   [](const models::Layout& a, const models::Layout& b) { return a.Name < b.Name; });
  std::vector<Group> groups;
  for (models::Layout& layout : *layouts) {
    auto group = ToGroup(ctx, std::move(layout));
    if (!group) return Unexpected(group.error());
    groups.push_back(std::move(*group));
  }
  return groups;
}

Result<Group> GroupService::CreateGroup(const Ctx& ctx, models::Layout layout) {
  const auto ids = RequestedIDs(layout);
  if (auto known = RequireKnown(ctx, ids); !known) return Unexpected(known.error());
  layout.ChannelOrder = JoinIDs(ids);
  layout.CreatedAt = layout.ModifiedAt = models::Timestamp::Now();
  if (auto created = layouts_->Create(session_->WithUserOrigin(ctx), layout); !created) {
    return Unexpected(created.error());
  }
  return ToGroup(ctx, std::move(layout));
}

Result<Group> GroupService::UpdateGroup(const Ctx& ctx, models::Layout layout) {
  auto stored = layouts_->GetByID(ctx, layout.ID);
  if (!stored) return Unexpected(stored.error());
  const auto ids = RequestedIDs(layout);
  if (auto known = RequireKnown(ctx, ids); !known) return Unexpected(known.error());
  // Channels that cannot be shown here (deleted, or of a device this hub
  // does not know) stay in the order, after the requested ones, so that
  // another device of the account still sees them.
  std::vector<std::string> order = ids;
  std::set<std::string> seen(ids.begin(), ids.end());
  // With stored order a, x, b, where x cannot be shown, a request for b gives b, x: b is already
  // in seen, a can be shown and so was left out on purpose, and x is kept.
  for (const std::string& id : EffectiveChannelOrder(*stored)) {
    if (seen.contains(id)) continue;
    auto shown = CanShow(ctx, id);
    if (!shown) return Unexpected(shown.error());
    if (*shown) continue;
    seen.insert(id);
    order.push_back(id);
  }
  layout.ChannelOrder = JoinIDs(order);
  // These fields come from the stored layout, so whatever the caller put in them is overwritten
  // before the write.
  layout.IsDemo = stored->IsDemo;
  layout.Role = stored->Role;
  layout.ResourceUsers = stored->ResourceUsers;
  layout.StampUpdateOf(*stored);
  if (auto updated = layouts_->Update(session_->WithUserOrigin(ctx), layout); !updated) {
    return Unexpected(updated.error());
  }
  return ToGroup(ctx, std::move(layout));
}

Status GroupService::DeleteGroup(const Ctx& ctx, const std::string& id) {
  // Reading first makes a failed lookup end the call before anything is written.
  if (auto stored = layouts_->GetByID(ctx, id); !stored) return Unexpected(stored.error());
  return layouts_->SoftDelete(session_->WithUserOrigin(ctx), id);
}

}  // namespace brisol::services
