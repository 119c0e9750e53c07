// WebRTC peer connections on GStreamer's webrtcbin: one pipeline per peer,
// bundled on one transport (max-bundle), that sends RTP packets we already
// have (LocalTrack, fed through a bounded leaky appsrc) and receives the
// RTP packets of a remote peer's tracks (RemoteTrack, read from an
// appsink). No media is encoded or decoded here.
//
// Answering a viewer:
//   auto pc = rtc::PeerConnection::New({.ice_servers = servers});
//   auto video = (*pc)->AddTrack({.kind = "video", .mime = "video/H264", .clock_rate = 90000});
//   (*pc)->OnICECandidate([](const rtc::Candidate& c) { ...trickle it... });
//   (*pc)->SetRemoteDescription(rtc::SDPType::kOffer, offer);   // picks each track's payload type
//   auto answer = (*pc)->CreateAnswer();
//   (*pc)->SetLocalDescription(rtc::SDPType::kAnswer, *answer);
//   (*video)->WriteRTP(pkt);   // stamped with the negotiated payload type and SSRC
//   (*pc)->Close();
//
// Offering to a camera peer:
//   (*pc)->AddTransceiver({.kind = "video", .codecs = rtc::DefaultCodecs("video")});
//   (*pc)->OnTrack([](std::shared_ptr<rtc::RemoteTrack> t) { while (auto p = t->ReadRTP()) ... });
//   auto offer = (*pc)->CreateOffer(); ...SetLocalDescription, send, SetRemoteDescription(kAnswer, ...)
//
// Threads: webrtcbin calls back on its own threads; every callback given
// here is run on the library's event thread instead, in order, so a
// callback may call any operation of the peer (Close included). The
// operations that wait for webrtcbin (descriptions, candidates, stats,
// Close) must not be called from a GStreamer thread. Callbacks must return
// promptly: one event thread serves every peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lib/rtc/ice_server.h"
#include "lib/rtp/packet.h"

namespace brisol::rtc {

// Writing to a track of a closed peer.
inline constexpr ErrorKind kErrClosed{"peer connection closed"};
// A track whose kind the offer carries, but with no codec we can send.
inline constexpr ErrorKind kErrNoCommonCodec{"no common codec"};

enum class SDPType { kOffer, kAnswer };

enum class PeerConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
enum class ICEConnectionState { kNew, kChecking, kConnected, kCompleted, kFailed, kDisconnected, kClosed };
// "new", "connecting", "connected", "disconnected", "failed", "closed";
// ICE adds "checking" and "completed".
std::string_view StateName(PeerConnectionState state);
std::string_view StateName(ICEConnectionState state);

// One trickled candidate.
struct Candidate {
  std::string candidate;  // "candidate:..." line without "a="
  std::optional<uint16_t> sdp_mline_index;
  std::optional<std::string> sdp_mid;
};

struct Configuration {
  std::vector<ICEServer> ice_servers;
  // Only relayed candidates (TURN) are used.
  bool relay_only = false;
  // When not empty, ICE gathers on these local addresses only (tests pin
  // it to 127.0.0.1); when empty, on every address but loopback, or on
  // loopback where the machine has no other.
  std::vector<std::string> local_addresses;
  // Names the pipeline (for GStreamer's own log lines); no secrets.
  std::string name;
  // How long received packets wait in the jitter buffer for reordering
  // before a remote track reads them (webrtcbin's default is 200 ms; a live
  // relay wants little delay).
  std::chrono::milliseconds receive_latency{50};
};

// A codec as negotiated or offered.
struct Codec {
  std::string mime;  // "video/H264", "audio/opus"
  int clock_rate = 0;
  int channels = 0;
  std::string fmtp;
  uint8_t payload_type = 0;
  std::vector<std::string> feedback;
};

// The receive codecs of our offers, in preference order: H.264 (mode 1,
// 42e01f and 640032... profiles), H.265 for video; Opus, PCMU, PCMA for
// audio.
std::vector<Codec> DefaultCodecs(std::string_view kind);

struct TrackInit {
  std::string kind;  // "video" or "audio"
  std::string mime;  // "video/H264", "video/H265", "audio/opus", "audio/PCMU", "audio/PCMA"
  int clock_rate = 0;
  int channels = 0;
  std::string fmtp;  // preferred format parameters (H.264 profile), may be empty
  // Packets queued towards webrtcbin before the oldest are dropped.
  size_t queue_packets = 256;
};

// A track that sends packets we already have.
// Thread-safe: writes queue without blocking from any thread but a GStreamer one.
class LocalTrack {
 public:
  virtual ~LocalTrack() = default;
  const std::string& Kind() const { return kind_; }
  // Queues one packet without blocking: it is sent with the negotiated
  // payload type and SSRC in place of its own; a full queue drops the
  // oldest. Before negotiation, and for a track the remote side did not
  // take, packets are dropped. kErrClosed once the peer is closed.
  virtual Status WriteRTP(const rtp::Packet& pkt) = 0;
  // Queues the packets of one frame at once, in order, as WriteRTP does
  // each: they travel to the network together (one wake-up of the sending
  // thread, one timestamp), and a full queue drops whole frames, oldest
  // first.
  virtual Status WriteRTPBatch(std::span<const rtp::PacketPtr> pkts) {
    for (const auto& p : pkts) {
      if (auto st = WriteRTP(*p); !st) return st;
    }
    return Ok();
  }
  // The negotiated codec, none before negotiation or when not taken.
  virtual std::optional<Codec> Negotiated() const = 0;
  virtual uint32_t SSRC() const = 0;
  // Packets dropped because the queue was full.
  virtual uint64_t Dropped() const = 0;

