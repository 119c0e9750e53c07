// Live view as the hub runs it (`hubdev live-hub` over seeded stores) with
// real peers in a loopback-only namespace, through the fake cloud: a remote
// Chromium viewer (host, then relayed through coturn), a hub channel closed
// to remote viewers, one hub viewing another's camera for two browsers, a
// phone used as a camera, a LAN camera whose hub is offline, the push
// socket, and bad offers, answers and candidates that must leave nothing
// behind. No secret reaches the logs.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "support/fakecloud.h"
#include "support/loopback_namespace.h"
#include "support/test_support.h"
#include "support/testcam.h"
#include "webrtc/live_support.h"

BRISOL_LOOPBACK_NAMESPACE();

namespace brisol::webrtc {
namespace {

using namespace std::chrono_literals;
using ::brisol::testing::FakeCloud;
using ::brisol::testing::HttpExchange;
using ::brisol::testing::WaitUntil;
using nlohmann::json;
using testing::Chromium;
using testing::ChromiumRemote;
using testing::CountSent;
using testing::Harness;

constexpr const char* kCamPassword = "CAMPASS-4b1d";

// A receive-only offer as a remote viewer's browser writes it, with its
// video codec lines replaced by `codec` ("H264" or "VP8").
std::string Offer(const std::string& codec) {
  const bool h264 = codec == "H264";
  return std::string("v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n") +
         "m=video 9 UDP/TLS/RTP/SAVPF " + (h264 ? "96" : "100") +
         "\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:vZ4b\r\na=ice-pwd:SECRETPWDSECRETPWD0123456\r\n"
         "a=fingerprint:sha-256 "
         "5A:0B:1C:2D:3E:4F:50:61:72:83:94:A5:B6:C7:D8:E9:FA:0B:1C:2D:3E:4F:50:61:72:83:94:A5:B6:C7:D8:E9\r\n"
         "a=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\n" +
         (h264 ? "a=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack pli\r\n"
                 "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
               : "a=rtpmap:100 VP8/90000\r\n");
}

std::string Oversized() { return Offer("H264") + "a=x-padding:" + std::string(70 * 1024, 'p') + "\r\n"; }

class LiveHubIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_LOOPBACK_NAMESPACE();
    auto cloud = FakeCloud::Start({.users = {{"owner@example.com", "secret"}}});
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
    auto tokens = cloud_->IssueTokens("owner@example.com");
    ASSERT_TRUE(tokens);
    token_ = tokens->access;
  }

  const ::brisol::testing::FakeCloudEndpoints& Ep() const { return cloud_->Endpoints(); }

  std::unique_ptr<::brisol::testing::TestCam> Camera() {
    auto cam = ::brisol::testing::TestCam::Start({.audio = "opus", .user = "cam", .password = kCamPassword});
    EXPECT_TRUE(cam) << cam.error().Message();
    return cam ? std::move(*cam) : nullptr;
  }

  struct Seeded {
    std::string dir, hub, channel, hub_profile, phone_channel;
  };
  // `hubdev seed` into a folder of its own.
  Seeded Seed(const std::string& name, std::vector<std::string> args) {
    Seeded s{.dir = dir_.Join(name)};
    std::vector<std::string> all = {"seed", s.dir, "--key-dir", dir_.Join("keys")};
    all.insert(all.end(), args.begin(), args.end());
    auto run = testing::RunTool(std::string(BRISOL_BINARY_DIR) + "/tools/hubdev/hubdev", all, 60s);
    EXPECT_EQ(run.code, 0) << run.text;
    std::smatch m;
    auto find = [&](const char* re) {
      return std::regex_search(run.text, m, std::regex(re)) ? m[1].str() : std::string();
    };
    s.hub = find(R"(hub ([0-9a-f-]{36})\n)");
    s.channel = find(R"(channel ([0-9a-f-]{36})\n)");
    s.hub_profile = find(R"(hub profile ([0-9a-f-]{36}))");
    s.phone_channel = find(R"(phone channel ([0-9a-f-]{36}))");
    if (s.channel.empty()) s.channel = find(R"(for channel ([0-9a-f-]{36}))");
    return s;
  }

