// `hubdev live URL --whep 127.0.0.1:PORT [--signal wss://...]`: pulls a
// camera through the stream supervisor and answers WebRTC viewers with it:
// local ones over WHEP (a small page at "/", POST /whep with an offer,
// DELETE of the returned Location ends the peer), remote ones through the
// signalling socket. Prints peer states and every ended session.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "base/uuid.h"
#include "http_server.h"
#include "hubdev.h"
#include "logger/logger.h"
#include "services/media/stream_supervisor.h"
#include "streaming/stream.h"
#include "utils/stream_url.h"
#include "viewer_page.h"
#include "webrtc/peer.h"
#include "webrtc/signaling_client.h"

namespace hubdev {
namespace {

using namespace brisol;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Shared by local and remote peers so that both kinds of session end with the same line. An empty
// candidate type becomes "-", which keeps a visible value in the last field.
std::string SessionLine(const std::string& who, const webrtc::LiveViewSession& s) {
  return fmt::format("ended {} channel={} connected={} duration={} candidate={}", who, s.ChannelID, s.Connected,
                     FormatDuration(s.Duration), s.CandidateType.empty() ? "-" : s.CandidateType);
}

// The peers of the harness: local ones by session id, remote ones by
// viewer and channel.
class Live : public webrtc::SignalingHandler {
 public:
  // ice is only the starting list: HandleWebRTCConfig replaces it when the signalling side sends
  // its own. The one stream is handed to every peer made here.
  Live(webrtc::API api, std::shared_ptr<streaming::Stream> stream, std::vector<webrtc::ICEServer> ice)
      : api_(std::move(api)), stream_(std::move(stream)), ice_(std::move(ice)) {}

  // The sender is not owned, and HandleOffer uses it without a null check, so it has to be set
  // before the signalling client starts delivering offers.
  void SetSender(webrtc::SignalingSender* sender) { sender_ = sender; }

  // Returns the new session id and the SDP answer. RouteWHEP puts the id in the Location header,
  // and CloseLocal later finds the peer by it.
  Result<std::pair<std::string, std::string>> AnswerLocal(const std::string& offer) {
    const std::string id = NewUUID();
    // Local keys have an empty channel, which HandleOffer refuses for remote viewers, so the two
    // kinds cannot collide in the map.
    webrtc::PeerKey key{.viewerID = "local:" + id, .channelID = ""};
    auto peer = webrtc::NewLocalPeer(
        api_, key, stream_, [this](webrtc::Peer* p) { Remove(p); },
        [id](const webrtc::LiveViewSession& s) { Print(SessionLine("local:" + id, s)); }, std::chrono::seconds(5));
    if (!peer) return Unexpected(Wrap(peer.error(), "answer local offer"));
    // Stored before the offer is handled, so that CloseAll and Remove can already find the peer.
    Store(*peer);
    auto answer = (*peer)->HandleOffer(offer);
    // The peer is in the map by now, and nothing else in this method would end it.
    if (!answer) {
      (*peer)->Close();
      return Unexpected(Wrap(answer.error(), "answer local offer"));
    }
    logger::Info("p2p_signaling", "Peer {}: answered local offer", key.String());
    return std::make_pair(id, *answer);
  }

  bool CloseLocal(const std::string& id) {
    // Find hands back its own shared reference, so the peer outlives Close even if Remove drops
    // the map's reference meanwhile. An id that is not in the map gives false, which becomes a
    // 404.
    auto p = Find({.viewerID = "local:" + id, .channelID = ""});
    if (!p) return false;
    p->Close();
    return true;
  }

  void CloseAll() {
    std::vector<std::shared_ptr<webrtc::Peer>> all;
    {
      // The peers are copied under the lock and closed after it is let go. Remove takes the same
      // non-recursive mutex and erases from the map, so closing inside the loop could deadlock or
      // invalidate the iteration.
      std::lock_guard lock(mu_);
      for (auto& [k, p] : peers_) all.push_back(p);
    }
    for (auto& p : all) p->Close();
  }

  size_t Count() {
    std::lock_guard lock(mu_);
    return peers_.size();
  }

