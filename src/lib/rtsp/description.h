// Session descriptions (SDP, RFC 8866, as RTSP uses it): medias, each with
// its formats, and the control addresses used to set them up.
//
//   auto desc = rtsp::ParseSDP(body);        // Result<Description>
//   for (auto& media : desc->medias)
//     for (auto& format : media->formats) ...
//   std::string text = rtsp::WriteSDP(*desc);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/url.h"
#include "lib/rtp/format.h"

namespace brisol::rtsp {

struct Media {
  std::string type;     // "video", "audio", "application"
  std::string id;       // a=mid, may be empty
  std::string control;  // a=control, may be empty
  std::vector<rtp::FormatPtr> formats;

  // The format of a payload type, or null.
  rtp::Format* FindFormat(uint8_t payload_type) const;
  // The address to set this media up at: the control resolved against the
  // description's base address.
  Result<Url> ControlURL(const Url& base) const;
};

using MediaPtr = std::shared_ptr<Media>;

struct Description {
  std::string title;
  // The base address for the medias' controls (Content-Base of DESCRIBE).
  std::optional<Url> base_url;
  std::vector<MediaPtr> medias;
};

// Parses an SDP body. Unknown lines are ignored; a description without any
// media, or a format whose parameters cannot be read, is an error.
Result<Description> ParseSDP(std::string_view text);

// Writes an SDP body. Controls are the medias' own, or "trackID=N" when
// `control_by_index` is set (what our server and publisher announce).
std::string WriteSDP(const Description& desc, bool control_by_index = false);

}  // namespace brisol::rtsp
