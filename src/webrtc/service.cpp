/*
 * Runs both directions of live view over WebRTC: peers that answer remote and local viewers from
 * streams of the bus, and viewer sessions that fetch another peer's camera. Signalling messages
 * arrive through the Handle methods and are matched to a peer in `peers_` or a session in
 * `viewers_`. Both maps, the cached ICE servers and the stop state live under `mu_`. Peers and
 * sessions are collected under that lock but closed after it is released, because their end
 * callbacks come back into the service and lock it again. ICE servers come by fetch or socket, and
 * each new set plans the next refresh.
 */
#include "webrtc/service.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "base/gotext.h"
#include "base/task_group.h"
#include "base/uuid.h"
#include "lib/rtc/sdp.h"
#include "logger/logger.h"
#include "streaming/stream.h"
#include "webrtc/viewer_session.h"

namespace brisol::webrtc {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTag = "p2p_signaling";
constexpr auto kStartFetchTimeout = 10s;
constexpr auto kRefreshFetchTimeout = 10s;
constexpr auto kOfferFetchTimeout = 5s;
constexpr auto kResolveTimeout = 5s;
// The wait before the next fetch when one failed or gave no servers; otherwise NextRefreshDelay
// decides.
constexpr auto kRetryDelay = 5min;
constexpr auto kLocalGrace = 5s;

// Local peers are those with an empty channel. Counting the two kinds apart gives each its own
// kMaxPeers, so local viewers cannot use up the places of remote ones. The caller holds `mu_`, as
// the map passed in is `peers_`.
size_t CountPeers(const std::map<PeerKey, std::shared_ptr<Peer>>& peers, bool local) {
  return static_cast<size_t>(
      std::count_if(peers.begin(), peers.end(), [local](const auto& p) { return p.first.isLocal() == local; }));
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

Service::Service(Config config, ServiceOptions options, API api)
    : cfg_(std::move(config)),
      opts_(std::move(options)),
      api_(std::move(api)),
      clock_(opts_.TimerClock != nullptr ? opts_.TimerClock : &RealClock()),
      presence_(std::make_shared<Presence>()) {}

// The signalling client has a plain pointer to this service as its handler, so it is stopped
// before the members go away. That happens before `mu_` is taken, since a handler that is still
// running may need the lock.
Service::~Service() {
  if (signaling_) signaling_->Stop();
  MutexLock lock(mu_);
  if (ice_refresh_) ice_refresh_->Stop();
}

Result<std::shared_ptr<Service>> NewServiceWithSender(Config config, std::shared_ptr<SignalingSender> sender,
                                                      ServiceOptions options) {
  if (!config.Streams) return Unexpected(Errorf("webrtc: Config.Streams is required"));
  API api;
  if (options.Api) {
    api = *options.Api;
  } else {
    auto made = NewAPI();
    if (!made) return Unexpected(made.error());
    api = std::move(*made);
  }
  // An API without a clock of its own takes the one from the options, so that peers and the
  // service run on the same clock, which matters with a fake clock in tests.
  if (api.TimerClock == nullptr) api.TimerClock = options.TimerClock;
  std::shared_ptr<Service> svc(new Service(std::move(config), std::move(options), std::move(api)));
  svc->owned_sender_ = std::move(sender);
  // Calls go through the plain pointer `sender_`; `owned_sender_` keeps an injected sender alive.
  // It is null when NewService calls, which points `sender_` at its signalling client afterwards.
  svc->sender_ = svc->owned_sender_.get();
  return svc;
}

Result<std::shared_ptr<Service>> NewService(Config config, ServiceOptions options) {
  auto svc = NewServiceWithSender(std::move(config), nullptr, std::move(options));
  if (!svc) return svc;
  Service& s = **svc;
  // The client needs the service as its handler and shares its presence table, so it can only be
  // made once the service exists.
  s.signaling_ = std::make_unique<SignalingClient>(SignalingOptions{.URL = s.cfg_.SignalingURL,
                                                                    .PeerID = s.cfg_.PeerID,
                                                                    .Token = s.cfg_.Token,
                                                                    .Headers = s.cfg_.Headers,
                                                                    .Handler = &s,
                                                                    .PresenceTable = s.presence_,
                                                                    .ReconnectDelay = s.opts_.ReconnectDelay,
                                                                    .TimerClock = s.opts_.TimerClock,
                                                                    .CAFile = s.opts_.CAFile});
  s.sender_ = s.signaling_.get();
  return svc;
}

// ---------------------------------------------------------------------------
// Start and Stop

Status Service::Start() {
  if (signaling_ && signaling_->IsRunning()) return Unexpected(kErrSignalingRunning);
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), kStartFetchTimeout);
  uint64_t gen = 0;
  {
    MutexLock lock(mu_);
    ice_stopped_ = false;
    // Stop raises `stop_gen_`, so a value that differs later means that Stop ran during this
    // start, even if another Start has cleared `ice_stopped_` since.
    gen = stop_gen_;
    start_cancel_ = cancel;
  }
  // Releases the timeout context on every way out of Start, the early returns included.
  struct CancelOnExit {
    CancelFunc fn;
    ~CancelOnExit() { fn(); }
  } cancel_on_exit{cancel};