  // Signalling: a remote viewer's offer, candidates and ICE servers.
  void HandleOffer(const Ctx&, const std::string& viewer, const std::string& channel, const webrtc::SDP& sdp) override {
    if (channel.empty()) {
      logger::Warning("p2p_signaling", "Offer from {} without channelId ignored", viewer);
      return;
    }
    webrtc::PeerKey key{.viewerID = viewer, .channelID = channel};
    // A new offer for the same viewer and channel replaces the earlier peer instead of
    // renegotiating it.
    if (auto old = Find(key)) old->Close();
    std::vector<webrtc::ICEServer> ice;
    {
      // Copied under the lock because HandleWebRTCConfig may replace the list at the same time. A
      // new list therefore serves the peers made after it arrives.
      std::lock_guard lock(mu_);
      ice = ice_;
    }
    auto* sender = sender_;
    auto peer = webrtc::NewPeer(
        api_, {.Key = key,
               .ICEServers = ice,
               .Stream = stream_,
               .SendCandidate =
                   [sender, viewer, channel, key](const webrtc::ICECandidate& c) {
                     // One candidate that cannot be sent is only logged; the peer stays up, as
                     // another candidate may still connect it.
                     if (auto st = sender->SendICECandidate(viewer, channel, c); !st) {
                       logger::Warning("p2p_signaling", "Peer {}: send candidate failed: {}", key.String(), st.error());
                     }
                   },
               .OnClosed = [this](webrtc::Peer* p) { Remove(p); },
               .OnEnd = [viewer](const webrtc::LiveViewSession& s) { Print(SessionLine(viewer, s)); }});
    if (!peer) {
      logger::Warning("p2p_signaling", "Peer {}: setup failed: {}", key.String(), peer.error());
      return;
    }
    // Stored before the offer is handled, so that a candidate arriving meanwhile finds its peer in
    // HandleICECandidate instead of being ignored.
    Store(*peer);
    auto answer = (*peer)->HandleOffer(sdp.sdp);
    if (!answer) {
      logger::Warning("p2p_signaling", "Peer {}: answer failed: {}", key.String(), answer.error());
      (*peer)->Close();
      return;
    }
    // The answer goes out before FlushCandidates is called, because a viewer cannot apply
    // candidates until it has the description they belong to. Without an answer the viewer cannot
    // connect, so a failed send closes the peer.
    if (auto st = sender->SendSDP(viewer, channel, {.sdp = *answer, .type = "answer"}); !st) {
      logger::Warning("p2p_signaling", "Peer {}: send answer failed: {}", key.String(), st.error());
      (*peer)->Close();
      return;
    }
    (*peer)->FlushCandidates();
    logger::Info("p2p_signaling", "Peer {}: answered offer", key.String());
  }

  // Candidates may arrive after their peer has closed, so an unknown key is logged at debug level
  // only. A candidate the peer refuses is a warning and leaves the peer open.
  void HandleICECandidate(const std::string& peer, const std::string& channel, const webrtc::ICECandidate& c) override {
    auto p = Find({.viewerID = peer, .channelID = channel});
    if (!p) {
      logger::Debug("p2p_signaling", "Candidate from {}/{} for unknown peer ignored", peer, channel);
      return;
    }
    if (auto st = p->AddICECandidate(c); !st) {
      logger::Warning("p2p_signaling", "Peer {}: add candidate failed: {}", p->Key().String(), st.error());
    }
  }

  void HandleWebRTCConfig(const webrtc::WebRTCConfig& config) override {
    std::lock_guard lock(mu_);
    // The whole list is replaced, not merged: an empty configuration leaves later remote peers
    // without ICE servers.
    ice_ = config.iceServers;
    Print(fmt::format("ice servers: {}", ice_.size()));
  }
  // This side only answers offers and never makes one, so an incoming answer has no session to
  // belong to.
  void HandleAnswer(const std::string& peer, const std::string& channel, const webrtc::SDP&) override {
    logger::Debug("p2p_signaling", "Answer from {}/{} for unknown viewer session ignored", peer, channel);
  }
  void HandleSignalingError(const std::string&, int) override {}

 private:
  // Returns a shared reference taken under the lock, or null for an unknown key, so callers can
  // use the peer without holding mu_.
  std::shared_ptr<webrtc::Peer> Find(const webrtc::PeerKey& key) {
    std::lock_guard lock(mu_);
    auto it = peers_.find(key);
    return it == peers_.end() ? nullptr : it->second;
  }
  void Store(const std::shared_ptr<webrtc::Peer>& p) {
    std::lock_guard lock(mu_);
    peers_[p->Key()] = p;
  }
  void Remove(webrtc::Peer* p) {
    std::lock_guard lock(mu_);
    auto it = peers_.find(p->Key());
    // The pointer is compared as well as the key. When a viewer's second offer has already stored
    // peer B under the key of peer A, a late Remove(A) finds B there and must leave it alone.
    if (it != peers_.end() && it->second.get() == p) peers_.erase(it);
  }