  std::unique_ptr<Harness> Hub(const Seeded& s, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {s.dir,          "--key-dir",       dir_.Join("keys"), "--core",
                                     Ep().core,      "--signal",        Ep().signaling,    "--token",
                                     token_,         "--ca-file",       Ep().ca_file,      "--analytics",
                                     Ep().analytics, "--local-address", "127.0.0.1",       "--log-level",
                                     "debug"};
    args.insert(args.end(), extra.begin(), extra.end());
    // GStreamer's own debug lines (descriptions among them) pass the
    // redacting logger too.
    auto h = Harness::StartHub(args, {"GST_DEBUG=webrtcbin:6,webrtcice:6"});
    EXPECT_TRUE(h && !h->Page().empty()) << (h ? h->Output() : "no hubdev");
    EXPECT_TRUE(h && h->WaitFor("Registered as peer")) << (h ? h->Output() : "");
    return h;
  }

  static json Status(const Harness& h) {
    auto r = HttpExchange("GET", h.Page() + "status");
    return json::parse(r.body, nullptr, false);
  }

  // The "live_view_ended" events the analytics sink has.
  std::vector<json> Ended() {
    std::vector<json> out;
    auto r = cloud_->Call("GET", "/analytics");
    if (!r) return out;
    auto j = json::parse(*r, nullptr, false);
    if (!j.is_object()) return out;
    for (const auto& e : j["events"]) {
      if (e["record"].value("event", "") == "live_view_ended") out.push_back(e["record"]["properties"]);
    }
    return out;
  }

  // Remote viewer through the signalling socket.
  testing::ToolRun Remote(const Seeded& hub, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--token",  token_,  "--peer-id", NewUUID(),
                                     "--target", hub.hub, "--channel", hub.hub_profile,
                                     "--frames", "10",    "--timeout", testing::kPlaySeconds};
    args.insert(args.end(), extra.begin(), extra.end());
    return ChromiumRemote(Ep().signaling, Ep().ca_file, args);
  }

  // Nothing secret in what the hubs wrote.
  void ExpectNoSecrets(const std::vector<const Harness*>& hubs, std::vector<std::string> more = {}) {
    more.insert(more.end(), {kCamPassword, "ice-pwd", "SECRETPWD", token_});
    for (const auto* h : hubs) {
      const std::string out = h->Output();
      for (const auto& s : more) EXPECT_EQ(out.find(s), std::string::npos) << "the log holds a secret";
    }
  }

  std::unique_ptr<FakeCloud> cloud_;
  std::string token_;
  ::brisol::testing::TempDir dir_;
};

