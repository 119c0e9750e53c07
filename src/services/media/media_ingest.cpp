#include "services/media/media_ingest.h"

#include "services/media/media_service.h"

namespace brisol::services {

std::optional<std::string> MediaIngest::LocalStreamURL(const std::string& hub_channel_id,
                                                       const std::string& profile_id) {
  return media_.LocalStreamURL(hub_channel_id, profile_id);
}

bool MediaIngest::IsIngesting(const std::string& hub_channel_id, const std::string& profile_id) {
  return media_.IsIngesting(hub_channel_id, profile_id);
}

}  // namespace brisol::services