  if (cfg_.FetchICEServers) {
    auto servers = cfg_.FetchICEServers(ctx);
    bool stopped = false;
    {
      MutexLock lock(mu_);
      stopped = stop_gen_ != gen;
      // Checked and scheduled under one lock: a Stop that comes later finds this timer in
      // `ice_refresh_` and stops it. A failed first fetch does not fail the start; signalling
      // still begins and the fetch is tried again in 5 minutes.
      if (!stopped && !servers) ScheduleICERefreshLocked(kRetryDelay);
    }
    if (stopped) return Unexpected(kErrStoppedWhileStarting);
    if (!servers) {
      logger::Warning(kTag, "Initial ICE server fetch failed, retrying in {}: {}", FormatDuration(kRetryDelay),
                      servers.error());
    } else {
      SetICEServers(std::move(*servers), "http");
    }
  }

  // The last check and the start of signalling share one lock. A Stop either raised the count
  // before it, and Start gives up, or waits for the lock and then stops the client that was just
  // started. With the lock released in between, the client could start after Stop had returned.
  MutexLock lock(mu_);
  start_cancel_ = nullptr;
  if (stop_gen_ != gen) return Unexpected(kErrStoppedWhileStarting);
  // The one call made under the service lock: the client takes only its own.
  if (signaling_) return signaling_->Start();
  return Ok();
}

void Service::Stop() {
  CancelFunc cancel;
  std::shared_ptr<Timer> refresh;
  {
    MutexLock lock(mu_);
    // First makes a running Start fail its next check and forbids new refresh timers; only then
    // are the fetch, the timer and the client stopped, outside the lock.
    stop_gen_++;
    cancel = std::move(start_cancel_);
    start_cancel_ = nullptr;
    ice_stopped_ = true;
    refresh = std::move(ice_refresh_);
  }
  if (cancel) cancel();
  if (refresh) refresh->Stop();
  if (signaling_) signaling_->Stop();
  std::vector<std::shared_ptr<Peer>> peers;
  {
    MutexLock lock(mu_);
    // The peers are copied because closing one can lead to RemovePeer, which locks `mu_` and
    // erases from the map walked here.
    for (auto& [key, peer] : peers_) peers.push_back(peer);
  }
  for (auto& p : peers) p->Close();
  CloseViewers();
}

// ---------------------------------------------------------------------------
// ICE servers

std::optional<std::chrono::system_clock::time_point> ICECredentialExpiry(const std::vector<ICEServer>& servers) {
  // Reads the expiry from user names that start with Unix seconds and a colon: "1700000000:user"
  // has 10 digits before the colon and gives 1700000000. "user", ":user" and "1700000000" without
  // a colon are passed over. The earliest time wins, since the set is only good until its first
  // credential expires; with no such name the result is empty.
  std::optional<std::chrono::system_clock::time_point> earliest;
  for (const auto& s : servers) {
    const std::string& name = s.username;
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') digits++;
    if (digits == 0 || digits >= name.size() || name[digits] != ':') continue;
    int64_t seconds = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + digits, seconds);
    if (ec != std::errc() || end != name.data() + digits) continue;  // does not fit
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    if (!earliest || t < *earliest) earliest = t;
  }
  return earliest;
}

