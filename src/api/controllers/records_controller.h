// The record family of the inventory: channels, camera profiles, hub
// channels and hub profiles (list, read by id, update of the record the
// body names), and the camera groups.
#pragma once

#include "api/router.h"

namespace brisol::services {
class ChannelServiceInterface;
class ProfileServiceInterface;
class HubChannelServiceInterface;
class HubProfileServiceInterface;
class GroupServiceInterface;
}  // namespace brisol::services

namespace brisol::controllers {

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class ChannelsController {
 public:
  explicit ChannelsController(services::ChannelServiceInterface* s) : channel_service_(s) {}
  void HandleGetChannels(api::Context& c);
  void HandleGetChannel(api::Context& c);
  void HandleUpdateChannel(api::Context& c);

 private:
  services::ChannelServiceInterface* channel_service_;
};

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class ProfilesController {
 public:
  explicit ProfilesController(services::ProfileServiceInterface* s) : profile_service_(s) {}
  void HandleGetProfiles(api::Context& c);
  void HandleGetProfile(api::Context& c);
  void HandleUpdateProfile(api::Context& c);

 private:
  services::ProfileServiceInterface* profile_service_;
};

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class HubChannelsController {
 public:
  explicit HubChannelsController(services::HubChannelServiceInterface* s) : hub_channel_service_(s) {}
  void HandleGetHubChannels(api::Context& c);
  void HandleGetHubChannel(api::Context& c);
  void HandleUpdateHubChannel(api::Context& c);

 private:
  services::HubChannelServiceInterface* hub_channel_service_;
};

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class HubProfilesController {
 public:
  explicit HubProfilesController(services::HubProfileServiceInterface* s) : hub_profile_service_(s) {}
  void HandleGetHubProfiles(api::Context& c);
  void HandleGetHubProfile(api::Context& c);
  void HandleUpdateHubProfile(api::Context& c);

 private:
  services::HubProfileServiceInterface* hub_profile_service_;
};

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class GroupsController {
 public:
  explicit GroupsController(services::GroupServiceInterface* s) : group_service_(s) {}
  void HandleGetGroups(api::Context& c);
  void HandleCreateGroup(api::Context& c);
  void HandleUpdateGroup(api::Context& c);
  void HandleDeleteGroup(api::Context& c);

 private:
  services::GroupServiceInterface* group_service_;
};

}  // namespace brisol::controllers
