// The hub's WebRTC live view service. It owns the signalling client, keeps
// the ICE servers of the cloud (refreshed before their credentials
// expire), answers remote viewers that offer through the signalling socket
// and local browsers whose offers come through the local API, keeps one
// answering peer per viewer and channel, routes trickled candidates, closes
// the peers of a stream that ended and reports every ended remote session.
// It also holds the viewer sessions towards remote camera peers (other
// hubs, phones): View offers to such a peer, relays what it sends as a
// Stream and shares that session between its holders.
//
//   auto svc = webrtc::NewService({.SignalingURL = url, .PeerID = ..., .Token = ...,
//                                  .Streams = [&](const Ctx& c, const std::string& id) { return media.ResolveStream(c,
//                                  id); }, .FetchICEServers = ..., .OnSessionEnd = ...});
//   (*svc)->Start();                      // ICE fetch, then the signalling socket
//   auto [session, answer] = *(*svc)->AnswerLocal(ctx, stream, offer, on_end);
//   auto view = (*svc)->View(ctx, hub_id, remote_hub_profile_id);   // {Stream, Release}
//   (*svc)->Stop();                       // closes every peer and viewer session
//
// Lock order: the service lock, then the signalling client's (only in
// Start). The service lock is never held while peers, viewer sessions, the
// stream resolver, the ICE fetch or the signalling sender are called.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/repeat_limiter.h"
#include "base/thread_annotations.h"
#include "streaming/held_stream.h"
#include "webrtc/peer.h"
#include "webrtc/presence.h"
#include "webrtc/signaling_client.h"
#include "webrtc/viewer_key.h"

namespace brisol::streaming {
class Stream;
}

namespace brisol::webrtc {

inline constexpr ErrorKind kErrTooManyPeers{"webrtc: too many peers"};
inline constexpr ErrorKind kErrStoppedWhileStarting{"webrtc service stopped while starting"};
// A session description over the size or media limits below.
inline constexpr ErrorKind kErrDescriptionRefused{"session description refused"};

// Remote peers and local peers are each limited to this many.
inline constexpr size_t kMaxPeers = 16;
// Limits of one viewer's session description and candidates.
inline constexpr size_t kMaxDescriptionBytes = 64 * 1024;
inline constexpr size_t kMaxMediaSections = 8;

// A channel id (a hub profile id) to the live Stream of its camera.
using StreamResolver = std::function<Result<std::shared_ptr<streaming::Stream>>(const Ctx&, const std::string&)>;
using ICEServerFetcher = std::function<Result<std::vector<ICEServer>>(const Ctx&)>;
// Whether a hub profile's hub channel admits remote viewers.
using RemoteAccessLookup = std::function<Result<bool>(const Ctx&, const std::string& channel_id)>;

struct Config {
  std::string SignalingURL;
  PeerIDFunc PeerID;
  TokenFunc Token;
  HeaderFunc Headers;                                        // may be empty
  StreamResolver Streams;                                    // required
  ICEServerFetcher FetchICEServers;                          // may be empty
  std::function<void(const LiveViewSession&)> OnSessionEnd;  // may be empty
  // Remote offers for a channel it answers false (or fails) for are refused;
  // local offers do not ask it. May be empty (every channel admits).
  RemoteAccessLookup RemoteAccess;
};

// Settings that the shell leaves at their defaults and tests change.
struct ServiceOptions {
  // The peer connections (webrtcbin by default, after the plugin check).
  std::optional<API> Api;
  // Timers (ICE refresh, viewer sessions) and the time; RealClock() when null.
  Clock* TimerClock = nullptr;
  // Extra trusted CA file of the signalling socket (tests).
  std::string CAFile;
  std::chrono::nanoseconds ReconnectDelay = std::chrono::seconds(5);
  // Viewer sessions: no published video within this time fails the session.
  std::chrono::nanoseconds ViewerTimeout = std::chrono::seconds(10);
  // Idle time after the last holder released a session.
  std::chrono::nanoseconds ViewerIdle = std::chrono::seconds(10);
  // How long a relay waits for the announced audio track.
  std::chrono::nanoseconds ViewerAudioGrace = std::chrono::seconds(1);
  // A session whose connection stays disconnected this long fails.
  std::chrono::nanoseconds ViewerDisconnectGrace = std::chrono::seconds(30);
};

struct LocalSession {
  std::string ID;
};

class ViewerSession;

// Thread-safe: peers, viewers and the ICE cache under `mu_`; signalling arrives on the client's task.
class Service : public SignalingHandler, public std::enable_shared_from_this<Service> {
 public:
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Fetches the ICE servers (10 s at most; a failure retries in 5 min) and
  // starts the signalling client. kErrSignalingRunning when it runs,
  // kErrStoppedWhileStarting when a Stop overtook it.
  Status Start();
  // Stops refreshing ICE servers and the signalling client, closes every
  // answering peer and viewer session. The ICE cache stays filled.
  void Stop();
  // Closes every answering peer that reads `stream` (a stream that ended).
  void CloseStream(const std::shared_ptr<streaming::Stream>& stream);
  // Answering peers, remote and local.
  size_t PeerCount() const;
  std::shared_ptr<Presence> PresenceTable() const { return presence_; }

  // Signalling, on the client's task.
  void HandleOffer(const Ctx& ctx, const std::string& peer_id, const std::string& channel_id, const SDP& sdp) override;
  void HandleICECandidate(const std::string& peer_id, const std::string& channel_id,
                          const ICECandidate& candidate) override;
  void HandleWebRTCConfig(const WebRTCConfig& config) override;
  void HandleAnswer(const std::string& peer_id, const std::string& channel_id, const SDP& sdp) override;
  void HandleSignalingError(const std::string& peer_id, int code) override;