// Refreshes 5 minutes before the expiry, but no sooner than 1 minute and no later than 12 hours
// from now. An expiry in 1 hour gives 55 minutes; one in 3 minutes gives -2, raised to 1 minute;
// one in 24 hours is cut to 12 hours, as is a set without an expiry.
std::chrono::nanoseconds NextRefreshDelay(std::optional<std::chrono::system_clock::time_point> expiry,
                                          std::chrono::system_clock::time_point now) {
  constexpr std::chrono::nanoseconds kMax = 12h;
  if (!expiry) return kMax;
  std::chrono::nanoseconds d = std::chrono::duration_cast<std::chrono::nanoseconds>(*expiry - now) - 5min;
  return std::clamp<std::chrono::nanoseconds>(d, 1min, kMax);
}

// Replaces the whole cached set, whichever source it came from, and restarts the refresh timer. An
// empty list is stored too and is fetched again after kRetryDelay. Must be called without `mu_`.
void Service::SetICEServers(std::vector<ICEServer> servers, std::string_view source) {
  const auto expiry = ICECredentialExpiry(servers);
  const auto delay = NextRefreshDelay(expiry, clock_->Now());
  // Taken before the list is moved away, for the choice of delay and the log line.
  const size_t n = servers.size();
  {
    MutexLock lock(mu_);
    ice_servers_ = std::move(servers);
    ScheduleICERefreshLocked(n > 0 ? delay : std::chrono::nanoseconds(kRetryDelay));
  }
  logger::Info(kTag, "ICE servers updated from {}: {} server(s), {}", source, n,
               expiry ? "credentials expire " + FormatRFC3339UTC(*expiry) : std::string("no expiry found"));
}

void Service::ScheduleICERefreshLocked(std::chrono::nanoseconds delay) {
  // The pending timer goes first, so at most one refresh is planned, counted from the latest
  // update.
  if (ice_refresh_) {
    ice_refresh_->Stop();
    ice_refresh_.reset();
  }
  // After Stop, or without a fetch function, servers can still be stored but no timer is made.
  if (!cfg_.FetchICEServers || ice_stopped_) return;
  std::weak_ptr<Service> weak = weak_from_this();
  ice_refresh_ = clock_->AfterFunc(delay, [weak] {
    if (auto self = weak.lock()) self->RefreshICEServers();
  });
}

// Runs from the timer, which exists only when a fetch function is set, so that is not checked
// again. The fetch itself runs without the lock and may take up to 10 seconds.
void Service::RefreshICEServers() {
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), kRefreshFetchTimeout);
  auto servers = cfg_.FetchICEServers(ctx);
  cancel();
  if (!servers) {
    logger::Warning(kTag, "ICE server refresh failed, retrying in {}: {}", FormatDuration(kRetryDelay),
                    servers.error());
    MutexLock lock(mu_);
    ScheduleICERefreshLocked(kRetryDelay);
    return;
  }
  // An empty answer does not wipe out servers that are still cached. If the cache is empty as
  // well, control falls through to SetICEServers, which plans the retry. The lock ends with this
  // block because SetICEServers takes it again.
  if (servers->empty()) {
    MutexLock lock(mu_);
    if (!ice_servers_.empty()) {
      logger::Warning(kTag, "ICE server refresh returned no servers, keeping the cached set and retrying in {}",
                      FormatDuration(kRetryDelay));
      ScheduleICERefreshLocked(kRetryDelay);
      return;
    }
  }
  SetICEServers(std::move(*servers), "http");
}

void Service::HandleWebRTCConfig(const WebRTCConfig& config) { SetICEServers(config.iceServers, "socket"); }

void Service::FetchICEServersForOffer(const Ctx& ctx) {
  if (!cfg_.FetchICEServers) return;
  // Ends after 5 seconds or with the caller's context, whichever is first. A failure leaves the
  // cache and any planned refresh as they are, and the offer goes on without servers.
  auto [limited, cancel] = WithTimeout(ctx, kOfferFetchTimeout);
  auto servers = cfg_.FetchICEServers(limited);
  cancel();
  if (!servers) {
    logger::Warning(kTag, "ICE server fetch for an incoming offer failed: {}", servers.error());
    return;
  }
  SetICEServers(std::move(*servers), "http");
}