  webrtc::API api_;
  std::shared_ptr<streaming::Stream> stream_;
  webrtc::SignalingSender* sender_ = nullptr;
  // Guards ice_ and peers_. sender_ is outside it and relies on being set before signalling
  // starts.
  std::mutex mu_;
  std::vector<webrtc::ICEServer> ice_;
  std::map<webrtc::PeerKey, std::shared_ptr<webrtc::Peer>> peers_;
};

// The page and WHEP: POST /whep answers an offer, DELETE of the Location
// ends the peer.
bool RouteWHEP(Live& live, Request& req, Response& res) {
  // The target includes any query string and is compared whole, so "/?x=1" is not the page and
  // ends in the 404 below.
  const std::string target(req.target());
  if (req.method() == http::verb::get && (target == "/" || target == "/index.html")) {
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = kViewerPage;
    return true;
  }
  if (req.method() == http::verb::post && target == "/whep") {
    auto answered = live.AnswerLocal(req.body());
    if (!answered) {
      res.result(http::status::bad_request);
      res.set(http::field::content_type, "text/plain");
      res.body() = answered.error().Message() + "\n";
      Print(fmt::format("whep offer refused: {}", answered.error().Message()));
      return true;
    }
    // WHEP answers a created session with 201, the SDP as the body and a Location to delete later:
    // session id "abc" gives "/whep/abc".
    res.result(http::status::created);
    res.set(http::field::content_type, "application/sdp");
    res.set(http::field::location, "/whep/" + answered->first);
    res.body() = answered->second;
    Print(fmt::format("whep session {}", answered->first));
    return true;
  }
  if (req.method() == http::verb::delete_ && target.starts_with("/whep/")) {
    // "/whep/" is 6 characters long, so "/whep/abc" gives "abc". A bare "/whep/" gives an empty
    // id, which matches no session and returns 404.
    const bool found = live.CloseLocal(target.substr(6));
    res.result(found ? http::status::ok : http::status::not_found);
    return true;
  }
  res.result(http::status::not_found);
  return true;
}

Result<std::vector<webrtc::ICEServer>> ReadICEServers(const std::string& file) {
  // No file is not an error: remote peers then start with no ICE servers until the signalling
  // socket sends a list.
  if (file.empty()) return std::vector<webrtc::ICEServer>{};
  std::ifstream in(file);
  if (!in) return Unexpected(Errorf("cannot read {}", file));
  std::stringstream text;
  text << in.rdbuf();
  auto cfg = webrtc::DecodeWebRTCConfig(text.str());
  if (!cfg) return Unexpected(Wrap(cfg.error(), "--ice-servers"));
  return cfg->iceServers;
}

int RunLive(int argc, char** argv) {
  CLI::App app{
      "Pull a camera and answer WebRTC viewers with it: WHEP on a local port, remote viewers through "
      "the signalling socket"};
  std::string url, whep = "127.0.0.1:8889", signal, peer_id, token, ca_file, ice_file, level = "info";
  std::vector<std::string> local_addresses;
  bool relay_only = false;
  double connect_timeout = 30, disconnect_grace = 30, seconds = 0, reconnect = 5;
  app.add_option("URL", url, "the camera's RTSP address")->required();
  app.add_option("--whep", whep, "HOST:PORT of the page and WHEP endpoint (port 0 picks one)");
  app.add_option("--signal", signal, "signalling socket address (wss://, or ws:// on loopback)");
  app.add_option("--peer-id", peer_id, "this hub's peer id on the signalling socket");
  app.add_option("--token", token, "access token for the signalling socket");
  app.add_option("--ca-file", ca_file, "extra trusted CA file (PEM) for wss://");
  app.add_option("--ice-servers", ice_file, "JSON file {\"iceServers\": [...]} for remote peers");
  app.add_option("--local-address", local_addresses, "gather ICE candidates on this address only (repeatable)");
  app.add_flag("--relay-only", relay_only, "remote peers use relayed (TURN) candidates only");
  app.add_option("--connect-timeout", connect_timeout, "seconds a peer may take to connect after its answer");
  app.add_option("--disconnect-grace", disconnect_grace, "seconds a remote peer's ICE may stay disconnected");
  app.add_option("--reconnect", reconnect, "base seconds between signalling reconnects");
  app.add_option("--seconds", seconds, "stop after this many seconds (0: on SIGINT or SIGTERM)");
  app.add_option("--log-level", level, "debug, info, warning or error");
  CLI11_PARSE(app, argc, argv);
  SetupConsoleLogging(level);
  // Goes through a floating-point duration so that fractions of a second survive: 0.5 becomes
  // 500,000,000 ns.
  auto secs = [](double s) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
  };

