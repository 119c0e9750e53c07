/*
 * Hands stream lookups and camera pulls straight to the media service, and turns a pull's status,
 * plus the tracks of its stream once connected, into the one state that readers are shown.
 */
#include "services/media/media_ingest.h"

#include <algorithm>

#include "services/media/media_service.h"
#include "streaming/stream.h"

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

// Asks the service twice, for the status and then for the stream, so the pull can change in
// between and the answer is only a snapshot.
StreamState MediaIngest::GetStreamState(const std::string& hub_channel_id, const std::string& profile_id) {
  auto status = media_.GetPullStatus(hub_channel_id, profile_id);
  if (!status) return StreamState::kNotPulled;
  switch (*status) {
    case PullStatus::kConnecting:
      return StreamState::kConnecting;
    case PullStatus::kConnected: {
      // Between the connection and its handle: as good as connecting.
      auto stream = media_.LocalStream(hub_channel_id, profile_id);
      if (!stream) return StreamState::kConnecting;
      const auto& medias = stream->Desc.medias;
      // Tested before the codec, so a stream with only an "audio" media gives kNoVideo, not
      // kUnsupportedCodec; an empty media list also gives kNoVideo.
      if (std::none_of(medias.begin(), medias.end(), [](const auto& m) { return m->type == "video"; })) {
        return StreamState::kNoVideo;
      }
      return LiveViewShowsVideo(stream->Desc) ? StreamState::kLive : StreamState::kUnsupportedCodec;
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
  // Every case above returns, so only a status value outside the listed ones gets here, and it
  // counts as failed.
  return StreamState::kFailed;
}

}  // namespace brisol::services
