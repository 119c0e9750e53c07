#include "services/media/media_ingest.h"

#include "services/media/media_service.h"

namespace brisol::services {

std::shared_ptr<streaming::Stream> MediaIngest::LocalStream(const std::string& hub_channel_id,
                                                            const std::string& profile_id) {
  return media_.LocalStream(hub_channel_id, profile_id);
}

Result<streaming::HeldStream> MediaIngest::PullCamera(const Ctx& ctx, const std::string& key, const std::string& url,
                                                      bool allow_basic) {
  return media_.PullCamera(ctx, key, url, allow_basic);
}

bool MediaIngest::IsIngesting(const std::string& hub_channel_id, const std::string& profile_id) {
  return media_.IsIngesting(hub_channel_id, profile_id);
}

StreamState MediaIngest::GetStreamState(const std::string& hub_channel_id, const std::string& profile_id) {
  auto status = media_.GetPullStatus(hub_channel_id, profile_id);
  if (!status) return StreamState::kNotPulled;
  switch (*status) {
    case PullStatus::kConnecting:
      return StreamState::kConnecting;
    case PullStatus::kConnected: {
      // Between the connection and its handle: as good as connecting.
      auto shown = media_.ShowsLiveVideo(hub_channel_id, profile_id);
      if (!shown) return StreamState::kConnecting;
      return *shown ? StreamState::kLive : StreamState::kUnsupportedCodec;
    }
    case PullStatus::kNotReached:
      return StreamState::kNotReached;
    case PullStatus::kLoginRefused:
      return StreamState::kLoginRefused;
    case PullStatus::kNoStream:
      return StreamState::kNoStream;
    case PullStatus::kFailed:
      return StreamState::kFailed;
  }
  return StreamState::kFailed;
}

}  // namespace brisol::services