  auto api = webrtc::NewAPI();
  if (!api) {
    fmt::print(stderr, "live: {}\n", api.error().Message());
    return 1;
  }
  // These settings must be in place before Live is built, since it takes its own copy of the API
  // object.
  api->LocalAddresses = local_addresses;
  api->RelayOnly = relay_only;
  api->ConnectTimeout = secs(connect_timeout);
  api->RemoteDisconnectGrace = secs(disconnect_grace);
  // Read before the camera is contacted, so a bad file ends the run with nothing to release.
  auto ice = ReadICEServers(ice_file);
  if (!ice) {
    fmt::print(stderr, "live: {}\n", ice.error().Message());
    return 1;
  }

  auto sup = services::NewStreamSupervisor();
  if (!sup) {
    fmt::print(stderr, "live: {}\n", sup.error().Message());
    return 1;
  }
  auto pulled = (*sup)->Acquire(Ctx::Background(), "direct/live", url, true);
  if (!pulled) {
    // The message may quote the camera's address with its user name and password, so it is
    // redacted before printing.
    fmt::print(stderr, "live: {}\n", utils::RedactURLCredentials(pulled.error().Message()));
    (*sup)->Close();
    return 1;
  }
  std::string tracks;
  for (const auto& m : pulled->Stream->Desc.medias) {
    // Each track brings its own leading space, so a stream without any prints just "pulled".
    for (const auto& f : m->formats) tracks += fmt::format(" {}:{}", m->type, f->Codec());
  }
  Print(fmt::format("pulled{}", tracks));

  // Declared before the server and the client, which both refer to it, so it is destroyed after
  // them.
  Live live(*api, pulled->Stream, *ice);
  HTTPServer server([&live](Request& req, Response& res, tcp::socket&) { return RouteWHEP(live, req, res); });
  if (auto st = server.Listen(whep); !st) {
    fmt::print(stderr, "live: {}\n", st.error().Message());
    pulled->Release();
    (*sup)->Close();
    return 1;
  }
  // Host and port come from the server rather than from --whep, because with port 0 the real port
  // is known only after Listen.
  Print(fmt::format("WHEP http://{}:{}/whep", server.Host(), server.Port()));

  std::unique_ptr<webrtc::SignalingClient> client;
  // Without --signal the client stays null and only local WHEP viewers are served.
  if (!signal.empty()) {
    client = std::make_unique<webrtc::SignalingClient>(
        webrtc::SignalingOptions{.URL = signal,
                                 .PeerID = [peer_id](const Ctx&) -> Result<std::string> {
                                   // An empty id or token is reported as an error rather than
                                   // passed on as a value.
                                   if (peer_id.empty()) return Unexpected(Errorf("installation id not available"));
                                   return peer_id;
                                 },
                                 .Token = [token](const Ctx&) -> Result<std::string> {
                                   if (token.empty()) return Unexpected(Errorf("no valid access token available"));
                                   return token;
                                 },
                                 .Handler = &live,
                                 .ReconnectDelay = secs(reconnect),
                                 .CAFile = ca_file});
    // Has to precede Start, after which an offer may arrive and need the sender.
    live.SetSender(client.get());
    if (auto st = client->Start(); !st) {
      fmt::print(stderr, "live: {}\n", st.error().Message());
      server.Stop();
      pulled->Release();
      (*sup)->Close();
      return 1;
    }
  }

  WaitForSignal(seconds);
  // Both sources of offers stop first, so that no new peer appears after CloseAll has taken its
  // list. The peers then close before the pulled stream they send is released, and the supervisor
  // goes last.
  if (client) client->Stop();
  server.Stop();
  live.CloseAll();
  pulled->Release();
  (*sup)->Close();
  Print("stopped");
  return 0;
}

Command live_command("live", "answer WebRTC viewers (WHEP, signalling) with a pulled camera", RunLive);

}  // namespace
}  // namespace hubdev
