// SyncClient: one synchronisation exchange with the cloud, in store records.
//
//   clients::SyncClient sync(cloud.Core());
//   auto answer = sync.Sync(ctx, {.Timestamp = state.LastUpdateTime, .Devices = changed_devices});
//
// The hub pushes its changed records and the cloud's timestamp of the last
// applied answer; the answer carries the cloud's records changed since, the
// cloud's complete id list per kind and the records it rejected (the rest of
// the batch was applied). Errors: "sync request failed: %w", "sync failed
// with status %d: %s", "sync response missing body". Rejections are not
// errors of Sync but entries of SyncResponse::Errors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "clients/httpclient/wire_types.h"
#include "models/records.h"

namespace brisol::core_api {
class ClientWithResponses;
}

namespace brisol::clients {

struct SyncRequest {
  // The cloud's timestamp of the last applied answer; 0 before the first.
  int64_t Timestamp = 0;
  std::vector<models::Device> Devices;
  std::vector<models::Channel> Channels;
  std::vector<models::Profile> Profiles;
  std::vector<models::Layout> Layouts;
  std::vector<models::Hub> Hubs;
  std::vector<models::HubChannel> HubChannels;
  std::vector<models::HubProfile> HubProfiles;
};

// One record the cloud rejected.
struct SyncError {
  int32_t Code = 0;
  std::string Message;
  // Arbitrary JSON values by key; absent when the cloud sent none.
  std::optional<httpclient::JsonObject> AdditionalInfo;

  // "bad (code 7): a=x, b=2": the message ("unknown error" when empty), the
  // code and, when there are any, the additional entries sorted by key.
  std::string String() const;
};

// A record of a sync answer that could not be read as its kind (an id that
// is no UUID, a member of the wrong type): left out of the answer's lists.
struct UnreadRecord {
  std::string Kind;  // "device", "hub channel"
  std::string ID;    // as sent (cut to a readable length); empty when it had none
  std::string Why;   // the member and what is wrong with it
};

struct SyncResponse {
  // The answer's timestamp; 0 when absent.
  int64_t Timestamp = 0;
  // The cloud's records changed since the request's timestamp.
  std::vector<models::Device> Devices;
  std::vector<models::Channel> Channels;
  std::vector<models::Profile> Profiles;
  std::vector<models::Layout> Layouts;
  std::vector<models::Hub> Hubs;
  std::vector<models::HubChannel> HubChannels;
  std::vector<models::HubProfile> HubProfiles;
  // The cloud's complete id list per kind. An empty list says the cloud has
  // no record of that kind; an absent one (the answer left it out) says
  // nothing, so a deletion pass must skip that kind rather than take it for
  // empty.
  std::optional<std::vector<std::string>> DeviceIds;
  std::optional<std::vector<std::string>> ChannelIds;
  std::optional<std::vector<std::string>> ProfileIds;
  std::optional<std::vector<std::string>> LayoutIds;
  std::optional<std::vector<std::string>> HubIds;
  std::optional<std::vector<std::string>> HubChannelIds;
  std::optional<std::vector<std::string>> HubProfileIds;
  std::vector<SyncError> Errors;
  // The records that could not be read: each stands alone, the rest of the
  // answer is read all the same.
  std::vector<UnreadRecord> Unreadable;
};

// Thread-safe: no mutable state; the client under it serves every task.
class SyncClient {
 public:
  explicit SyncClient(const core_api::ClientWithResponses& client);

  Result<SyncResponse> Sync(const Ctx& ctx, const SyncRequest& request) const;

 private:
  std::shared_ptr<core_api::ClientWithResponses> client_;
};

}  // namespace brisol::clients