TEST_F(LiveHubIntegration, RemoteViewerThroughTheCloudThenThroughCoturn) {
  auto cam = Camera();
  ASSERT_TRUE(cam);
  // Two hubs of the same camera: B offers host candidates, C (relay only,
  // with coturn) relayed ones. A hub learns that a viewer left only when its
  // ICE keep-alives go unanswered, which takes the better part of a minute:
  // both viewers come and go first, then both hubs are waited for at once.
  auto b = Seed("b", {"--camera", cam->URLWithCredentials()});
  auto c = Seed("c", {"--camera", cam->URLWithCredentials()});
  auto hub_b = Hub(b);
  ASSERT_TRUE(hub_b);
  auto run = Remote(b);
  EXPECT_EQ(run.code, 0) << run.text << hub_b->Output();
  EXPECT_GE(run.Event("stats").value("framesDecoded", 0), 10) << run.text;

  // coturn's time-limited credentials, minted by the cloud's configuration.
  const std::string secret = "turn-secret-93c1";
  auto turn = testing::Coturn::Start(secret);
  ASSERT_TRUE(turn);
  ASSERT_TRUE(cloud_->Call("POST", "/config", json{{"turn", {{"urls", {turn->URL()}}, {"secret", secret}}}}.dump()));
  auto config = HttpExchange("GET", Ep().core + "/api/config", Ep().ca_file);
  ASSERT_EQ(config.status, 200);
  const std::string ice_file = dir_.Join("ice.json");
  ::brisol::testing::WriteFile(ice_file, json{{"iceServers", json::parse(config.body)["webRTC"]["iceServers"]}}.dump());
  const std::string credential = json::parse(config.body)["webRTC"]["iceServers"][0].value("credential", "");
  auto hub_c = Hub(c, {"--relay-only"});
  ASSERT_TRUE(hub_c);
  EXPECT_TRUE(hub_c->WaitFor("ICE servers updated from socket: 1 server(s), credentials expire")) << hub_c->Output();
  auto relayed = Remote(c, {"--ice-servers", ice_file, "--relay-only"});
  EXPECT_EQ(relayed.code, 0) << relayed.text << hub_c->Output();
  EXPECT_EQ(relayed.Event("stats").value("localCandidateType", ""), "relay");

  // The pages closed: each hub's peer ends when its viewer stops answering.
  const auto ended_at = [&](const Seeded& hub) {
    std::vector<json> out;
    for (auto& e : Ended()) {
      if (e.value("hub_profile_id", "") == hub.hub_profile) out.push_back(std::move(e));
    }
    return out;
  };
  EXPECT_TRUE(WaitUntil([&] { return !ended_at(b).empty() && !ended_at(c).empty(); }, 90s))
      << hub_b->Output() << hub_c->Output();
  EXPECT_EQ(Ended().size(), 2u);
  const auto host = ended_at(b), relay = ended_at(c);
  ASSERT_EQ(host.size(), 1u);
  EXPECT_TRUE(host[0].value("connected", false));
  EXPECT_EQ(host[0].value("candidate_type", ""), "host");
  ASSERT_EQ(relay.size(), 1u);
  EXPECT_TRUE(relay[0].value("connected", false));
  EXPECT_EQ(relay[0].value("candidate_type", ""), "relay");
  EXPECT_EQ(Status(*hub_b).value("peers", -1), 0);
  EXPECT_EQ(Status(*hub_c).value("peers", -1), 0);
  hub_b->Stop();
  hub_c->Stop();
  ExpectNoSecrets({hub_b.get()});
  ExpectNoSecrets({hub_c.get()}, {credential, secret});
}

TEST_F(LiveHubIntegration, RemoteAccessOffRefusesRemoteViewersOnly) {
  auto cam = Camera();
  ASSERT_TRUE(cam);
  auto b = Seed("b", {"--camera", cam->URLWithCredentials(), "--deny-remote"});
  auto hub = Hub(b);
  ASSERT_TRUE(hub);
  auto run = Remote(b, {"--timeout", "5"});
  EXPECT_NE(run.code, 0) << run.text;
  EXPECT_TRUE(
      hub->WaitFor(fmt::format("for channel {} rejected: remote access is off for its hub channel", b.hub_profile)))
      << hub->Output();
  EXPECT_EQ(CountSent(*cloud_, b.hub, "exchangeSdp"), 0) << "no answer";
  // A local browser is unaffected.
  auto local =
      Chromium(hub->Page(), {"--channel", b.channel, "--frames", "5", "--timeout", testing::kPlaySeconds, "--stop"});
  EXPECT_EQ(local.code, 0) << local.text << hub->Output();
  // An answer carries nothing of the camera's address.
  auto answer = HttpExchange("POST", hub->Page() + "live/" + b.channel, "", Offer("H264"));
  ASSERT_EQ(answer.status, 201) << answer.body;
  EXPECT_NE(answer.body.find("a=candidate"), std::string::npos);
  for (const std::string& s :
       {std::string("rtsp"), std::string(kCamPassword), "127.0.0.1:" + std::to_string(cam->Port())}) {
    EXPECT_EQ(answer.body.find(s), std::string::npos) << s;
  }
}

