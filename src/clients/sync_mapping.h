// The field-by-field mapping between the store's records and the sync wire
// records of the core API, both ways. Pure: it reads no store, keeps no
// state, never fails and never drops a record; an identifier that is not a
// UUID is left out or written as null (as each record's rule says), and a
// layout's channel id that is not a UUID is dropped from "channelIds".
//
// To the wire: every record carries "createdAt" and "modifiedAt" in Unix
// milliseconds (an unset modified time sends the created time; an unset
// created time sends -62135596800000) and "deleted"; "id" is left out when
// the id is not a UUID. From the wire: absent times stay unset, absent texts
// empty (or absent for optional fields), absent flags false.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clients/core_api/records.h"
#include "clients/sync_client.h"
#include "models/records.h"

namespace brisol::clients {

core_api::SyncRequestModelV2 SyncRequestToDto(const SyncRequest& request);
SyncResponse SyncDtoToResponse(const core_api::SyncDtoV2& dto);
// The answer's JSON read record by record: a record that cannot be read as
// its kind is left out and named in Unreadable, an id of an id list that
// is no UUID is left out, and the rest is read as SyncDtoToResponse reads
// it. Fails only for an answer that is no JSON object or whose other
// members (timestamp, errors) cannot be read.
Result<SyncResponse> SyncAnswerFromJSON(std::string_view text);

core_api::DeviceDtoV2 DeviceToDto(const models::Device& device);
models::Device DeviceDtoToModel(const core_api::DeviceDtoV2& dto);
core_api::ChannelDtoV2 ChannelToDto(const models::Channel& channel);
models::Channel ChannelDtoToModel(const core_api::ChannelDtoV2& dto);
core_api::ProfileDtoV2 ProfileToDto(const models::Profile& profile);
models::Profile ProfileDtoToModel(const core_api::ProfileDtoV2& dto);
core_api::LayoutDtoV2 LayoutToDto(const models::Layout& layout);
models::Layout LayoutDtoToModel(const core_api::LayoutDtoV2& dto);
core_api::HubDtoV2 HubToDto(const models::Hub& hub);
models::Hub HubDtoToModel(const core_api::HubDtoV2& dto);
core_api::HubChannelDtoV2 HubChannelToDto(const models::HubChannel& hub_channel);
models::HubChannel HubChannelDtoToModel(const core_api::HubChannelDtoV2& dto);
core_api::HubProfileDtoV2 HubProfileToDto(const models::HubProfile& hub_profile);
models::HubProfile HubProfileDtoToModel(const core_api::HubProfileDtoV2& dto);

// A layout's channel ids for the wire: the pieces of ChannelOrder that name
// one of its Channels (each once, exact text), then its other channels in
// their order.
std::vector<std::string> LayoutChannelIDs(const models::Layout& layout);
// A layout's order as read from the wire: the pieces of `order` among `ids`
// (each once), then the other ids in their order, joined with ","; absent
// when nothing is taken.
std::optional<std::string> NormalizeChannelOrder(const std::optional<std::string>& order,
                                                 const std::vector<std::string>& ids);

}  // namespace brisol::clients
