// What the groups routes need of the group service: camera groups stored as
// layouts, each answered with the channel ids that can be shown.
#pragma once

#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "models/records.h"

namespace brisol::controllers {

// A stored layout with its visible channel ids, in order.
struct Group {
  models::Layout Layout;
  std::vector<std::string> ChannelIDs;
};

// A channel id of the request names no stored channel.
inline constexpr ErrorKind ErrUnknownCamera{"unknown_camera"};

class GroupServiceInterface {
 public:
  virtual ~GroupServiceInterface() = default;
  // Sorted by name.
  virtual Result<std::vector<Group>> GetGroups(const Ctx& ctx) = 0;
  // ErrUnknownCamera (wrapped) for an unknown channel id.
  virtual Result<Group> CreateGroup(const Ctx& ctx, models::Layout layout) = 0;
  // The store's not-found error for an unknown group; ErrUnknownCamera.
  virtual Result<Group> UpdateGroup(const Ctx& ctx, models::Layout layout) = 0;
  virtual brisol::Status DeleteGroup(const Ctx& ctx, const std::string& id) = 0;
};

}  // namespace brisol::controllers
