#include "services/sync/sync_answer_checks.h"

#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "models/field_checks.h"

namespace brisol::services {

namespace {

constexpr char kTag[] = "sync_service";

template <typename Record, typename Check>
void DropRefused(std::vector<Record>& records, std::string_view kind, Check check) {
  std::erase_if(records, [&](const Record& record) {
    const Status checked = check(record);
    if (checked) return false;
    logger::Warning(kTag, "Not storing the cloud's {} {} (the hub keeps its own): {}", kind, record.ID,
                    checked.error().Message());
    return true;
  });
}

}  // namespace

clients::SyncResponse WithoutRefusedRecords(const clients::SyncResponse& answer) {
  clients::SyncResponse checked = answer;
  DropRefused(checked.Devices, "device", models::CheckDevice);
  DropRefused(checked.Channels, "channel", models::CheckChannel);
  DropRefused(checked.Profiles, "profile", models::CheckProfile);
  DropRefused(checked.Layouts, "layout", models::CheckLayout);
  DropRefused(checked.Hubs, "hub", models::CheckHub);
  DropRefused(checked.HubChannels, "hub channel", models::CheckHubChannel);
  DropRefused(checked.HubProfiles, "hub profile", models::CheckHubProfile);
  return checked;
}

}  // namespace brisol::services
