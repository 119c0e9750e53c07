/*
 * Builds the JSON arguments the hub sends and reads the payloads it receives. The sending side
 * uses ordered_json, which keeps keys in the order they are inserted. The reading side passes each
 * argument's text through Decode, which turns the JSON library's exceptions and Bad into error
 * results. Missing or null members mostly read as empty, while one that cannot be converted fails
 * the whole payload. No state is kept between calls.
 */
#include "webrtc/signaling_messages.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace brisol::webrtc {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// A record of the wrong shape.
struct Bad : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A value that is not a string makes get throw, which Decode catches. If obj is not an object,
// find returns end() and the member counts as missing.
std::string OptString(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  return it->get<std::string>();
}

// Keeps a missing member apart from a real zero or false: a batteryPercentage of 0 gives 0, an
// absent one gives nullopt.
template <typename T>
std::optional<T> OptValue(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

// Parses and runs `fn` on the value; every decoder failure becomes an error
// without the input.
template <typename T, typename Fn>
Result<T> Decode(std::string_view text, Fn fn) {
  try {
    json j = json::parse(text);
    return fn(j);
  } catch (const json::exception& e) {
    // The library's messages can quote the input, so they go through DecoderError; the texts of
    // Bad are fixed in this code and are passed on as they are.
    return Unexpected(Error(DecoderError(e.what())));
  } catch (const Bad& e) {
    return Unexpected(Error(e.what()));
  }
}

SDP ReadSDP(const json& j) {
  if (!j.is_object()) throw Bad("sdp must be an object");
  return SDP{.sdp = OptString(j, "sdp"), .type = OptString(j, "type")};
}

ICECandidate ReadCandidate(const json& j) {
  if (!j.is_object()) throw Bad("iceCandidate must be an object");
  return ICECandidate{.candidate = OptString(j, "candidate"),
                      .sdpMLineIndex = OptValue<uint16_t>(j, "sdpMLineIndex"),
                      .sdpMid = OptValue<std::string>(j, "sdpMid")};
}

// Absent members are written as null instead of being left out. ReadCandidate reads null back as
// empty, so a candidate survives the round trip unchanged.
ordered CandidateJSON(const ICECandidate& c) {
  ordered j;
  j["candidate"] = c.candidate;
  j["sdpMLineIndex"] = c.sdpMLineIndex ? ordered(*c.sdpMLineIndex) : ordered(nullptr);
  j["sdpMid"] = c.sdpMid ? ordered(*c.sdpMid) : ordered(nullptr);
  return j;
}

}  // namespace

// array() gives a one-element list even when the argument is itself an object or a list. The
// target registerClient with the argument "abc" yields "arguments":["abc"], and the separator
// follows the closing brace. A string that is not valid UTF-8 makes dump() throw out of this
// function.
std::string EncodeInvocation(std::string_view target, const ordered& argument) {
  ordered j;
  j["type"] = kInvocation;
  if (!target.empty()) j["target"] = std::string(target);
  j["arguments"] = ordered::array({argument});
  return j.dump() + kRecordSeparator;
}

Result<std::vector<InboundMessage>> DecodeFrames(std::string_view data) {
  return ws::DecodeRecords(data, "signaling frame");
}

// An empty channel id is left out, not sent as an empty string; the decoders here read a missing
// channelId as empty, so both directions agree.
ordered ExchangeSDPArgument(const std::string& target_peer_id, const std::string& channel_id, const SDP& sdp) {
  ordered j;
  j["targetPeerId"] = target_peer_id;
  if (!channel_id.empty()) j["channelId"] = channel_id;
  ordered s;
  s["sdp"] = sdp.sdp;
  s["type"] = sdp.type;
  j["sdp"] = s;
  return j;
}

ordered ExchangeICEArgument(const std::string& target_peer_id, const std::string& channel_id,
                            const ICECandidate& candidate) {
  ordered j;
  j["targetPeerId"] = target_peer_id;
  if (!channel_id.empty()) j["channelId"] = channel_id;
  j["iceCandidate"] = CandidateJSON(candidate);
  return j;
}

