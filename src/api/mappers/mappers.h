// Conversions between the store records and the API records. Pure: no
// store, no state, no failure except ToOnvifDeviceDTO's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/dtos/dtos.h"
#include "base/error.h"
#include "models/account.h"
#include "models/records.h"

namespace brisol::mappers {

// Unix milliseconds, rounded down; the never-set time is -62135596800000.
int64_t ToMillis(const models::Timestamp& t);

dtos::ProfileDTO ToProfileDTO(const models::Profile& p);
// None for no input (the record then leaves the key out).
std::vector<dtos::ProfileDTO> ToProfileDTOs(const std::vector<models::Profile>& ps);
dtos::ChannelDTO ToChannelDTO(const models::Channel& c);
// Always a list.
std::vector<dtos::ChannelDTO> ToChannelDTOs(const std::vector<models::Channel>& cs);
std::vector<models::Channel> ToChannels(const std::optional<std::vector<dtos::ChannelDTO>>& cs);
models::Channel ToChannelModel(const dtos::ChannelDTO& c);
// Id, name, URL, token, snapshot URL, size, channel id and transport; times
// and the deleted flag of the request are not carried.
models::Profile ToProfileModel(const dtos::ProfileDTO& p);
// Id, name, the three addresses, hub channel id and profile id.
models::HubProfile ToHubProfileModel(const dtos::HubProfileDTO& hp);
// An absent device gives a record with every field empty; the password is
// never copied.
dtos::DeviceDTO ToDeviceDTO(const models::Device* d);
inline dtos::DeviceDTO ToDeviceDTO(const models::Device& d) { return ToDeviceDTO(&d); }
std::vector<dtos::DeviceDTO> ToDeviceDTOs(const std::vector<models::Device>& ds);
// None when id, name and URL are all empty.
std::optional<models::Device> ToDeviceModel(const dtos::DeviceDTO& d);
// "hostname is required for onvif devices" when no host can be found.
Result<dtos::OnvifDeviceDTO> ToOnvifDeviceDTO(const dtos::DeviceDTO& d);
dtos::HubProfileDTO ToHubProfileDTO(const models::HubProfile& hp);
std::vector<dtos::HubProfileDTO> ToHubProfileDTOs(const std::vector<models::HubProfile>& hps);
dtos::HubChannelDTO ToHubChannelDTO(const models::HubChannel& hc);
std::vector<dtos::HubChannelDTO> ToHubChannelDTOs(const std::vector<models::HubChannel>& hcs);
models::HubChannel ToHubChannelModel(const dtos::HubChannelDTO& hc);
dtos::HubDTO ToHubDTO(const models::Hub* h);
inline dtos::HubDTO ToHubDTO(const models::Hub& h) { return ToHubDTO(&h); }
std::vector<dtos::HubDTO> ToHubDTOs(const std::vector<models::Hub>& hs);
// The layout of a camera group: trimmed name, icon and colour, the HD
// preference, one channel reference per distinct non-empty id in order.
models::Layout ToGroupModel(const std::string& id, const std::string& name, const std::string& icon,
                            const std::string& color, bool prefer_hd, const std::vector<std::string>& channel_ids);
dtos::UserDTO ToUserDTO(const models::User& u);

}  // namespace brisol::mappers