TEST_F(LiveHubIntegration, OneHubViewsAnothersCameraForItsBrowsers) {
  auto cam = Camera();
  ASSERT_TRUE(cam);
  // A hub learns that its peer left only when its ICE keep-alives go
  // unanswered, which takes the better part of a minute. Two pairs of hubs
  // wait for it at once: B notices that A stopped viewing, and A2 that B2,
  // whose camera its browser plays, stopped.
  auto b = Seed("b", {"--camera", cam->URLWithCredentials()});
  auto a = Seed("a", {"--remote-hub", b.dir});
  ASSERT_EQ(a.channel, b.channel);
  auto b2 = Seed("b2", {"--camera", cam->URLWithCredentials()});
  auto a2 = Seed("a2", {"--remote-hub", b2.dir});
  auto hub_b = Hub(b);
  // A short idle time: the session outlives its last browser by this long.
  auto hub_a = Hub(a, {"--viewer-idle", "2"});
  auto hub_b2 = Hub(b2);
  auto hub_a2 = Hub(a2);
  ASSERT_TRUE(hub_a && hub_b && hub_a2 && hub_b2);
  const std::string key = fmt::format("view:{}/{}", b.hub, b.hub_profile);
  const std::string key2 = fmt::format("view:{}/{}", b2.hub, b2.hub_profile);
  const std::string viewer = std::string(BRISOL_SOURCE_DIR) + "/tools/rtcpeer/chromium_viewer.mjs";
  // How often `hub` logged `line`.
  const auto count = [](const Harness& hub, const std::string& line) {
    const std::string out = hub.Output();
    int n = 0;
    for (size_t p = out.find(line); p != std::string::npos; p = out.find(line, p + 1)) n++;
    return n;
  };

  // Stopping B2 ends A2's browsers.
  auto held = Harness::Launch("/usr/bin/node",
                              {viewer, "--page", hub_a2->Page(), "--channel", a2.channel, "--frames", "5", "--timeout",
                               testing::kPlaySeconds, "--hold", "600"},
                              {}, "playing|error");
  ASSERT_TRUE(held && held->WaitFor("playing")) << (held ? held->Output() : "") << hub_a2->Output();
  const int closed_before = count(*hub_a2, "Viewer " + key2 + ": closed");
  hub_b2->Stop();

  // Two browsers at A share one viewer session: one offer to B. The first
  // is held until the second has played, so the two always overlap however
  // long a browser takes to start.
  auto first = Harness::Launch("/usr/bin/node",
                               {viewer, "--page", hub_a->Page(), "--channel", a.channel, "--quality", "sd", "--frames",
                                "10", "--timeout", testing::kPlaySeconds, "--hold", "300", "--stop"},
                               {}, "playing|error");
  ASSERT_TRUE(first && first->WaitFor("playing")) << (first ? first->Output() : "") << hub_a->Output();
  ASSERT_TRUE(hub_a->WaitFor(key + ": relaying")) << hub_a->Output();
  auto second =
      Chromium(hub_a->Page(), {"--channel", a.channel, "--frames", "10", "--timeout", testing::kPlaySeconds, "--stop"});
  first->Stop();
  EXPECT_TRUE(first->WaitFor(R"("event":"stopped")", 1s)) << first->Output();
  EXPECT_EQ(first->Output().find(R"("event":"ended")"), std::string::npos) << first->Output();
  EXPECT_EQ(second.code, 0) << second.text << hub_a->Output();
  EXPECT_EQ(second.Event("stats").value("videoCodec", ""), "video/H264");
  // The viewer session's own lines tell why, should B get a second offer.
  const auto session_lines = [&] {
    std::string lines;
    std::istringstream out(hub_a->Output());
    for (std::string line; std::getline(out, line);) {
      if (line.find("Viewer " + key) != std::string::npos) lines += line + "\n";
    }
    return lines;
  };
  EXPECT_EQ(CountSent(*cloud_, a.hub, "exchangeSdp"), 1) << "no second offer at B\n" << session_lines();

  // Both left: the session closes after its idle time, and B's peer with it.
  EXPECT_TRUE(hub_a->WaitFor("Viewer " + key + ": idle, closing")) << hub_a->Output();
  EXPECT_TRUE(hub_b->WaitFor(fmt::format("Peer {}/{}: closed", a.hub, b.hub_profile), 90s)) << hub_b->Output();
  EXPECT_EQ(Status(*hub_a).value("peers", -1), 0);

  // By now A2 has long been waiting for B2 to answer.
  EXPECT_TRUE(WaitUntil([&] { return count(*hub_a2, "Viewer " + key2 + ": closed") > closed_before; }, 90s))
      << hub_a2->Output();
  EXPECT_TRUE(held->WaitFor(R"("event":"ended")", 60s)) << held->Output();
  EXPECT_TRUE(WaitUntil([&] { return Status(*hub_a2).value("peers", -1) == 0; }, 10s));
  held->Stop();
  hub_a->Stop();
  hub_a2->Stop();
  ExpectNoSecrets({hub_a.get(), hub_b.get(), hub_a2.get(), hub_b2.get()});
}