// A missing sdp member is replaced by an empty object and gives an SDP without a type, which
// Dispatch ignores as neither offer nor answer. An explicit null is present, so value() returns it
// and ReadSDP rejects it.
Result<ExchangeSDPMessage> DecodeExchangeSDP(std::string_view text) {
  return Decode<ExchangeSDPMessage>(text, [](const json& j) {
    if (!j.is_object()) throw Bad("argument must be an object");
    ExchangeSDPMessage m;
    m.sdp = ReadSDP(j.value("sdp", json::object()));
    m.channelId = OptString(j, "channelId");
    m.sourcePeerId = OptString(j, "sourcePeerId");
    return m;
  });
}

// A missing iceCandidate is no error: it gives an empty candidate string, which Dispatch still
// hands to the handler.
Result<ExchangeICEMessage> DecodeExchangeICE(std::string_view text) {
  return Decode<ExchangeICEMessage>(text, [](const json& j) {
    if (!j.is_object()) throw Bad("argument must be an object");
    ExchangeICEMessage m;
    m.iceCandidate = ReadCandidate(j.value("iceCandidate", json::object()));
    m.channelId = OptString(j, "channelId");
    m.sourcePeerId = OptString(j, "sourcePeerId");
    return m;
  });
}

// Missing or null iceServers give an empty list. One bad entry, such as urls sent as a plain
// string, fails the whole configuration, so the handler does not get a partial server list.
Result<WebRTCConfig> DecodeWebRTCConfig(std::string_view text) {
  return Decode<WebRTCConfig>(text, [](const json& j) {
    if (!j.is_object()) throw Bad("argument must be an object");
    WebRTCConfig c;
    if (auto it = j.find("iceServers"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw Bad("iceServers must be a list");
      for (const auto& s : *it) {
        ICEServer server;
        if (auto u = s.find("urls"); u != s.end() && !u->is_null()) {
          if (!u->is_array()) throw Bad("urls must be a list");
          for (const auto& url : *u) server.urls.push_back(url.get<std::string>());
        }
        server.username = OptString(s, "username");
        server.credential = OptString(s, "credential");
        c.iceServers.push_back(std::move(server));
      }
    }
    return c;
  });
}

// The status members stay empty when absent, so unknown differs from 0 or false. profileId is read
// just for its type: a value that is not a string rejects the payload, and a good one is dropped.
Result<MobileCameraStatusMessage> DecodeMobileCameraStatus(std::string_view text) {
  return Decode<MobileCameraStatusMessage>(text, [](const json& j) {
    if (!j.is_object()) throw Bad("argument must be an object");
    MobileCameraStatusMessage m;
    m.peerId = OptString(j, "peerId");
    m.status.BatteryPercentage = OptValue<int>(j, "batteryPercentage");
    m.status.ViewsCount = OptValue<int>(j, "viewsCount");
    m.status.IsCharging = OptValue<bool>(j, "isCharging");
    (void)OptValue<std::string>(j, "profileId");
    return m;
  });
}

// A non-empty sourcePeerId wins over the id in additionalInfo. With an empty source and an
// additional peerId of "p7" the result is "p7"; with neither it is empty and decoding still
// succeeds. Without an error object errorCode stays empty, and Dispatch then skips the handler.
Result<SignalingErrorMessage> DecodeSignalingError(std::string_view text) {
  return Decode<SignalingErrorMessage>(text, [](const json& j) {
    if (!j.is_object()) throw Bad("argument must be an object");
    SignalingErrorMessage m;
    const std::string source = OptString(j, "sourcePeerId");
    std::string additional_peer;
    bool has_additional = false;
    if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
      m.errorCode = OptValue<int>(*e, "errorCode");
      m.errorMessage = OptString(*e, "errorMessage");
      if (auto a = e->find("additionalInfo"); a != e->end() && !a->is_null()) {
        has_additional = true;
        additional_peer = OptString(*a, "peerId");
      }
    }
    m.peerID = !source.empty() ? source : (has_additional ? additional_peer : std::string());
    return m;
  });
}

// The text is JSON, so a peer id arrives in quotes and is returned without them. Unlike in
// OptString, null is an error here.
Result<std::string> DecodeString(std::string_view text) {
  return Decode<std::string>(text, [](const json& j) { return j.get<std::string>(); });
}

}  // namespace brisol::webrtc
