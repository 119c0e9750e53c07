// GroupService: camera groups, stored as layouts with an ordered channel
// list, behind the local API's group screen. Each group is answered with the
// channels that can be shown (the channel and its device are live here);
// ids of channels that cannot be shown stay in the stored order, last.
//
//   services::GroupService groups(session, layout_repo, channel_repo);
//   models::Layout wanted;  wanted.Name = "Garden";  wanted.Channels = {{.ID = a}, {.ID = b}};
//   auto group = groups.CreateGroup(ctx, wanted);   // "unknown_camera: <id>" for an unknown channel
//
// Writes carry the origin "user", so the sync round pushes them. No state.
#pragma once

#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "models/records.h"

namespace brisol::repositories {
class ChannelsRepository;
class LayoutRepository;
}  // namespace brisol::repositories
namespace brisol::session {
class Session;
}

namespace brisol::services {

inline constexpr ErrorKind ErrUnknownCamera{"unknown_camera"};

struct Group {
  models::Layout Layout;
  // The layout's channels that can be shown, in its order.
  std::vector<std::string> ChannelIDs;
};

// Thread-safe: implementations serve any request thread.
class GroupServiceInterface {
 public:
  virtual ~GroupServiceInterface() = default;
  virtual Result<Group> CreateGroup(const Ctx& ctx, models::Layout layout) = 0;
  virtual Status DeleteGroup(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<std::vector<Group>> GetGroups(const Ctx& ctx) = 0;
  virtual Result<Group> UpdateGroup(const Ctx& ctx, models::Layout layout) = 0;
};

// Thread-safe: no state of its own beyond the store, which serves any thread.
class GroupService : public GroupServiceInterface {
 public:
  GroupService(session::Session* session, repositories::LayoutRepository* layouts,
               repositories::ChannelsRepository* channels)
      : session_(session), layouts_(layouts), channels_(channels) {}

  // The layout's Channels name the wanted channels (only their ids count),
  // in order.
  Result<Group> CreateGroup(const Ctx& ctx, models::Layout layout) override;
  Status DeleteGroup(const Ctx& ctx, const std::string& id) override;
  // Sorted by name (byte order).
  Result<std::vector<Group>> GetGroups(const Ctx& ctx) override;
  // Name, colour, icon, HD preference and channels from `layout`; the rest
  // from the stored group.
  Result<Group> UpdateGroup(const Ctx& ctx, models::Layout layout) override;

 private:
  Result<Group> ToGroup(const Ctx& ctx, models::Layout layout);
  Result<bool> CanShow(const Ctx& ctx, const std::string& channel_id);
  Status RequireKnown(const Ctx& ctx, const std::vector<std::string>& ids);

  session::Session* session_;
  repositories::LayoutRepository* layouts_;
  repositories::ChannelsRepository* channels_;
};

// A layout's channel ids in display order: its channel order, or, when that
// names none, the ids of its linked channels.
std::vector<std::string> EffectiveChannelOrder(const models::Layout& layout);

}  // namespace brisol::services