TEST_F(LiveHubIntegration, APhoneAndALANCameraWhoseHubIsOffline) {
  const std::string phone_id = NewUUID();
  auto cam = Camera();
  ASSERT_TRUE(cam);
  auto b = Seed("b", {"--camera", cam->URLWithCredentials()});
  auto a = Seed("a", {"--remote-hub", b.dir, "--phone", phone_id});
  auto hub = Hub(a);
  ASSERT_TRUE(hub);

  // A phone known offline: no offer.
  auto refused = HttpExchange("POST", hub->Page() + "live/" + a.phone_channel, "", Offer("H264"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, fmt::format("camera offline: mobileCamera {} is offline\n", phone_id));
  EXPECT_EQ(CountSent(*cloud_, a.hub, "exchangeSdp"), 0);

  auto phone = Harness::Launch("/usr/bin/python3",
                               {std::string(BRISOL_SOURCE_DIR) + "/tools/rtcpeer/gst_peer.py", "phone", Ep().signaling,
                                "--peer-id", phone_id, "--token", token_, "--ca-file", Ep().ca_file},
                               {}, "registered");
  ASSERT_TRUE(phone && phone->WaitFor("registered")) << (phone ? phone->Output() : "");
  auto run = Chromium(hub->Page(),
                      {"--channel", a.phone_channel, "--frames", "10", "--timeout", testing::kPlaySeconds, "--stop"});
  EXPECT_EQ(run.code, 0) << run.text << hub->Output() << phone->Output();
  EXPECT_EQ(run.Event("stats").value("videoCodec", ""), "video/H264");
  EXPECT_EQ(run.Event("stats").value("audioCodec", ""), "audio/opus");
  EXPECT_GT(run.Event("stats").value("audioPackets", 0), 0);
  EXPECT_NE(phone->Output().find(R"("dataChannel": true, "messaging": true)"), std::string::npos) << phone->Output();
  EXPECT_TRUE(hub->WaitFor(fmt::format("Viewer view:{}/: relaying 2 track(s)", phone_id)));
  phone->Stop();

  // B, the only hub serving the LAN camera, is offline: a direct pull.
  auto lan =
      Chromium(hub->Page(), {"--channel", a.channel, "--frames", "10", "--timeout", testing::kPlaySeconds, "--stop"});
  EXPECT_EQ(lan.code, 0) << lan.text << hub->Output();
  EXPECT_TRUE(hub->WaitFor(fmt::format("No hub streaming channel {} is reachable", a.channel)));
  EXPECT_EQ(CountSent(*cloud_, a.hub, "exchangeSdp"), 1) << "the phone's offer only; B was never offered";
  hub->Stop();
  ExpectNoSecrets({hub.get()});
}

TEST_F(LiveHubIntegration, BadOffersAnswersAndCandidatesLeaveNothingBehind) {
  auto cam = Camera();
  ASSERT_TRUE(cam);
  const std::string phone_id = NewUUID();
  auto b = Seed("b", {"--camera", cam->URLWithCredentials(), "--phone", phone_id});
  // ICE servers from the start, so no offer fetches them (the HTTP client's
  // pooled connections would change the count of open files).
  ASSERT_TRUE(cloud_->Call("POST", "/config", R"({"iceServers":[{"urls":["stun:127.0.0.1:9"]}]})"));
  auto hub = Hub(b, {"--connect-timeout", "3"});
  ASSERT_TRUE(hub);
  ASSERT_TRUE(cloud_->Call("POST", "/sockets/peers",
                           json{{"peerId", phone_id}, {"online", true}, {"kind", "mobileCamera"}}.dump()));
  // Lines of the hub's log that hold `text`, waited for until there are `n`.
  auto logged = [&](const std::string& text, int n, std::chrono::milliseconds timeout = 10s) {
    return WaitUntil(
        [&] {
          const std::string out = hub->Output();
          int count = 0;
          for (size_t p = out.find(text); p != std::string::npos; p = out.find(text, p + 1)) count++;
          return count >= n;
        },
        timeout);
  };
  auto offer = [&](const std::string& viewer, const std::string& sdp) {
    return cloud_->Invoke(
        "signaling", "exchangeSdp",
        json::array(
            {{{"sdp", {{"sdp", sdp}, {"type", "offer"}}}, {"channelId", b.hub_profile}, {"sourcePeerId", viewer}}})
            .dump(),
        b.hub);
  };
  // Every kind of bad peer once; the first round also starts what lives as
  // long as the process (GLib's worker, pooled streaming threads).
  auto round = [&](int n) {
    // Remote offers through the signalling socket, from viewers that never
    // complete ICE; a viewer of its own each, as a viewer's repeats of a line
    // are held back for a minute.
    int bad = 0;
    for (const auto& [sdp, log] : std::vector<std::pair<std::string, std::string>>{
             {"v=0\r\nthis is not a session description\r\n", "rejected: session description refused: invalid SDP"},
             {Oversized(), "rejected: session description refused: 72"},
             {Offer("VP8"), "answer failed: set remote description: no common codec"}}) {
      ASSERT_TRUE(offer(fmt::format("viewer-bad-{}-{}", n, ++bad), sdp));
      EXPECT_TRUE(logged(log, n)) << hub->Output();
    }
    const std::string flood = fmt::format("viewer-flood-{}", n);
    ASSERT_TRUE(offer(flood, Offer("H264")));
    ASSERT_TRUE(logged("Peer " + flood + "/" + b.hub_profile + ": answered offer", 1));
    for (int i = 0; i < 100; i++) {
      ASSERT_TRUE(cloud_->Invoke(
          "signaling", "exchangeIceCandidate",
          json::array({{{"iceCandidate",
                         {{"candidate", fmt::format("candidate:{} 1 udp 1 127.0.0.1 {} typ host", i, 20000 + i)},
                          {"sdpMLineIndex", 0}}},
                        {"channelId", b.hub_profile},
                        {"sourcePeerId", flood}}})
              .dump(),
          b.hub));
    }
    EXPECT_TRUE(logged("more than 32 remote candidates, dropping the rest", n)) << hub->Output();
    EXPECT_TRUE(logged("Peer " + flood + "/" + b.hub_profile + ": not connected within 3s, closing", 1, 15s));

    // Local offers the browser might send.
    for (const auto& sdp : {std::string("not sdp"), Oversized(), Offer("VP8")}) {
      auto r = HttpExchange("POST", hub->Page() + "live/" + b.channel, "", sdp);
      EXPECT_EQ(r.status, 400) << r.body;
    }

    // Bad answers to this hub's own offers, from a phone the cloud keeps.
    for (const auto& [answer, log] : std::vector<std::pair<std::string, std::string>>{
             {"v=0\r\nnot an answer\r\n", "apply answer: session description refused: invalid SDP"},
             {Oversized(), "apply answer: session description refused: 72"},
             {Offer("VP8"), "Viewer view:" + phone_id + "/: webrtc: peer not connected"}}) {
      const int before = CountSent(*cloud_, b.hub, "exchangeSdp");
      auto viewing = std::async(std::launch::async, [&] {
        return HttpExchange("POST", hub->Page() + "live/" + b.phone_channel, "", Offer("H264"));
      });
      ASSERT_TRUE(WaitUntil([&] { return CountSent(*cloud_, b.hub, "exchangeSdp") > before; }, 15s));
      ASSERT_TRUE(cloud_->Invoke(
          "signaling", "exchangeSdp",
          json::array({{{"sdp", {{"sdp", answer}, {"type", "answer"}}}, {"channelId", ""}, {"sourcePeerId", phone_id}}})
              .dump(),
          b.hub));
      auto r = viewing.get();
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_TRUE(r.body.starts_with("camera offline: webrtc: peer not connected")) << r.body;
      EXPECT_TRUE(logged(log, n)) << hub->Output();
    }
    EXPECT_TRUE(
        WaitUntil([&] { return Status(*hub).value("peers", -1) == 0 && Status(*hub).value("viewers", -1) == 0; }));
  };
  auto settled = [&] {
    int threads = -1, files = -1, same = 0;
    WaitUntil(
        [&] {
          const int t = hub->Threads(), f = hub->OpenFiles();
          same = t == threads && f == files ? same + 1 : 0;
          threads = t;
          files = f;
          return same >= 50;
        },
        20s);
    return std::make_pair(threads, files);
  };
  ASSERT_EQ(Chromium(hub->Page(), {"--channel", b.channel, "--frames", "3", "--stop"}).code, 0) << hub->Output();
  round(1);
  const auto [threads, files] = settled();
  round(2);
  const auto [threads_after, files_after] = settled();
  EXPECT_EQ(threads_after, threads);
  EXPECT_EQ(files_after, files);
  hub->Stop();
  ExpectNoSecrets({hub.get()});
}

TEST_F(LiveHubIntegration, PagesGetPushedNotices) {
  auto a = Seed("a", {"--phone", NewUUID()});
  auto hub = Hub(a);
  ASSERT_TRUE(hub);
  auto page = std::async(std::launch::async,
                         [&] { return Chromium(hub->Page(), {"--push", "sync", "--timeout", testing::kPlaySeconds}); });
  ASSERT_TRUE(WaitUntil([&] { return Status(*hub).value("clients", 0) == 1; }, testing::kPlayWithin)) << hub->Output();
  ASSERT_EQ(HttpExchange("POST", hub->Page() + "broadcast/updateStatus").status, 200);
  ASSERT_EQ(HttpExchange("POST", hub->Page() + "broadcast/sync").status, 200);
  auto run = page.get();
  EXPECT_EQ(run.code, 0) << run.text;
  std::vector<std::string> actions;
  for (const auto& l : run.lines) {
    if (l.value("event", "") == "notice") actions.push_back(l["notice"].value("action", ""));
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"updateStatus", "sync"}));
  EXPECT_TRUE(WaitUntil([&] { return Status(*hub).value("clients", -1) == 0; })) << "a closed page leaves at once";
}

}  // namespace
}  // namespace brisol::webrtc
