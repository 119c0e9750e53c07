// ChannelService and ProfileService: the camera channels and camera
// profiles of the account's devices, as the local API reads and edits them.
// Writes carry the origin "user", so the sync round pushes them.
//
//   services::ChannelService channels(session, channel_repo);
//   auto updated = channels.UpdateChannel(ctx, channel, /*edited_revision=*/std::nullopt);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "models/records.h"

namespace brisol::repositories {
class ChannelsRepository;
class DeviceRepository;
class ProfilesRepository;
}  // namespace brisol::repositories
namespace brisol::session {
class Session;
}

namespace brisol::services {

// Thread-safe: implementations serve any request thread.
class ChannelServiceInterface {
 public:
  virtual ~ChannelServiceInterface() = default;
  virtual Result<std::vector<models::Channel>> GetChannels(const Ctx& ctx) = 0;
  virtual Result<models::Channel> GetChannel(const Ctx& ctx, const std::string& id) = 0;
  // `edited_revision`: the revision the save names (see edited_revision.h).
  virtual Result<models::Channel> UpdateChannel(const Ctx& ctx, models::Channel channel,
                                                std::optional<int64_t> edited_revision) = 0;
};

// Thread-safe: no state of its own beyond the store, which serves any thread.
class ChannelService : public ChannelServiceInterface {
 public:
  ChannelService(session::Session* session, repositories::ChannelsRepository* channels)
      : session_(session), channels_(channels) {}

  Result<std::vector<models::Channel>> GetChannels(const Ctx& ctx) override;
  Result<models::Channel> GetChannel(const Ctx& ctx, const std::string& id) override;
  Result<models::Channel> UpdateChannel(const Ctx& ctx, models::Channel channel,
                                        std::optional<int64_t> edited_revision) override;

 private:
  session::Session* session_;
  repositories::ChannelsRepository* channels_;
};

// Thread-safe: implementations serve any request thread.
class ProfileServiceInterface {
 public:
  virtual ~ProfileServiceInterface() = default;
  virtual Result<std::vector<models::Profile>> GetProfiles(const Ctx& ctx) = 0;
  virtual Result<models::Profile> GetProfile(const Ctx& ctx, const std::string& id) = 0;
  // `edited_revision`: the revision the save names (see edited_revision.h).
  virtual Result<models::Profile> UpdateProfile(const Ctx& ctx, models::Profile profile,
                                                std::optional<int64_t> edited_revision) = 0;
};

// A camera's login (its device's user name and password) goes to the
// addresses of its profiles as they were when it was saved: a profile whose
// stream or snapshot address moves to another scheme, host or port leaves
// the camera without a password until one is typed for the new address.
// Thread-safe: no state of its own beyond the store, which serves any thread.
class ProfileService : public ProfileServiceInterface {
 public:
  ProfileService(session::Session* session, repositories::ProfilesRepository* profiles,
                 repositories::ChannelsRepository* channels, repositories::DeviceRepository* devices)
      : session_(session), profiles_(profiles), channels_(channels), devices_(devices) {}

  Result<std::vector<models::Profile>> GetProfiles(const Ctx& ctx) override;
  Result<models::Profile> GetProfile(const Ctx& ctx, const std::string& id) override;
  Result<models::Profile> UpdateProfile(const Ctx& ctx, models::Profile profile,
                                        std::optional<int64_t> edited_revision) override;

 private:
  // The camera of the channel keeps no password.
  Status ForgetCameraPassword(const Ctx& ctx, const std::string& channel_id);

  session::Session* session_;
  repositories::ProfilesRepository* profiles_;
  repositories::ChannelsRepository* channels_;
  repositories::DeviceRepository* devices_;
};

}  // namespace brisol::services
