// Answering peers: one WebRTC peer connection through which the hub sends
// one Stream of the media bus to one viewer, at most one video track
// (H.264 or H.265) and one audio track (Opus or G.711). Remote viewers
// trickle candidates through signalling; local viewers (WHEP) get an
// answer that already holds the hub's candidates.
//
//   auto api = webrtc::NewAPI();                                  // checks the plugins
//   auto peer = webrtc::NewPeer(*api, {.Key = {viewer, channel}, .Stream = stream, .SendCandidate = ...,
//                                      .OnClosed = ..., .OnEnd = ...});
//   auto answer = (*peer)->HandleOffer(offer_sdp);
//   ...send the answer...; (*peer)->FlushCandidates();
//   (*peer)->AddICECandidate(c);  ...  (*peer)->Close();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "lib/rtc/peer_connection.h"
#include "webrtc/signaling_messages.h"

namespace brisol::streaming {
class Stream;
}

namespace brisol::webrtc {

class TrackWriter;

// What every peer is made with.
struct API {
  // Makes the peer connection (webrtcbin, or a fake in tests).
  std::function<Result<std::shared_ptr<rtc::PeerConnection>>(const rtc::Configuration&)> NewPeerConnection;
  // ICE gathers on these addresses only when set (tests: 127.0.0.1).
  std::vector<std::string> LocalAddresses;
  // Only relayed candidates (TURN).
  bool RelayOnly = false;
  Clock* TimerClock = nullptr;  // RealClock
  // A peer that is not connected this long after its answer closes.
  std::chrono::nanoseconds ConnectTimeout = std::chrono::seconds(30);
  // A remote peer whose ICE stays disconnected this long closes.
  std::chrono::nanoseconds RemoteDisconnectGrace = std::chrono::seconds(30);
};

// The API on webrtcbin, after checking that every GStreamer plugin loads
// (the error names the missing one). GStreamer's log goes to the logger,
// redacted.
Result<API> NewAPI();

// Remote candidates a peer or viewer session takes; more are dropped and
// counted.
inline constexpr size_t kMaxRemoteCandidates = 32;

struct PeerKey {
  std::string viewerID;
  std::string channelID;
  // "viewer/channel".
  std::string String() const { return viewerID + "/" + channelID; }
  bool isLocal() const { return channelID.empty(); }
  auto operator<=>(const PeerKey&) const = default;
};

// The summary of an ended remote live view.
struct LiveViewSession {
  std::string ChannelID;
  bool Connected = false;
  std::chrono::nanoseconds Duration{0};
  std::string CandidateType;  // "host", "srflx", "prflx", "relay", "unknown"; empty when never connected
};

class Peer;

struct PeerOptions {
  PeerKey Key;
  std::vector<ICEServer> ICEServers;
  std::shared_ptr<streaming::Stream> Stream;
  std::function<void(const ICECandidate&)> SendCandidate;
  std::function<void(Peer*)> OnClosed;
  std::function<void(const LiveViewSession&)> OnEnd;  // may be empty
};

// A remote viewer's peer: candidates trickle once the answer went out.
Result<std::shared_ptr<Peer>> NewPeer(const API& api, PeerOptions options);
// A local viewer's peer: no ICE servers, the answer waits (up to 2 s) for
// gathering, ICE disconnected longer than `grace` closes it.
Result<std::shared_ptr<Peer>> NewLocalPeer(const API& api, PeerKey key, std::shared_ptr<streaming::Stream> stream,
                                           std::function<void(Peer*)> on_closed,
                                           std::function<void(const LiveViewSession&)> on_end,
                                           std::chrono::nanoseconds grace);

// Thread-safe: set while built, then under `mu_`; the peer connection calls back on its event thread.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  ~Peer();
  const PeerKey& Key() const { return key_; }
  const std::shared_ptr<streaming::Stream>& Stream() const { return stream_; }

  // Answers the offer (once). The stream is read from the connection on,
  // starting with its kept group of pictures when it has one.
  Result<std::string> HandleOffer(const std::string& offer);
  // The answer went out: sends the candidates gathered so far, later ones
  // at once.
  void FlushCandidates();
  // Beyond kMaxRemoteCandidates, candidates are dropped (logged once).
  Status AddICECandidate(const ICECandidate& candidate);
  void SetKeyframeRequester(std::function<void(bool forced)> fn);
  void RequestKeyframe(bool forced);
  // Ends the peer once; safe from any task.
  void Close();

  // What the peer connection reports (tests and the harness).
  bool Closed() const;

 private:
  friend Result<std::shared_ptr<Peer>> Build(const API& api, PeerOptions options, bool local,
                                             std::chrono::nanoseconds grace);
  Peer() = default;

  void OnLocalCandidate(const rtc::Candidate& c);
  void OnConnectionState(rtc::PeerConnectionState state);
  void OnICEState(rtc::ICEConnectionState state);
  void MarkConnected();
  void CloseAsync();
  void StopTimersLocked() REQUIRES(mu_);
  // A timer that closes the peer after `d` when `due` (read under mu_)
  // still holds then, logging why with `log`.
  std::shared_ptr<Timer> CloseAfter(std::chrono::nanoseconds d, bool (*due)(const Peer&),
                                    void (*log)(const Peer&, std::chrono::nanoseconds));

  PeerKey key_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<streaming::Stream> stream_;
  std::vector<std::unique_ptr<TrackWriter>> writers_;
  std::function<void(const ICECandidate&)> send_candidate_;
  std::function<void(Peer*)> on_closed_;
  std::function<void(const LiveViewSession&)> on_end_;
  Clock* clock_ = nullptr;
  std::chrono::nanoseconds connect_timeout_{0};
  std::chrono::nanoseconds disconnect_grace_{0};
  bool wait_gathering_ = false;
  // Set while the peer is built, before anybody else sees it.
  bool reader_added_ = false;

  mutable Mutex mu_;
  bool reader_started_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  bool answered_ GUARDED_BY(mu_) = false;
  std::vector<ICECandidate> pending_ GUARDED_BY(mu_);
  size_t remote_candidates_ GUARDED_BY(mu_) = 0;
  uint64_t dropped_candidates_ GUARDED_BY(mu_) = 0;
  Clock::MonoTime connected_at_ GUARDED_BY(mu_){};
  bool connected_ GUARDED_BY(mu_) = false;
  std::string candidate_type_ GUARDED_BY(mu_);
  std::shared_ptr<Timer> disconnect_timer_ GUARDED_BY(mu_);
  std::shared_ptr<Timer> connect_timer_ GUARDED_BY(mu_);
  std::function<void(bool)> keyframes_ GUARDED_BY(mu_);
};

}  // namespace brisol::webrtc
