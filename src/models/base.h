// What every store record shares: Base (id, times, soft-delete flag), what
// the records kept in step with the cloud add (SyncedBase), and the names of
// record families.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "models/timestamp.h"

namespace brisol::models {

// The name of a record family in change events and synchronisation items.
using ObjectType = std::string;
inline constexpr std::string_view kObjectTypeUser = "user";
inline constexpr std::string_view kObjectTypeDevice = "device";
inline constexpr std::string_view kObjectTypeChannel = "channel";
inline constexpr std::string_view kObjectTypeProfile = "profile";
inline constexpr std::string_view kObjectTypeLayout = "layout";
inline constexpr std::string_view kObjectTypeHub = "hub";
inline constexpr std::string_view kObjectTypeHubChannel = "hubChannel";
inline constexpr std::string_view kObjectTypeHubProfile = "hubProfile";

// The first part of every record. JSON: "id", "createdAt", "modifiedAt",
// "deleted"; UpdatedAt stays local.
struct Base {
  std::string ID;
  Timestamp CreatedAt;
  // The last change as the synchronisation counts it; set by services.
  Timestamp ModifiedAt;
  // The last local write; set by the store.
  Timestamp UpdatedAt;
  bool Deleted = false;

  // Run by the store before every insert: an empty ID gets a new UUID.
  void BeforeCreate();
  // Run by the store before every insert and whole-record save.
  void BeforeSave();
  // Makes this record an update of `stored`: the creation time stays the
  // stored one and the change is now, whatever times the update brought.
  void StampUpdateOf(const Base& stored);
};

// The first part of the records kept in step with the cloud (devices,
// channels, profiles, layouts, hubs, hub channels, hub profiles).
struct SyncedBase : Base {
  // The number of the record's last local write, drawn by the store from
  // one counter inside that write's transaction; writes that store the
  // cloud's version leave it as it is (0 for a record that came from the
  // cloud and was not written here since). Which of two writers came last
  // is told by it, never by a clock. Local: never synchronised.
  int64_t Revision = 0;
};

}  // namespace brisol::models
