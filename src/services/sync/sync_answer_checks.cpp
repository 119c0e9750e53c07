/*
 * Filters a sync answer down to the records the hub may store. The unreadable records are logged
 * first, then one filtering template runs over each record list of a copy, with the check for that
 * kind, so the caller's answer is not touched. The answer's id lists pass through as sent: a
 * refused record that the cloud lists still counts as listed there.
 */
#include "services/sync/sync_answer_checks.h"

#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/gotext.h"
#include "logger/logger.h"
#include "models/field_checks.h"
#include "services/sync/sync_internal.h"

namespace brisol::services {

namespace {

using sync_internal::kTag;

void LogRefused(std::string_view kind, std::string_view id, std::string_view why) {
  logger::Warning(kTag, "Not storing the cloud's {} {} (the hub keeps its own): {}", kind, id, why);
}

// Leaves out the records `check` refuses, those without an id and every
// copy of a record after the first one that passed.
template <typename Record, typename Check>
void DropRefused(std::vector<Record>& records, std::string_view kind, Check check) {
  std::unordered_set<std::string> taken;
  // The lambda holds `taken` by reference, so copies of it made inside the algorithm share one
  // set.
  std::erase_if(records, [&](const Record& record) {
    Status checked = record.ID.empty() ? Unexpected(models::FieldError("id", "is required")) : check(record);
    // Only a record that passed claims its id: a refused copy followed by a good one leaves the
    // good one stored. Ids that differ in letter case alone count as the same.
    if (checked && taken.contains(sync_internal::IDKey(record.ID))) {
      checked =
          Unexpected(models::FieldError("id", "is given to more than one record of the answer: the first is stored"));
    }
    if (checked) {
      taken.insert(sync_internal::IDKey(record.ID));
      return false;
    }
    LogRefused(kind, record.ID, checked.error().Message());
    return true;
  });
}

// A device names itself and its kind: without either the hub would store
// a camera it cannot show or pull.
Status CheckAnswerDevice(const models::Device& device) {
  // The order decides which reason is logged when several checks would fail, as the first refusal
  // ends the check.
  if (auto s = models::CheckName("name", device.Name, true); !s) return s;
  if (models::Trimmed(device.DeviceType).empty()) return Unexpected(models::FieldError("deviceType", "is required"));
  return models::CheckDevice(device);
}

}  // namespace

clients::SyncResponse WithoutRefusedRecords(const clients::SyncResponse& answer) {
  for (const clients::UnreadRecord& unread : answer.Unreadable) {
    LogRefused(unread.Kind, unread.ID.empty() ? std::string("without an id") : GoQuote(unread.ID), unread.Why);
  }
  clients::SyncResponse checked = answer;
  DropRefused(checked.Devices, "device", CheckAnswerDevice);
  DropRefused(checked.Channels, "channel", models::CheckChannel);
  DropRefused(checked.Profiles, "profile", models::CheckProfile);
  DropRefused(checked.Layouts, "layout", models::CheckLayout);
  DropRefused(checked.Hubs, "hub", models::CheckHub);
  DropRefused(checked.HubChannels, "hub channel", models::CheckHubChannel);
  DropRefused(checked.HubProfiles, "hub profile", models::CheckHubProfile);
  return checked;
}

}  // namespace brisol::services
