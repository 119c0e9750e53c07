// The records of the signalling socket (the JSON hub protocol, version 1:
// JSON records each ended by the byte 0x1E) and their encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "lib/rtc/ice_server.h"
#include "lib/ws/hub_protocol.h"

namespace brisol::webrtc {

using ws::kRecordSeparator;

// A session description in signalling.
struct SDP {
  std::string sdp;
  std::string type;  // "offer" or "answer"
  bool operator==(const SDP&) const = default;
};

// One trickled candidate.
struct ICECandidate {
  std::string candidate;
  std::optional<uint16_t> sdpMLineIndex;
  std::optional<std::string> sdpMid;
  bool operator==(const ICECandidate&) const = default;
};

using ICEServer = rtc::ICEServer;

struct WebRTCConfig {
  std::vector<ICEServer> iceServers;
};

// What the presence table keeps per phone; every member optional.
struct MobileStatus {
  std::optional<int> BatteryPercentage;
  std::optional<bool> IsCharging;
  std::optional<int> ViewsCount;
  bool operator==(const MobileStatus&) const = default;
};

// Record types of the protocol.
using ws::kClose;
using ws::kCompletion;
using ws::kInvocation;
using ws::kPing;

// One record the hub receives. The arguments stay undecoded (a handler
// decodes the first one).
using InboundMessage = ws::HubRecord;

// The handshake request record and the ping record, with their separator.
using ws::EncodeHandshake;
using ws::EncodePing;
// An invocation of `target` with one argument (JSON), with its separator.
std::string EncodeInvocation(std::string_view target, const nlohmann::ordered_json& argument);

// The records of one incoming message in order. A record that does not
// decode discards the whole message: "unmarshal signaling frame (N bytes):
// <decoder's error>" (the record's text is never quoted: it may hold ICE
// passwords or TURN credentials).
Result<std::vector<InboundMessage>> DecodeFrames(std::string_view data);

// Arguments of the hub's invocations.
nlohmann::ordered_json ExchangeSDPArgument(const std::string& target_peer_id, const std::string& channel_id,
                                           const SDP& sdp);
nlohmann::ordered_json ExchangeICEArgument(const std::string& target_peer_id, const std::string& channel_id,
                                           const ICECandidate& candidate);

// Payloads of the invocations the hub receives; errors are the decoder's,
// without the payload's text.
struct ExchangeSDPMessage {
  SDP sdp;
  std::string channelId;
  std::string sourcePeerId;
};
struct ExchangeICEMessage {
  ICECandidate iceCandidate;
  std::string channelId;
  std::string sourcePeerId;
};
struct MobileCameraStatusMessage {
  std::string peerId;
  MobileStatus status;
};
struct SignalingErrorMessage {
  std::string peerID;  // sourcePeerId, else additionalInfo.peerId
  std::optional<int> errorCode;
  std::string errorMessage;
};

Result<ExchangeSDPMessage> DecodeExchangeSDP(std::string_view json);
Result<ExchangeICEMessage> DecodeExchangeICE(std::string_view json);
Result<WebRTCConfig> DecodeWebRTCConfig(std::string_view json);
Result<MobileCameraStatusMessage> DecodeMobileCameraStatus(std::string_view json);
Result<SignalingErrorMessage> DecodeSignalingError(std::string_view json);
Result<std::string> DecodeString(std::string_view json);

// The decoder's error text without any quoted input.
using ws::DecoderError;

}  // namespace brisol::webrtc
