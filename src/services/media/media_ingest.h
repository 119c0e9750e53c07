// The media service as the still-frame captures, the camera list and the
// device records see it: the relay address of an ingested stream, whether
// a stream is up, and why not.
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

class MediaIngest : public IngestRelay, public IngestReader {
 public:
  explicit MediaIngest(MediaService& media) : media_(media) {}
  std::optional<std::string> LocalStreamURL(const std::string& hub_channel_id, const std::string& profile_id) override;
  bool IsIngesting(const std::string& hub_channel_id, const std::string& profile_id) override;
  StreamState GetStreamState(const std::string& hub_channel_id, const std::string& profile_id) override;

 private:
  MediaService& media_;
};

inline std::unique_ptr<MediaIngest> NewMediaIngest(MediaService& media) { return std::make_unique<MediaIngest>(media); }

}  // namespace brisol::services
