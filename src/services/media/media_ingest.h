// The media service as the still-frame captures, the camera list and the
// device records see it: the hub's stream of an ingested profile, its pull
// of a camera address, whether a stream is up, and why not.
//
//   auto ingest = services::NewMediaIngest(media);   // media must outlive it
//   services::ThumbnailService thumbnails({.Ingest = ingest.get(), ...});
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "services/account/account_camera_service.h"
#include "services/stills/still_frame.h"

namespace brisol::services {

class MediaService;

// Thread-safe: forwards to the media service, which guards its own state.
class MediaIngest : public IngestRelay, public IngestReader {
 public:
  explicit MediaIngest(MediaService& media) : media_(media) {}
  std::shared_ptr<streaming::Stream> LocalStream(const std::string& hub_channel_id,
                                                 const std::string& profile_id) override;
  Result<streaming::HeldStream> PullCamera(const Ctx& ctx, const std::string& key, const std::string& url,
                                           bool allow_basic) override;
  bool IsIngesting(const std::string& hub_channel_id, const std::string& profile_id) override;
  StreamState GetStreamState(const std::string& hub_channel_id, const std::string& profile_id) override;

 private:
  MediaService& media_;
};

inline std::unique_ptr<MediaIngest> NewMediaIngest(MediaService& media) { return std::make_unique<MediaIngest>(media); }

}  // namespace brisol::services
