// Names shared by viewer sessions and relay streams: the identity of a
// session towards a remote camera peer and the error value every failure of
// such a session wraps.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace brisol::webrtc {

// The remote camera peer cannot be reached; the live sources turn it into
// "camera offline".
inline constexpr ErrorKind kErrPeerNotConnected{"webrtc: peer not connected"};

// One viewer session: the remote peer id and the channel id (a remote hub
// profile id, empty for a phone), both lower-cased.
struct ViewerKey {
  std::string peerID;
  std::string channelID;
  // "view:<peer id>/<channel id>", the session's name in logs and errors.
  std::string String() const { return "view:" + peerID + "/" + channelID; }
  auto operator<=>(const ViewerKey&) const = default;
};

ViewerKey NewViewerKey(std::string_view peer_id, std::string_view channel_id);

}  // namespace brisol::webrtc