  // Answers a local browser's offer with `stream`; `on_end` runs once when
  // the session ends, and only when the answer was returned.
  Result<std::pair<LocalSession, std::string>> AnswerLocal(const Ctx& ctx,
                                                           const std::shared_ptr<streaming::Stream>& stream,
                                                           const std::string& offer, std::function<void()> on_end);
  void CloseLocal(const std::string& session_id);
  // kErrTooManyPeers when no further local session can be answered now, so
  // that callers refuse before they start a view or a pull.
  Status CheckLocalCapacity() const;

  // The shared viewer session towards a remote camera peer and channel
  // (empty for a phone). Errors wrap kErrPeerNotConnected, except
  // "webrtc: view: empty target peer id" and the context's end.
  Result<streaming::HeldStream> View(const Ctx& ctx, const std::string& peer_id, const std::string& channel_id);

  // What tests and the harness look at.
  bool HasICEServers() const;
  std::vector<ICEServer> ICEServers() const;
  size_t ViewerCount() const;

 private:
  friend class ViewerSession;
  friend Result<std::shared_ptr<Service>> NewServiceWithSender(Config config, std::shared_ptr<SignalingSender> sender,
                                                               ServiceOptions options);
  friend Result<std::shared_ptr<Service>> NewService(Config config, ServiceOptions options);
  Service(Config config, ServiceOptions options, API api);

  struct LocalEnd;

  // ICE servers.
  void SetICEServers(std::vector<ICEServer> servers, std::string_view source);
  void ScheduleICERefreshLocked(std::chrono::nanoseconds delay) REQUIRES(mu_);
  void RefreshICEServers();
  void FetchICEServersForOffer(const Ctx& ctx);
  // Whether the line `kind` about an offer from `viewer` for `channel` is
  // written now; the count it held back since, as the line's suffix.
  std::optional<std::string> OfferLine(std::string_view kind, const std::string& viewer, const std::string& channel);

  // Answering peers.
  // Whether an offer names a channel, carries a description within bounds
  // and fits under the peer limit; logs why not.
  bool AdmitOffer(const std::string& viewer, const std::string& channel, const SDP& sdp);
  // The stream an offer for `channel` plays, when its hub channel allows
  // remote access; none (logged) otherwise.
  std::optional<std::shared_ptr<streaming::Stream>> OfferedStream(const Ctx& ctx, const std::string& viewer,
                                                                  const std::string& channel);
  // Answers the offer through the signalling; a peer that cannot is closed.
  void AnswerOffer(Peer& peer, const PeerKey& key, const SDP& sdp);
  void RemovePeer(Peer* peer);
  std::function<void(bool)> KeyframeRequester(const std::shared_ptr<streaming::Stream>& stream);

  // Viewer sessions.
  std::shared_ptr<ViewerSession> FindViewer(const ViewerKey& key);
  void ReleaseViewer(const std::shared_ptr<ViewerSession>& session);
  void RequestKeyframe(const streaming::Stream* stream, bool force);
  void CloseViewers();

  Config cfg_;
  ServiceOptions opts_;
  API api_;
  Clock* clock_;
  std::shared_ptr<Presence> presence_;
  std::unique_ptr<SignalingClient> signaling_;
  std::shared_ptr<SignalingSender> owned_sender_;
  SignalingSender* sender_ = nullptr;

  // The lines each remote offer writes, per viewer and channel: a viewer
  // that offers over and over would otherwise fill the log.
  RepeatLimiter offer_lines_;

  mutable Mutex mu_;
  std::vector<ICEServer> ice_servers_ GUARDED_BY(mu_);
  std::shared_ptr<Timer> ice_refresh_ GUARDED_BY(mu_);
  bool ice_stopped_ GUARDED_BY(mu_) = false;
  std::map<PeerKey, std::shared_ptr<Peer>> peers_ GUARDED_BY(mu_);
  // The viewer sessions' `refs` and `idle` are guarded by mu_ too.
  std::map<ViewerKey, std::shared_ptr<ViewerSession>> viewers_ GUARDED_BY(mu_);
  std::map<const streaming::Stream*, std::shared_ptr<ViewerSession>> relays_ GUARDED_BY(mu_);
  uint64_t stop_gen_ GUARDED_BY(mu_) = 0;
  CancelFunc start_cancel_ GUARDED_BY(mu_);
};

// The service with a signalling client built from the configuration.
// Errors: "webrtc: Config.Streams is required", the plugin check's.
Result<std::shared_ptr<Service>> NewService(Config config, ServiceOptions options = {});
// The service answering through `sender` instead (no signalling client).
Result<std::shared_ptr<Service>> NewServiceWithSender(Config config, std::shared_ptr<SignalingSender> sender,
                                                      ServiceOptions options = {});

// The earliest credential expiry among the servers whose user name starts
// with decimal digits and a colon (Unix seconds), or none.
std::optional<std::chrono::system_clock::time_point> ICECredentialExpiry(const std::vector<ICEServer>& servers);
// 12 h without an expiry; else the expiry minus 5 min, within [1 min, 12 h].
std::chrono::nanoseconds NextRefreshDelay(std::optional<std::chrono::system_clock::time_point> expiry,
                                          std::chrono::system_clock::time_point now);
// Refuses a session description over kMaxDescriptionBytes, with more than
// kMaxMediaSections media sections, or that does not read as one; the
// error names the limit, never the text.
Status CheckSessionDescription(const std::string& sdp);

}  // namespace brisol::webrtc
