// Our own reading of the media sections of an offer or answer: what each
// m-line offers (payload types with their a=rtpmap, a=fmtp and a=rtcp-fb),
// its direction, port and attributes. webrtcbin's own conversion of an
// m-line into caps loses parameters (profile-level-id among them), so the
// codec of a track is chosen from this reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace brisol::rtc {

struct SDPCodec {
  uint8_t payload_type = 0;
  std::string encoding;  // as written in a=rtpmap ("H264", "opus", "PCMU")
  int clock_rate = 0;
  int channels = 0;
  std::string fmtp;                   // the a=fmtp text after the payload type, as written
  std::vector<std::string> feedback;  // a=rtcp-fb values ("nack", "nack pli", "ccm fir", "goog-remb")

  // The value of one fmtp parameter (key in any case), or none.
  std::optional<std::string> FMTPValue(std::string_view key) const;
  // "video/H264" and the like (kind, "/", the encoding as written).
  std::string MimeType(std::string_view kind) const;
};

struct SDPMedia {
  std::string kind;  // "video", "audio", "application"
  int port = 0;
  std::string protocol;
  std::string mid;
  // "sendrecv" (also when absent), "sendonly", "recvonly" or "inactive".
  std::string direction = "sendrecv";
  std::vector<SDPCodec> codecs;  // in the m-line's order
  // Every a= line as (key, value); value empty for flags.
  std::vector<std::pair<std::string, std::string>> attributes;

  bool HasAttribute(std::string_view key) const;
};

struct SDPSession {
  std::vector<SDPMedia> media;
};

// Reads an SDP text (lines ended by CRLF or LF). Fails on a text without
// "v=0" first or with an m-line it cannot read; unknown lines are skipped.
// Error texts never quote the SDP.
Result<SDPSession> ParseSDP(std::string_view text);

// The codec of an offered m-line that a sender of `mime` ("video/H264",
// "video/H265", "audio/opus", "audio/PCMU", "audio/PCMA") can use, or none:
// for H.264 only packetization-mode=1, preferring profile-level-id 42e01f,
// then any constrained baseline (42e0xx/42c0xx), then any other.
std::optional<SDPCodec> ChooseCodec(const SDPMedia& media, std::string_view mime);

}  // namespace brisol::rtc