 protected:
  explicit LocalTrack(std::string kind) : kind_(std::move(kind)) {}

 private:
  std::string kind_;
};

// A track that the remote peer sends.
// Thread-safe: one reader task blocks in ReadRTP; the rest from any thread but a GStreamer one.
class RemoteTrack {
 public:
  virtual ~RemoteTrack() = default;
  virtual const std::string& Kind() const = 0;
  virtual const Codec& GetCodec() const = 0;
  virtual uint32_t SSRC() const = 0;
  // The next packet; blocks; kErrClosed once the peer is closed.
  virtual Result<rtp::PacketPtr> ReadRTP() = 0;
  // Asks the sender for a key frame (a picture loss indication).
  virtual void RequestKeyframe() = 0;
};

struct TransceiverInit {
  std::string kind;  // "video" or "audio"
  // Receive codecs in preference order.
  std::vector<Codec> codecs;
};

struct Stats {
  // Type of the local candidate of the selected pair: "host", "srflx",
  // "prflx", "relay"; empty when no pair is selected yet.
  std::string local_candidate_type;
  std::string remote_candidate_type;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t packets_sent = 0;
  uint64_t packets_received = 0;
};

// Thread-safe: any thread but a GStreamer one; callbacks run in order on the library's event thread.
class PeerConnection {
 public:
  static Result<std::shared_ptr<PeerConnection>> New(const Configuration& config);
  virtual ~PeerConnection() = default;

  // Before any description is set.
  virtual Result<std::shared_ptr<LocalTrack>> AddTrack(const TrackInit& init) = 0;
  virtual Status AddTransceiver(const TransceiverInit& init) = 0;
  virtual Status CreateDataChannel(const std::string& label) = 0;

  virtual Result<std::string> CreateOffer() = 0;
  virtual Result<std::string> CreateAnswer() = 0;
  virtual Status SetLocalDescription(SDPType type, const std::string& sdp) = 0;
  // For an offer, chooses each local track's codec from it first: a track
  // whose kind the offer has, but without a codec in common, fails with
  // kErrNoCommonCodec; one whose kind it lacks stays unused.
  virtual Status SetRemoteDescription(SDPType type, const std::string& sdp) = 0;
  // The current local description with the candidates gathered so far.
  virtual std::string LocalDescription() = 0;
  virtual Status AddICECandidate(const Candidate& candidate) = 0;
  // Waits until candidate gathering is complete; false when `timeout`
  // passed first.
  virtual bool WaitGatheringComplete(std::chrono::milliseconds timeout) = 0;

  // Gathered local candidates; an empty candidate marks the end.
  virtual void OnICECandidate(std::function<void(const Candidate&)> fn) = 0;
  virtual void OnConnectionStateChange(std::function<void(PeerConnectionState)> fn) = 0;
  virtual void OnICEConnectionStateChange(std::function<void(ICEConnectionState)> fn) = 0;
  virtual void OnTrack(std::function<void(std::shared_ptr<RemoteTrack>)> fn) = 0;
  // A picture loss indication or full intra request from the remote side
  // for one of our tracks.
  virtual void OnKeyframeRequest(std::function<void()> fn) = 0;

  virtual Result<Stats> GetStats() = 0;
  // Ends the pipeline; later operations fail with kErrClosed. Idempotent.
  virtual void Close() = 0;
};

}  // namespace brisol::rtc
