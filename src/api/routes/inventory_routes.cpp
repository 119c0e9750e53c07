// The inventory groups: devices, channels, hubs, hub channels, hub
// profiles, profiles and camera groups, all behind the bearer check.
#include <memory>

#include "api/controllers/devices_controller.h"
#include "api/controllers/records_controller.h"
#include "api/routes/routes.h"

namespace brisol::routes {

namespace {

// Builds the entry for a path parameter. The name is fixed to "id", so it fits only patterns that
// hold ":id"; the text is documentation and has no effect on how a request is handled.
api::ParamDoc Id(std::string what) { return {.Name = "id", .Description = std::move(what)}; }

// Describes a 200 answer that carries a record. With list set the body is documented as a list of
// that record: Ok("DeviceDTO", true) stands for many devices, Ok("DeviceDTO") for one.
api::AnswerDoc Ok(std::string record, bool list = false) {
  return {.Status = 200, .Record = std::move(record), .List = list};
}
// Describes an answer that carries the general ResponseDTO instead of a domain record. It serves
// failures such as Msg(400) as well as successes that return no record, such as Msg(200) after a
// delete.
api::AnswerDoc Msg(int status) { return {.Status = status, .Record = "ResponseDTO"}; }
// Listed by every route in this file, since all of them sit behind the bearer check. The refusal
// comes from that check and not from a controller, which is why its record is a plain object and
// not ResponseDTO.
const api::AnswerDoc kUnauthorized{.Status = 401, .Record = "object", .Description = "the bearer check's refusal"};

}  // namespace

// Registers the /devices group only when both the device and the hub service are present;
// otherwise it returns quietly and none of these paths exist. The hub service is needed because
// adding and assigning work on the current hub. The other dependencies are not tested here and go
// to the controller as they are.
void RegisterDevicesRoutes(api::Group& v1, const api::Deps& deps) {
  if (!deps.DeviceService || !deps.HubService) return;
  // Each handler below captures its own copy of this pointer, so the controller outlives this
  // function for as long as a handler is held. One instance serves the whole group, so any state
  // kept in it is shared between requests.
  auto ctl = std::make_shared<controllers::DevicesController>(deps.DeviceService, deps.HubService, deps.OnvifService,
                                                              deps.DiscoveryService, deps.Ingest, deps.StoreVersion);
  // Paths below are relative to this sub-group: "" is /api/v1/devices and "/:id" is
  // /api/v1/devices/:id. Register new routes on g and not on v1, or they miss the bearer check
  // attached here.
  auto g = GuardedGroup(v1, "/devices", deps);
  const std::string tag = "devices";
  g.GET("", [ctl](api::Context& c) { ctl->HandleGetDevices(c); },
        {.Tag = tag, .Summary = "List devices", .Answers = {Ok("DeviceDTO", true), kUnauthorized, Msg(500)}});
  // Marked Long because adding an ONVIF camera queries the device over the network before
  // answering, which would otherwise hold an ordinary handler thread. The 201 answer carries just
  // the new id, hence the record "string".
  g.POST("", [ctl](api::Context& c) { ctl->HandleAddDevice(c); },
         {.Tag = tag,
          .Summary = "Add a device to the current hub",
          .Description = "A stream device by its rtsp:// or rtsps:// address, or an ONVIF camera queried at its "
                         "address; answers the new device's id as a JSON string.",
          .Body = "DeviceDTO",
          .Answers = {{.Status = 201, .Record = "string"}, Msg(400), kUnauthorized, Msg(500)}},
         {.Long = true});
  g.GET("/:id", [ctl](api::Context& c) { ctl->HandleGetDevice(c); },
        {.Tag = tag,
         .Summary = "One device",
         .Params = {Id("device id")},
         .Answers = {Ok("DeviceDTO"), kUnauthorized, Msg(500)}});
  // The body decides which device changes: a PUT to /devices/a with id b in the body updates b.
  // The answer is a ResponseDTO and not the device because its code reports how the camera
  // reacted; a 200 means the change was stored, not that the camera accepted it.
  g.PUT("/:id", [ctl](api::Context& c) { ctl->HandleUpdateDevice(c); },
        {.Tag = tag,
         .Summary = "Update a device",
         .Description = "Changes the device whose id the body carries; without a password the stored one stays "
                        "while the camera keeps its scheme, host, port and user name, and is dropped when the save "
                        "changes any of them (a masked password in the url likewise). "
                        "A camera whose address or login changed is asked before the answer: an ONVIF camera at "
                        "its host and port for its stream addresses, a stream camera for its stream's "
                        "description. When it does not take the change, the change is stored all the same (an "
                        "ONVIF camera's streams keep their addresses) and the answer's code says why: "
                        "\"camera_login_refused\" (the camera refused the login) or \"camera_not_reached\". A "
                        "stream camera's url is the address its stream is pulled from; an ONVIF camera's is its "
                        "http://host:port address, and a new one moves the camera there.",
         .Params = {Id("not read: the body's id names the device")},
         .Body = "DeviceDTO",
         .Answers = {Msg(200), Msg(400), kUnauthorized, Msg(500)}},
        // It waits on the camera: off the ordinary handler threads.
        {.Long = true});
  // Unlike the update above, this acts on the id in the path, as there is no body to name the
  // device.
  g.DELETE("/:id", [ctl](api::Context& c) { ctl->HandleDeleteDevice(c); },
           {.Tag = tag,
            .Summary = "Delete a device",
            .Params = {Id("device id")},
            .Answers = {Msg(200), kUnauthorized, Msg(500)}});
  // Takes no body: the device comes from the path and the target is always the current hub.
  g.PUT("/:id/assign", [ctl](api::Context& c) { ctl->HandleAssignDeviceToHub(c); },
        {.Tag = tag,
         .Summary = "Assign a device to the current hub",
         .Params = {Id("device id")},
         .Answers = {Msg(200), kUnauthorized, Msg(404), Msg(500)}});
  // Waits on the camera like the other add route, so it is Long too. It takes an OnvifDeviceDTO
  // where POST on the group itself takes a DeviceDTO.
  g.POST("/onvif/add", [ctl](api::Context& c) { ctl->HandleAddNewDevice(c); },
         {.Tag = tag,
          .Summary = "Add an ONVIF camera by its address",
          .Body = "OnvifDeviceDTO",
          .Answers = {{.Status = 201, .Record = "string"}, Msg(400), kUnauthorized, Msg(500)}},
         {.Long = true});
}

// Without a channel service the group is left out entirely. Channels can be listed, read and
// updated here, but not created or deleted.
void RegisterChannelsRoutes(api::Group& v1, const api::Deps& deps) {
  if (!deps.ChannelService) return;
  auto ctl = std::make_shared<controllers::ChannelsController>(deps.ChannelService);
  auto g = GuardedGroup(v1, "/channels", deps);
  const std::string tag = "channels";
  g.GET("", [ctl](api::Context& c) { ctl->HandleGetChannels(c); },
        {.Tag = tag, .Summary = "List channels", .Answers = {Ok("ChannelDTO", true), kUnauthorized, Msg(500)}});
  g.GET("/:id", [ctl](api::Context& c) { ctl->HandleGetChannel(c); },
        {.Tag = tag,
         .Summary = "One channel",
         .Params = {Id("channel id")},
         .Answers = {Ok("ChannelDTO"), kUnauthorized, Msg(500)}});
  // Answers with the channel record, whereas a device update answers with a ResponseDTO.
  g.PUT("/:id", [ctl](api::Context& c) { ctl->HandleUpdateChannel(c); },
        {.Tag = tag,
         .Summary = "Update a channel",
         .Params = {Id("not read: the body's id names the channel")},
         .Body = "ChannelDTO",
         .Answers = {Ok("ChannelDTO"), Msg(400), kUnauthorized, Msg(500)}});
}

// Only the hub service decides whether this group exists; the discovery service and the ingest are
// passed on untested.
void RegisterHubsRoutes(api::Group& v1, const api::Deps& deps) {
  if (!deps.HubService) return;
  auto ctl = std::make_shared<controllers::HubsController>(deps.HubService, deps.DiscoveryService, deps.Ingest);
  auto g = GuardedGroup(v1, "/hubs", deps);
  const std::string tag = "hubs";
  g.GET("", [ctl](api::Context& c) { ctl->HandleGetHubs(c); },
        {.Tag = tag, .Summary = "List hubs", .Answers = {Ok("HubDTO", true), kUnauthorized, Msg(500)}});
  // The pattern "/:id" also fits this path, with "current" as the id. Keep the fixed path
  // registered ahead of it.
  g.GET(
      "/current", [ctl](api::Context& c) { ctl->HandleGetCurrentHub(c); },
      {.Tag = tag, .Summary = "This installation's hub", .Answers = {Ok("HubDTO"), kUnauthorized, Msg(404), Msg(500)}});
  g.GET("/current/devices", [ctl](api::Context& c) { ctl->HandleGetCurrentHubDevices(c); },
        {.Tag = tag,
         .Summary = "The current hub's devices",
         .Answers = {Ok("DeviceDTO", true), kUnauthorized, Msg(404), Msg(500)}});
  // Needs no id, as the target is always the current hub. There is no PUT for "/:id", so other
  // hubs can be read through this group but not changed.
  g.PUT("/current", [ctl](api::Context& c) { ctl->HandleUpdateHub(c); },
        {.Tag = tag,
         .Summary = "Rename the current hub",
         .Body = "HubDTO",
         .Answers = {Ok("HubDTO"), Msg(400), kUnauthorized, Msg(500)}});
  // Documented with 200 and the full hub record, so clients should not wait for the 201 that
  // adding a device or a group gives.
  g.POST("", [ctl](api::Context& c) { ctl->HandleAddHub(c); },
         {.Tag = tag,
          .Summary = "Create this installation's hub",
          .Body = "HubCreateDTO",
          .Answers = {Ok("HubDTO"), Msg(400), kUnauthorized, Msg(500)}});
  g.GET(
      "/:id", [ctl](api::Context& c) { ctl->HandleGetHub(c); },
      {.Tag = tag, .Summary = "One hub", .Params = {Id("hub id")}, .Answers = {Ok("HubDTO"), kUnauthorized, Msg(500)}});
}

// Left out when there is no hub channel service. Like channels, the group offers list, read and
// update only.
void RegisterHubChannelsRoutes(api::Group& v1, const api::Deps& deps) {
  if (!deps.HubChannelService) return;
  auto ctl = std::make_shared<controllers::HubChannelsController>(deps.HubChannelService);
  auto g = GuardedGroup(v1, "/hub-channels", deps);
  const std::string tag = "hub-channels";
  g.GET("", [ctl](api::Context& c) { ctl->HandleGetHubChannels(c); },
        {.Tag = tag, .Summary = "List hub channels", .Answers = {Ok("HubChannelDTO", true), kUnauthorized, Msg(500)}});
  g.GET("/:id", [ctl](api::Context& c) { ctl->HandleGetHubChannel(c); },
        {.Tag = tag,
         .Summary = "One hub channel",
         .Params = {Id("hub channel id")},
         .Answers = {Ok("HubChannelDTO"), kUnauthorized, Msg(500)}});
  // The range is documentation text and is not enforced by this registration. By it 1 and 3600 are
  // allowed while 0 and 3601 are not; if the handler's limits change, this string must change with
  // them.
  g.PUT("/:id", [ctl](api::Context& c) { ctl->HandleUpdateHubChannel(c); },
        {.Tag = tag,
         .Summary = "Update a hub channel",
         .Description = "snapshotIntervalSeconds must lie in 1 to 3600.",
         .Params = {Id("not read: the body's id names the hub channel")},
         .Body = "HubChannelDTO",
         .Answers = {Ok("HubChannelDTO"), Msg(400), kUnauthorized, Msg(500)}});
}

// Follows the same pattern as hub channels: no service, no group, and no routes to create or
// delete a record.
void RegisterHubProfilesRoutes(api::Group& v1, const api::Deps& deps) {
  if (!deps.HubProfileService) return;
  auto ctl = std::make_shared<controllers::HubProfilesController>(deps.HubProfileService);
  auto g = GuardedGroup(v1, "/hub-profiles", deps);
  const std::string tag = "hub-profiles";
  g.GET("", [ctl](api::Context& c) { ctl->HandleGetHubProfiles(c); },
        {.Tag = tag, .Summary = "List hub profiles", .Answers = {Ok("HubProfileDTO", true), kUnauthorized, Msg(500)}});
  g.GET("/:id", [ctl](api::Context& c) { ctl->HandleGetHubProfile(c); },
        {.Tag = tag,
         .Summary = "One hub profile",
         .Params = {Id("hub profile id")},
         .Answers = {Ok("HubProfileDTO"), kUnauthorized, Msg(500)}});
  g.PUT("/:id", [ctl](api::Context& c) { ctl->HandleUpdateHubProfile(c); },
        {.Tag = tag,
         .Summary = "Update a hub profile",
         .Params = {Id("not read: the body's id names the record")},
         .Body = "HubProfileDTO",
         .Answers = {Ok("HubProfileDTO"), Msg(400), kUnauthorized, Msg(500)}});
}

// Skipped without a profile service. These are the camera's profiles, kept apart from the hub
// profiles above by their own service, controller and record.
void RegisterProfilesRoutes(api::Group& v1, const api::Deps& deps) {
  if (!deps.ProfileService) return;
  auto ctl = std::make_shared<controllers::ProfilesController>(deps.ProfileService);
  auto g = GuardedGroup(v1, "/profiles", deps);
  const std::string tag = "profiles";
  g.GET("", [ctl](api::Context& c) { ctl->HandleGetProfiles(c); },
        {.Tag = tag, .Summary = "List camera profiles", .Answers = {Ok("ProfileDTO", true), kUnauthorized, Msg(500)}});
  g.GET("/:id", [ctl](api::Context& c) { ctl->HandleGetProfile(c); },
        {.Tag = tag,
         .Summary = "One camera profile",
         .Params = {Id("profile id")},
         .Answers = {Ok("ProfileDTO"), kUnauthorized, Msg(500)}});
  // For example, a new path in the url with the password still masked keeps the stored password,
  // while a move from port 554 to 8554 loses it. A different channelId in the body does not move
  // the profile.
  g.PUT("/:id", [ctl](api::Context& c) { ctl->HandleUpdateProfile(c); },
        {.Tag = tag,
         .Summary = "Update a camera profile",
         .Description = "A masked password in the url stands for the stored one while the url keeps its scheme, "
                        "host, port and user name. A url moved to another scheme, host or port leaves the camera "
                        "without its stored password. The profile stays with its channel (channelId).",
         .Params = {Id("not read: the body's id names the profile")},
         .Body = "ProfileDTO",
         .Answers = {Ok("ProfileDTO"), Msg(400), kUnauthorized, Msg(500)}});
}

// The one group besides devices that can create and delete. It is absent when there is no group
// service.
void RegisterGroupsRoutes(api::Group& v1, const api::Deps& deps) {
  if (!deps.GroupService) return;
  auto ctl = std::make_shared<controllers::GroupsController>(deps.GroupService);
  auto g = GuardedGroup(v1, "/groups", deps);
  const std::string tag = "groups";
  g.GET("", [ctl](api::Context& c) { ctl->HandleGetGroups(c); },
        {.Tag = tag, .Summary = "List camera groups", .Answers = {Ok("GroupDTO", true), kUnauthorized, Msg(500)}});
  g.POST("", [ctl](api::Context& c) { ctl->HandleCreateGroup(c); },
         {.Tag = tag,
          .Summary = "Create a camera group",
          .Body = "GroupInputDTO",
          .Answers = {{.Status = 201, .Record = "GroupDTO"}, Msg(400), kUnauthorized, Msg(500)}});
  // Here the path id names the group, unlike the other "/:id" updates in this file, which read it
  // from the body. GroupInputDTO is the same body that creation takes.
  g.PUT("/:id", [ctl](api::Context& c) { ctl->HandleUpdateGroup(c); },
        {.Tag = tag,
         .Summary = "Replace a camera group",
         .Params = {Id("group id")},
         .Body = "GroupInputDTO",
         .Answers = {Ok("GroupDTO"), Msg(400), kUnauthorized, Msg(404), Msg(500)}});
  // A 204 has no body, so its entry names no record.
  g.DELETE("/:id", [ctl](api::Context& c) { ctl->HandleDeleteGroup(c); },
           {.Tag = tag,
            .Summary = "Delete a camera group",
            .Params = {Id("group id")},
            .Answers = {{.Status = 204}, kUnauthorized, Msg(404), Msg(500)}});
}

}  // namespace brisol::routes