bool Service::HasICEServers() const {
  MutexLock lock(mu_);
  return !ice_servers_.empty();
}

std::vector<ICEServer> Service::ICEServers() const {
  MutexLock lock(mu_);
  return ice_servers_;
}

// ---------------------------------------------------------------------------
// Session descriptions

Status CheckSessionDescription(const std::string& sdp) {
  // The size is tested first, so a text over the limit is never parsed.
  if (sdp.size() > kMaxDescriptionBytes) {
    return Unexpected(
        KindErrorf(kErrDescriptionRefused, "{} bytes, the limit is {}", sdp.size(), kMaxDescriptionBytes));
  }
  auto parsed = rtc::ParseSDP(sdp);
  if (!parsed) return Unexpected(KindErrorf(kErrDescriptionRefused, "{}", parsed.error()));
  if (parsed->media.size() > kMaxMediaSections) {
    return Unexpected(KindErrorf(kErrDescriptionRefused, "{} media sections, the limit is {}", parsed->media.size(),
                                 kMaxMediaSections));
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// Remote viewers

void Service::HandleOffer(const Ctx& ctx, const std::string& viewer, const std::string& channel, const SDP& sdp) {
  // The checks that need no outside call come first, so a refused offer costs neither a stream
  // lookup nor an ICE fetch.
  if (!AdmitOffer(viewer, channel, sdp)) return;
  const PeerKey key{.viewerID = viewer, .channelID = channel};
  auto stream = OfferedStream(ctx, viewer, channel);
  if (!stream) return;
  if (cfg_.FetchICEServers && !HasICEServers()) FetchICEServersForOffer(ctx);

  std::shared_ptr<Peer> old;
  std::vector<ICEServer> ice;
  {
    MutexLock lock(mu_);
    if (auto it = peers_.find(key); it != peers_.end()) {
      // A new offer with the same viewer and channel replaces the earlier peer. It leaves the map
      // here and is closed after the lock is released; the ICE servers are copied under the same
      // lock.
      old = std::move(it->second);
      peers_.erase(it);
    }
    ice = ice_servers_;
  }
  if (old) old->Close();
  if (ice.empty()) {
    if (auto held = OfferLine("no ice", viewer, channel)) {
      logger::Warning(kTag, "No ICE servers for channel {}: answering peer {} anyway, relay-only viewers will fail{}",
                      channel, key.String(), *held);
    }
  }

  // The close callback holds the service weakly: the service owns the peer through `peers_`, and a
  // strong reference back would keep both alive.
  std::weak_ptr<Service> weak = weak_from_this();
  SignalingSender* sender = sender_;
  auto peer =
      NewPeer(api_, PeerOptions{
                        .Key = key,
                        .ICEServers = std::move(ice),
                        .Stream = *stream,
                        .SendCandidate =
                            [sender, viewer, channel, key](const ICECandidate& c) {
                              if (auto st = sender->SendICECandidate(viewer, channel, c); !st) {
                                logger::Warning(kTag, "Peer {}: send candidate failed: {}", key.String(), st.error());
                              }
                            },
                        .OnClosed =
                            [weak](Peer* p) {
                              if (auto self = weak.lock()) self->RemovePeer(p);
                            },
                        .OnEnd = cfg_.OnSessionEnd,
                    });
  if (!peer) {
    if (auto held = OfferLine("setup", viewer, channel)) {
      logger::Warning(kTag, "Peer {}: setup failed: {}{}", key.String(), peer.error(), *held);
    }
    return;
  }
  (*peer)->SetKeyframeRequester(KeyframeRequester(*stream));
  {
    MutexLock lock(mu_);
    // Entered before the offer is answered, so that candidates arriving meanwhile find the peer,
    // and CloseStream and Stop can reach it.
    peers_[key] = *peer;
  }
  AnswerOffer(**peer, key, sdp);
}

// Decides without outside calls whether an offer is worth resolving: it needs a channel, a
// description within the limits and a free place. The channel check also keeps remote viewers out
// of the keys of local peers, which are marked by an empty channel.
bool Service::AdmitOffer(const std::string& viewer, const std::string& channel, const SDP& sdp) {
  if (channel.empty()) {
    if (auto held = OfferLine("no channel", viewer, channel)) {
      logger::Warning(kTag, "Offer from {} without channelId ignored{}", viewer, *held);
    }
    return false;
  }
  if (auto st = CheckSessionDescription(sdp.sdp); !st) {
    if (auto held = OfferLine("refused", viewer, channel)) {
      logger::Warning(kTag, "Offer from {} for channel {} rejected: {}{}", viewer, channel, st.error(), *held);
    }
    return false;
  }
  const PeerKey key{.viewerID = viewer, .channelID = channel};
  {
    MutexLock lock(mu_);
    const bool exists = peers_.contains(key);
    // An offer that replaces an existing peer passes even when all places are taken, as the count
    // does not grow; only a new viewer and channel pair is turned away.
    if (exists || CountPeers(peers_, false) < kMaxPeers) return true;
  }
  if (auto held = OfferLine("too many", viewer, channel)) {
    logger::Warning(kTag, "Offer from {} for channel {} rejected: {} (limit {}){}", viewer, channel,
                    kErrTooManyPeers.Text(), kMaxPeers, *held);
  }
  return false;
}

std::optional<std::shared_ptr<streaming::Stream>> Service::OfferedStream(const Ctx& ctx, const std::string& viewer,
                                                                         const std::string& channel) {
  // One 5 second limit covers both the access check and the stream lookup, so a slow check leaves
  // less time for the lookup.
  auto [limited, cancel] = WithTimeout(ctx, kResolveTimeout);
  if (cfg_.RemoteAccess) {
    auto allowed = cfg_.RemoteAccess(limited, channel);
    // An error counts as a refusal just like a plain no. Without a RemoteAccess function no check
    // is made.
    if (!allowed || !*allowed) {
      cancel();
      if (auto held = OfferLine("access", viewer, channel)) {
        logger::Warning(kTag, "Offer from {} for channel {} rejected: {}{}", viewer, channel,
                        allowed ? std::string("remote access is off for its hub channel") : allowed.error().Message(),
                        *held);
      }
      return std::nullopt;
    }
  }
  auto stream = cfg_.Streams(limited, channel);
  cancel();
  if (!stream) {
    if (auto held = OfferLine("stream", viewer, channel)) {
      logger::Warning(kTag, "Offer from {} for channel {} rejected: {}{}", viewer, channel, stream.error(), *held);
    }
    return std::nullopt;
  }
  return *stream;
}

// The answer must be sent before FlushCandidates, since the peer holds its candidates back until
// then and the viewer needs the answer first. If either step fails the peer is closed, and its
// close callback, RemovePeer, takes it out of the map.
void Service::AnswerOffer(Peer& peer, const PeerKey& key, const SDP& sdp) {
  const std::string& viewer = key.viewerID;
  const std::string& channel = key.channelID;
  auto answer = peer.HandleOffer(sdp.sdp);
  if (!answer) {
    if (auto held = OfferLine("answer", viewer, channel)) {
      logger::Warning(kTag, "Peer {}: answer failed: {}{}", key.String(), answer.error(), *held);
    }
    peer.Close();
    return;
  }
  if (auto st = sender_->SendSDP(viewer, channel, SDP{.sdp = *answer, .type = "answer"}); !st) {
    if (auto held = OfferLine("send answer", viewer, channel)) {
      logger::Warning(kTag, "Peer {}: send answer failed: {}{}", key.String(), st.error(), *held);
    }
    peer.Close();
    return;
  }
  peer.FlushCandidates();
  if (auto held = OfferLine("answered", viewer, channel))
    logger::Info(kTag, "Peer {}: answered offer{}", key.String(), *held);
}

// Gives the text to append to a log line, or nothing when the line should be held back. The kind,
// viewer and channel together form the key, so a flood of one failure does not hide another kind
// or another viewer.
std::optional<std::string> Service::OfferLine(std::string_view kind, const std::string& viewer,
                                              const std::string& channel) {
  const auto v = offer_lines_.Note(fmt::format("{}\n{}\n{}", kind, viewer, channel));
  if (!v.emit) return std::nullopt;
  return RepeatLimiter::Suffix(v.held_back, offer_lines_.Period());
}

void Service::HandleICECandidate(const std::string& peer_id, const std::string& channel_id,
                                 const ICECandidate& candidate) {
  // A candidate may belong to either direction. Viewer sessions are tried first, under lower-cased
  // ids; answering peers are looked up with the ids exactly as the offer gave them.
  if (auto session = FindViewer(NewViewerKey(peer_id, channel_id))) {
    session->AddRemoteCandidate(candidate);
    return;
  }
  std::shared_ptr<Peer> peer;
  {
    MutexLock lock(mu_);
    if (auto it = peers_.find(PeerKey{.viewerID = peer_id, .channelID = channel_id}); it != peers_.end()) {
      peer = it->second;
    }
  }
  if (!peer) {
    logger::Debug(kTag, "Candidate from {}/{} for unknown peer ignored", peer_id, channel_id);
    return;
  }
  if (auto st = peer->AddICECandidate(candidate); !st) {
    logger::Warning(kTag, "Peer {}: add candidate failed: {}", peer->Key().String(), st.error());
  }
}

void Service::RemovePeer(Peer* peer) {
  MutexLock lock(mu_);
  auto it = peers_.find(peer->Key());
  // The pointer is compared because a newer offer may have put another peer under the same key;
  // the late end of the old one must not remove its successor.
  if (it != peers_.end() && it->second.get() == peer) peers_.erase(it);
}

std::function<void(bool)> Service::KeyframeRequester(const std::shared_ptr<streaming::Stream>& stream) {
  std::weak_ptr<Service> weak = weak_from_this();
  // The address serves only as a lookup key for RequestKeyframe and is never dereferenced, so the
  // requester does not keep the stream alive.
  const streaming::Stream* key = stream.get();
  return [weak, key](bool forced) {
    if (auto self = weak.lock()) self->RequestKeyframe(key, forced);
  };
}

void Service::CloseStream(const std::shared_ptr<streaming::Stream>& stream) {
  if (!stream) return;
  std::vector<std::shared_ptr<Peer>> closing;
  {
    MutexLock lock(mu_);
    for (auto& [key, peer] : peers_) {
      // Matches by stream identity, so remote and local peers of that stream are both closed.
      if (peer->Stream() == stream) closing.push_back(peer);
    }
  }
  for (auto& p : closing) p->Close();
  if (!closing.empty()) logger::Info(kTag, "Closed {} peer(s) whose stream ended", closing.size());
}

size_t Service::PeerCount() const {
  MutexLock lock(mu_);
  return peers_.size();
}

// ---------------------------------------------------------------------------
// Local viewers

// Runs the caller's end function once after the local peer ended, and only
// when the answer reached the caller.
struct Service::LocalEnd {
  // The caller's function; it runs outside `mu` and may be empty.
  std::function<void()> fn;
  Mutex mu;
  bool armed GUARDED_BY(mu) = false;
  bool ended GUARDED_BY(mu) = false;

  // If the peer ends before Arm, only `ended` is recorded and the function does not run; the
  // caller learns of it from the error AnswerLocal returns. If it ends after Arm, the function
  // runs here.
  void PeerEnded() {
    bool call = false;
    {
      MutexLock lock(mu);
      ended = true;
      call = armed;
    }
    if (call && fn) fn();
  }
  // Called when the answer is ready to be returned. False means that the peer has already ended,
  // so the answer must not be handed out. Both flags change under one lock, so an end is reported
  // in exactly one of the two ways.
  bool Arm() {
    MutexLock lock(mu);
    if (ended) return false;
    armed = true;
    return true;
  }
};

Status Service::CheckLocalCapacity() const {
  MutexLock lock(mu_);
  if (CountPeers(peers_, true) >= kMaxPeers) return Unexpected(kErrTooManyPeers);
  return Ok();
}

Result<std::pair<LocalSession, std::string>> Service::AnswerLocal(const Ctx& ctx,
                                                                  const std::shared_ptr<streaming::Stream>& stream,
                                                                  const std::string& offer,
                                                                  std::function<void()> on_end) {
  if (!stream) return Unexpected(Errorf("webrtc: answer local offer: nil stream"));
  if (ctx.Done()) return Unexpected(Wrap(ctx.Err(), "answer local offer"));
  if (auto st = CheckSessionDescription(offer); !st) return Unexpected(Wrap(st.error(), "answer local offer"));
  // An early refusal that saves building a peer; the binding check is made again when the peer is
  // entered.
  if (auto st = CheckLocalCapacity(); !st) return Unexpected(st.error());

  const std::string id = NewUUID();
  // The empty channel marks the peer as local. The caller gets the bare id, and CloseLocal puts
  // the "local:" prefix back to find the peer.
  const PeerKey key{.viewerID = "local:" + id, .channelID = ""};
  auto end = std::make_shared<LocalEnd>();
  end->fn = std::move(on_end);
  std::weak_ptr<Service> weak = weak_from_this();
  auto peer = NewLocalPeer(
      api_, key, stream,
      [weak](Peer* p) {
        if (auto self = weak.lock()) self->RemovePeer(p);
      },
      [end](const LiveViewSession&) { end->PeerEnded(); }, kLocalGrace);
  if (!peer) return Unexpected(Wrap(peer.error(), "answer local offer"));
  (*peer)->SetKeyframeRequester(KeyframeRequester(stream));
  {
    MutexLock lock(mu_);
    // The lock was free since the first check, so several offers may have passed it together.
    // Counting and inserting under one lock keeps the limit exact: with one place left, the second
    // of two offers is refused here.
    if (CountPeers(peers_, true) >= kMaxPeers) {
      // Released before closing, because the close callback takes `mu_` in RemovePeer.
      lock.Unlock();
      (*peer)->Close();
      return Unexpected(kErrTooManyPeers);
    }
    // Entered before HandleOffer, which may wait for gathering, so that Stop or CloseStream can
    // end the peer during that wait.
    peers_[key] = *peer;
  }
  auto answer = (*peer)->HandleOffer(offer);
  if (!answer) {
    (*peer)->Close();
    return Unexpected(Wrap(answer.error(), "answer local offer"));
  }
  if (!end->Arm()) return Unexpected(Errorf("webrtc: answer local offer: session closed while answering"));
  logger::Info(kTag, "Peer {}: answered local offer", key.String());
  return std::make_pair(LocalSession{.ID = id}, std::move(*answer));
}

void Service::CloseLocal(const std::string& session_id) {
  std::shared_ptr<Peer> peer;
  {
    MutexLock lock(mu_);
    if (auto it = peers_.find(PeerKey{.viewerID = "local:" + session_id, .channelID = ""}); it != peers_.end()) {
      peer = it->second;
    }
  }
  if (peer) peer->Close();
}

// ---------------------------------------------------------------------------
// Viewer sessions (the session's own work is in viewer_session.cpp)

Result<streaming::HeldStream> Service::View(const Ctx& ctx, const std::string& peer_id, const std::string& channel_id) {
  // Callers asking for the same peer and channel share one session. The first creates and starts
  // it, the others wait for the same result, and each holds one reference until its release
  // function runs.
  const ViewerKey key = NewViewerKey(peer_id, channel_id);
  if (key.peerID.empty()) return Unexpected(Errorf("webrtc: view: empty target peer id"));
  std::shared_ptr<ViewerSession> session;
  bool created = false;
  {
    MutexLock lock(mu_);
    auto it = viewers_.find(key);
    if (it == viewers_.end()) {
      session = ViewerSession::New(weak_from_this(), key, peer_id, channel_id);
      viewers_[key] = session;
      created = true;
    } else {
      session = it->second;
    }
    // `refs` and `idle` belong to the session but are guarded by the service's `mu_`. Raising the
    // count under the same lock as the lookup keeps the idle timer from removing the session in
    // between.
    session->refs++;
    if (session->idle) {
      session->idle->Stop();
      session->idle.reset();
    }
  }
  std::weak_ptr<Service> weak = weak_from_this();
  // The release function can be copied and called repeatedly; the shared flag lets each View give
  // back its reference only once.
  auto once = std::make_shared<std::once_flag>();
  std::function<void()> release = [weak, session, once] {
    std::call_once(*once, [&] {
      if (auto self = weak.lock()) self->ReleaseViewer(session);
    });
  };
  // Started outside the lock and only by the caller that created the session.
  if (created) session->Start(opts_.ViewerTimeout);
  // False means that the caller's context ended first. Only this caller's reference is given back;
  // the session goes on for others, or until it has been idle long enough.
  if (!session->WaitReady(ctx)) {
    release();
    return Unexpected(Wrapf(ctx.Err(), "view {}", key.String()));
  }
  auto stream = session->ResultValue();
  if (!stream) {
    release();
    return Unexpected(stream.error());
  }
  // A viewer that joins an existing session comes in mid-stream and cannot decode until the next
  // keyframe, so one is requested.
  if (!created) session->RequestKeyframe(true);
  return streaming::HeldStream{.Stream = std::move(*stream), .Release = std::move(release)};
}

void Service::ReleaseViewer(const std::shared_ptr<ViewerSession>& session) {
  MutexLock lock(mu_);
  session->refs--;
  auto it = viewers_.find(session->Key());
  // The idle timer starts only with the last reference, and only if the map still holds this very
  // session and not a newer one under the same key.
  if (session->refs > 0 || it == viewers_.end() || it->second != session) return;
  if (session->idle) session->idle->Stop();
  std::weak_ptr<Service> weak = weak_from_this();
  // The session owns the timer, so a strong reference in its callback would form a cycle and keep
  // the session alive.
  std::weak_ptr<ViewerSession> weak_session = session;
  session->idle = clock_->AfterFunc(opts_.ViewerIdle, [weak, weak_session] {
    auto self = weak.lock();
    auto s = weak_session.lock();
    if (!self || !s) return;
    bool removed = false;
    {
      MutexLock self_lock(self->mu_);
      auto found = self->viewers_.find(s->Key());
      // Checked again under the lock: between the timer firing and this point a View may have
      // taken a reference, or the session may have been replaced. Erasing it here makes the next
      // View create a new session instead of joining one that is closing.
      if (found != self->viewers_.end() && found->second == s && s->refs <= 0) {
        self->viewers_.erase(found);
        s->idle.reset();
        removed = true;
      }
    }
    if (!removed) return;
    logger::Info(kTag, "Viewer {}: idle, closing", s->Key().String());
    s->Close();
  });
}

std::shared_ptr<ViewerSession> Service::FindViewer(const ViewerKey& key) {
  MutexLock lock(mu_);
  auto it = viewers_.find(key);
  return it == viewers_.end() ? nullptr : it->second;
}

void Service::HandleAnswer(const std::string& peer_id, const std::string& channel_id, const SDP& sdp) {
  auto session = FindViewer(NewViewerKey(peer_id, channel_id));
  if (!session) {
    logger::Debug(kTag, "Answer from {}/{} for unknown viewer session ignored", peer_id, channel_id);
    return;
  }
  session->ApplyAnswer(sdp.sdp);
}

void Service::HandleSignalingError(const std::string& peer_id, int code) {
  // Only these two codes fail waiting sessions; any other is ignored.
  if (code != 20500 && code != 20505) return;
  const std::string peer = LowerPeerID(peer_id);
  if (peer.empty()) return;
  std::vector<std::shared_ptr<ViewerSession>> sessions;
  {
    MutexLock lock(mu_);
    for (auto& [key, s] : viewers_) {
      // The error names a peer but no channel, so it goes to the sessions of all its channels. The
      // id was lower-cased above because the keys in `viewers_` are.
      if (key.peerID == peer) sessions.push_back(s);
    }
  }
  for (auto& s : sessions) s->FailPending(KindErrorf(kErrPeerNotConnected, "signaling error {}", code));
}

void Service::RequestKeyframe(const streaming::Stream* stream, bool force) {
  std::shared_ptr<ViewerSession> session;
  {
    MutexLock lock(mu_);
    // Only streams relayed from another peer are in `relays_`; for any other stream the request
    // ends here without effect.
    if (auto it = relays_.find(stream); it != relays_.end()) session = it->second;
  }
  if (session) session->RequestKeyframe(force);
}

void Service::CloseViewers() {
  std::vector<std::shared_ptr<ViewerSession>> sessions;
  {
    MutexLock lock(mu_);
    for (auto& [key, s] : viewers_) sessions.push_back(s);
  }
  for (auto& s : sessions) s->Close();
}

size_t Service::ViewerCount() const {
  MutexLock lock(mu_);
  return viewers_.size();
}

}  // namespace brisol::webrtc
