/*
 * Turns requests for channels, profiles, hub channels, hub profiles and groups into service calls
 * and writes the outcome as JSON or as an error. The first four share one path: a list or read
 * hands the service's result straight to Answer, while an update goes through BindUpdate, then
 * field checks, then the service, and ends in Answer. BindUpdate and Checked return false once
 * they have written a refusal, and the handler must then return at once, or the request would be
 * answered twice. Groups follow a path of their own, with the id taken from the route and separate
 * statuses for an unknown camera and a group that is not found.
 */
#include "api/controllers/records_controller.h"

#include "api/dtos/dtos.h"
#include "api/mappers/mappers.h"
#include "api/respond.h"
#include "logger/logger.h"
#include "models/field_checks.h"
#include "services/account/group_service.h"
#include "services/hub/camera_services.h"
#include "services/hub/hub_channel_services.h"

namespace brisol::controllers {

namespace {

// An update refused for what its body holds, naming the member.
void RefuseUpdate(api::Context& c, std::string_view tag, const Error& problem) {
  logger::Error(tag, "Invalid update request: {}", problem.Message());
  api::RespondRefused(c, problem, "Invalid update request: ");
}

// One read, list or update of the family: a field the service refuses is
// answered as such; the fixed message answers any other failure, whose
// cause is only logged.
template <typename T, typename MapFn>
void Answer(api::Context& c, const Result<T>& r, std::string_view tag, std::string_view message, MapFn map) {
  // This test has to come before the general one below, which would otherwise turn a refused field
  // into a 500 and hide from the client which member was at fault.
  if (!r && Is(r.error(), models::ErrInvalidField)) return RefuseUpdate(c, tag, r.error());
  if (!r) {
    logger::Error(tag, "{}: {}", message, r.error().Message());
    return api::RespondError(c, 500, message);
  }
  // Reached only when the result holds a value, so map may dereference it freely and never has to
  // deal with an error.
  c.RawJSON(200, map(*r));
}

// The body of an update, with the members it cannot do without: the id
// that names the record and the links that tie it to the others (an update
// writes the whole record, so a missing link would cut the record loose).
template <typename Record, typename Required>
bool BindUpdate(api::Context& c, std::string_view tag, Record& out, Required required) {
  // Record is deduced from the caller's out argument, so the type of that local decides how the
  // body is decoded.
  auto body = dtos::Decode<Record>(c.Body());
  if (!body) {
    RefuseUpdate(c, tag, body.error());
    return false;
  }
  // The callback returns the name of a missing member, or nothing when all it asks for are there.
  // A channel update that has an id but no deviceId yields "deviceId" here and is refused with "is
  // required".
  if (auto key = required(*body)) {
    RefuseUpdate(c, tag, models::FieldError(*key, "is required", "required"));
    return false;
  }
  // Written only after both checks passed; on a refusal the caller's record keeps its initial
  // state and must not be used.
  out = std::move(*body);
  return true;
}

// The record as the update would store it, checked field by field; false
// once a refusal was answered.
bool Checked(api::Context& c, std::string_view tag, const Status& checked) {
  // A passed check writes no response, so a handler can chain several checks before it calls the
  // service.
  if (checked) return true;
  RefuseUpdate(c, tag, checked.error());
  return false;
}

// Both bounds are inclusive: 1 and 3600 are accepted, 0 and 3601 are refused.
constexpr int64_t kMinSnapshotInterval = 1;
constexpr int64_t kMaxSnapshotInterval = 3600;

}  // namespace

// ---------------------------------------------------------------- channels

void ChannelsController::HandleGetChannels(api::Context& c) {
  // The service's result is a temporary that lives until Answer returns, long enough for the
  // lambda to read it by reference while encoding the list.
  Answer(c, channel_service_->GetChannels(c.RequestCtx()), "channels_controller", "Failed to get channels",
         [](const auto& v) { return dtos::EncodeList(mappers::ToChannelDTOs(v)); });
}

void ChannelsController::HandleGetChannel(api::Context& c) {
  Answer(c, channel_service_->GetChannel(c.RequestCtx(), c.Param("id")), "channels_controller", "Failed to get channel",
         [](const auto& v) { return dtos::Encode(mappers::ToChannelDTO(v)); });
}

void ChannelsController::HandleUpdateChannel(api::Context& c) {
  // The record to update is named by the id in the body; the route's id parameter is not read
  // here.
  dtos::ChannelDTO body;
  if (!BindUpdate(c, "channels_controller", body, [](const dtos::ChannelDTO& b) {
        return dtos::MissingMember({{"id", b.ID}, {"deviceId", b.DeviceID}});
      })) {
    return;
  }
  models::Channel channel = mappers::ToChannelModel(body);
  // The check needs the model intact, so it must stay ahead of the call below, which moves the
  // channel into the service.
  if (!Checked(c, "channels_controller", models::CheckChannel(channel))) return;
  Answer(c, channel_service_->UpdateChannel(c.RequestCtx(), std::move(channel)), "channels_controller",
         "Failed to update channel", [](const auto& v) { return dtos::Encode(mappers::ToChannelDTO(v)); });
}

// ---------------------------------------------------------------- profiles

void ProfilesController::HandleGetProfiles(api::Context& c) {
  Answer(c, profile_service_->GetProfiles(c.RequestCtx()), "profiles_controller", "Failed to get profiles",
         [](const auto& v) { return dtos::EncodeList(mappers::ToProfileDTOs(v)); });
}

void ProfilesController::HandleGetProfile(api::Context& c) {
  Answer(c, profile_service_->GetProfile(c.RequestCtx(), c.Param("id")), "profiles_controller", "Failed to get profile",
         [](const auto& v) { return dtos::Encode(mappers::ToProfileDTO(v)); });
}

void ProfilesController::HandleUpdateProfile(api::Context& c) {
  dtos::ProfileDTO body;
  if (!BindUpdate(c, "profiles_controller", body, [](const dtos::ProfileDTO& b) {
        return dtos::MissingMember({{"id", b.ID}, {"channelId", b.ChannelID}});
      })) {
    return;
  }
  // Kept in a local because its id and URL are still read below; the move into the service has to
  // remain the last use.
  models::Profile profile = mappers::ToProfileModel(body);
  if (!Checked(c, "profiles_controller", models::CheckProfile(profile))) return;
  // A stream the hub pulls keeps an address: an empty one would stop the
  // pull while the camera's record still showed the old one.
  if (profile.URL.empty()) {
    // The stored profile is read only when the new address is empty. If that read fails, or the
    // stored address is empty too, the update goes ahead and the service's own result decides the
    // answer. With a stored address present, the empty new one is put through the address check,
    // so a refusal names "url".
    auto stored = profile_service_->GetProfile(c.RequestCtx(), profile.ID);
    if (stored && !stored->URL.empty() &&
        !Checked(c, "profiles_controller", models::CheckStreamAddress("url", profile.URL))) {
      return;
    }
  }
  Answer(c, profile_service_->UpdateProfile(c.RequestCtx(), std::move(profile)), "profiles_controller",
         "Failed to update profile", [](const auto& v) { return dtos::Encode(mappers::ToProfileDTO(v)); });
}

// ---------------------------------------------------------------- hub channels

void HubChannelsController::HandleGetHubChannels(api::Context& c) {
  Answer(c, hub_channel_service_->GetHubChannels(c.RequestCtx()), "hub_channels_controller",
         "Failed to get hub channels", [](const auto& v) { return dtos::EncodeList(mappers::ToHubChannelDTOs(v)); });
}

void HubChannelsController::HandleGetHubChannel(api::Context& c) {
  Answer(c, hub_channel_service_->GetHubChannel(c.RequestCtx(), c.Param("id")), "hub_channels_controller",
         "Failed to get hub channel", [](const auto& v) { return dtos::Encode(mappers::ToHubChannelDTO(v)); });
}

void HubChannelsController::HandleUpdateHubChannel(api::Context& c) {
  dtos::HubChannelDTO body;
  if (!BindUpdate(c, "hub_channels_controller", body, [](const dtos::HubChannelDTO& b) {
        return dtos::MissingMember({{"id", b.ID}, {"hubId", b.HubID}, {"channelId", b.ChannelID}});
      })) {
    return;
  }
  // Tested on the decoded body, before it is mapped to a model. The answer is built directly
  // instead of through Checked, so this refusal is not logged, and its text takes the limits from
  // the constants, which keeps the two in step.
  if (body.SnapshotIntervalSeconds < kMinSnapshotInterval || body.SnapshotIntervalSeconds > kMaxSnapshotInterval) {
    return api::RespondMessage(
        c, 400,
        fmt::format("snapshotIntervalSeconds must be between {} and {}", kMinSnapshotInterval, kMaxSnapshotInterval),
        false, {}, "snapshotIntervalSeconds");
  }
  // The name shown for the camera everywhere on the hub.
  if (!Checked(c, "hub_channels_controller", models::CheckName("name", body.Name, true))) return;
  // The model is built only here, once the interval and the name have both passed.
  Answer(c, hub_channel_service_->UpdateHubChannel(c.RequestCtx(), mappers::ToHubChannelModel(body)),
         "hub_channels_controller", "Failed to update hub channel",
         [](const auto& v) { return dtos::Encode(mappers::ToHubChannelDTO(v)); });
}

// ---------------------------------------------------------------- hub profiles

void HubProfilesController::HandleGetHubProfiles(api::Context& c) {
  Answer(c, hub_profile_service_->GetHubProfiles(c.RequestCtx()), "hub_profiles_controller",
         "Failed to get hub profiles", [](const auto& v) { return dtos::EncodeList(mappers::ToHubProfileDTOs(v)); });
}

void HubProfilesController::HandleGetHubProfile(api::Context& c) {
  Answer(c, hub_profile_service_->GetHubProfile(c.RequestCtx(), c.Param("id")), "hub_profiles_controller",
         "Failed to get hub profile", [](const auto& v) { return dtos::Encode(mappers::ToHubProfileDTO(v)); });
}

// Besides its own id, a hub profile needs both links, hubChannelId and profileId, before any field
// is checked.
void HubProfilesController::HandleUpdateHubProfile(api::Context& c) {
  dtos::HubProfileDTO body;
  if (!BindUpdate(c, "hub_profiles_controller", body, [](const dtos::HubProfileDTO& b) {
        return dtos::MissingMember({{"id", b.ID}, {"hubChannelId", b.HubChannelID}, {"profileId", b.ProfileID}});
      })) {
    return;
  }
  models::HubProfile hub_profile = mappers::ToHubProfileModel(body);
  // Must run before the next statement, which moves the model away.
  if (!Checked(c, "hub_profiles_controller", models::CheckHubProfile(hub_profile))) return;
  Answer(c, hub_profile_service_->UpdateHubProfile(c.RequestCtx(), std::move(hub_profile)), "hub_profiles_controller",
         "Failed to update hub profile", [](const auto& v) { return dtos::Encode(mappers::ToHubProfileDTO(v)); });
}

// ---------------------------------------------------------------- groups

namespace {

constexpr std::string_view kGroupsTag = "groups_controller";

// Flattens the layout and its camera ids into one object. An icon or color that is not set goes
// out as an empty string, so a client cannot tell it from one stored empty.
dtos::GroupDTO ToGroupDTO(const services::Group& g) {
  dtos::GroupDTO d;
  d.ID = g.Layout.ID;
  d.Name = g.Layout.Name;
  d.Icon = g.Layout.Icon.value_or("");
  d.Color = g.Layout.Color.value_or("");
  d.PreferHDStream = g.Layout.PreferHDStream;
  d.ChannelIDs = g.ChannelIDs;
  d.IsDemo = g.Layout.IsDemo;
  return d;
}

// The word completes both the log line and the answer: "create" gives "Failed to create group".
// The two expected errors are tested first and answered without a log entry; what remains is
// logged with its cause, while the client sees only the fixed text.
void RespondGroupError(api::Context& c, const Error& err, std::string_view word) {
  if (Is(err, services::ErrUnknownCamera))
    return api::RespondError(c, 400, "Unknown camera in channelIds", "unknown_camera");
  if (Is(err, kRecordNotFound)) return api::RespondError(c, 404, "Group not found");
  logger::Error(kGroupsTag, "Failed to {} group: {}", word, err.Message());
  api::RespondError(c, 500, fmt::format("Failed to {} group", word));
}

}  // namespace

void GroupsController::HandleGetGroups(api::Context& c) {
  auto groups = group_service_->GetGroups(c.RequestCtx());
  if (!groups) {
    logger::Error(kGroupsTag, "Failed to get groups: {}", groups.error().Message());
    return api::RespondError(c, 500, "Failed to get groups");
  }
  std::vector<dtos::GroupDTO> out;
  out.reserve(groups->size());
  // The groups keep the order in which the service returned them, and no groups at all gives an
  // empty list with status 200.
  for (const auto& g : *groups) out.push_back(ToGroupDTO(g));
  c.RawJSON(200, dtos::EncodeList(out));
}

void GroupsController::HandleCreateGroup(api::Context& c) {
  auto body = dtos::Decode<dtos::GroupInputDTO>(c.Body());
  if (!body) {
    logger::Error(kGroupsTag, "Invalid create request: {}", body.error().Message());
    return api::RespondRefused(c, body.error(), "Invalid request body: ");
  }
  // A new group has no id yet, so an empty one is passed. A body without channelIds is treated as
  // one with an empty list.
  auto layout = mappers::ToGroupModel("", body->Name, body->Icon, body->Color, body->PreferHDStream,
                                      body->ChannelIDs.value_or(std::vector<std::string>{}));
  // The layout's own check takes precedence over the empty name. If the check fails, its error is
  // reported; if it passes, the condition can only be true because the name is empty, so the "is
  // required" error is made here. The error of s may be read only in the failed case, which the
  // conditional ensures.
  if (auto s = models::CheckLayout(layout); !s || layout.Name.empty()) {
    return api::RespondRefused(c, s ? models::FieldError("name", "is required", "required") : s.error(),
                               "Invalid request body: ");
  }
  auto group = group_service_->CreateGroup(c.RequestCtx(), std::move(layout));
  // An unknown camera becomes a 400 here, and a success below answers 201 with the group as the
  // service returned it.
  if (!group) return RespondGroupError(c, group.error(), "create");
  c.RawJSON(201, dtos::Encode(ToGroupDTO(*group)));
}

void GroupsController::HandleUpdateGroup(api::Context& c) {
  auto body = dtos::Decode<dtos::GroupInputDTO>(c.Body());
  if (!body) {
    logger::Error(kGroupsTag, "Invalid update request: {}", body.error().Message());
    return api::RespondRefused(c, body.error(), "Invalid request body: ");
  }
  // The id comes from the route, not from the body. Leaving out channelIds does not mean
  // "unchanged": the mapper receives an empty list, just as if the client had sent one.
  auto layout = mappers::ToGroupModel(c.Param("id"), body->Name, body->Icon, body->Color, body->PreferHDStream,
                                      body->ChannelIDs.value_or(std::vector<std::string>{}));
  // Same order as on creation: a failed layout check is reported first, and an empty name is
  // refused only when that check passed.
  if (auto s = models::CheckLayout(layout); !s || layout.Name.empty()) {
    return api::RespondRefused(c, s ? models::FieldError("name", "is required", "required") : s.error(),
                               "Invalid request body: ");
  }
  auto group = group_service_->UpdateGroup(c.RequestCtx(), std::move(layout));
  if (!group) return RespondGroupError(c, group.error(), "update");
  c.RawJSON(200, dtos::Encode(ToGroupDTO(*group)));
}

void GroupsController::HandleDeleteGroup(api::Context& c) {
  // A group that is not found is answered with 404 through the shared error path, so deleting it a
  // second time is not reported as a success if the service returns that error.
  if (auto st = group_service_->DeleteGroup(c.RequestCtx(), c.Param("id")); !st) {
    return RespondGroupError(c, st.error(), "delete");
  }
  // Success carries no body, only the status.
  c.Status(204);
}

}  // namespace brisol::controllers
