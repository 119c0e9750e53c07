// The signalling socket: records and their framing, presence, the
// reconnect waits, and the client against a loopback WebSocket peer (plain,
// behind TLS with a test CA, and through an HTTP CONNECT proxy).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/tls_test_peer.h"
#include "webrtc/signaling_client.h"
#include "webrtc/ws_peer.h"

namespace brisol::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::WSPeer;

// Tests the signalling protocol in two layers. The first tests call the record encoders and
// decoders and the presence table directly. The integration tests start a client against a
// loopback peer, read the records the peer received, send records back and check what reaches the
// Recorder. A fake clock handed over through Options drives pings and reconnect waits, while
// WaitUntil and RecvFor wait in real time for the socket work on other threads. Records on the
// wire end with the separator held here, so expected frames append it.
const std::string kRS = "\x1e";

// Empty stretches between separators are no records: the doubled separator, the blank before the
// ping and the trailing spaces with CRLF leave exactly two.
TEST(SignalingFrames, SplitTrimAndDecode) {
  auto records = DecodeFrames(R"({"type":1,"target":"hubConnected","arguments":["A"]})" + kRS + kRS + " \n" +
                              R"({"type":6})" + kRS + "  \r\n");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].type, kInvocation);
  EXPECT_EQ((*records)[0].target, "hubConnected");
  // Arguments stay JSON text, so the string A comes back with its quotes and can be handed to a
  // payload decoder as it is.
  EXPECT_EQ((*records)[0].arguments, std::vector<std::string>{"\"A\""});
  EXPECT_EQ((*records)[1].type, kPing);

  // A record that does not decode discards the message, and its text (it
  // may carry ICE passwords) stays out of the error.
  const std::string bad = R"({"type":1,"target":"exchangeSdp","arguments":[{"sdp":"a=ice-pwd:SECRETPWD)";
  auto failed = DecodeFrames(R"({"type":6})" + kRS + bad + kRS);
  ASSERT_FALSE(failed);
  // The size in the error counts the failing record alone, without the ping ahead of it or the
  // separators. It is what remains for diagnosis, as the text itself is withheld.
  EXPECT_TRUE(failed.error().Message().starts_with(fmt::format("unmarshal signaling frame ({} bytes): ", bad.size())))
      << failed.error().Message();
  EXPECT_EQ(failed.error().Message().find("SECRETPWD"), std::string::npos);
  EXPECT_EQ(failed.error().Message().find("ice-pwd"), std::string::npos);
}

// Whole strings are compared, not parsed JSON, so a changed member order or an added space fails
// the test.
TEST(SignalingFrames, OutboundRecordsKeepTheirMemberOrder) {
  EXPECT_EQ(EncodeHandshake(), R"({"protocol":"json","version":1})" + kRS);
  EXPECT_EQ(EncodePing(), R"({"type":6})" + kRS);
  // An empty channel id is left out of the argument altogether, while the candidate below carries
  // its "ch".
  EXPECT_EQ(
      EncodeInvocation("exchangeSdp", ExchangeSDPArgument("peer-b", "", {.sdp = "v=0", .type = "answer"})),
      R"({"type":1,"target":"exchangeSdp","arguments":[{"targetPeerId":"peer-b","sdp":{"sdp":"v=0","type":"answer"}}]})" +
          kRS);
  // Unset sdpMLineIndex and sdpMid are treated differently from an empty channel id: they are
  // written as null, not dropped.
  EXPECT_EQ(
      EncodeInvocation("exchangeIceCandidate", ExchangeICEArgument("peer-b", "ch", {.candidate = "candidate:1"})),
      R"({"type":1,"target":"exchangeIceCandidate","arguments":[{"targetPeerId":"peer-b","channelId":"ch","iceCandidate":{"candidate":"candidate:1","sdpMLineIndex":null,"sdpMid":null}}]})" +
          kRS);
}

TEST(SignalingFrames, PayloadsOfTheInboundInvocations) {
  // A null channelId and a missing one must both decode to the empty string. The doubled braces in
  // the format string are literal braces, and the single pair takes this fragment.
  for (const char* channel : {R"("channelId":null,)", ""}) {
    auto m =
        DecodeExchangeSDP(fmt::format(R"({{{}"sdp":{{"sdp":"v=0","type":"offer"}},"sourcePeerId":"P"}})", channel));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->channelId, "");
    EXPECT_EQ(m->sourcePeerId, "P");
    EXPECT_EQ(m->sdp.type, "offer");
  }
  auto ice = DecodeExchangeICE(
      R"({"iceCandidate":{"candidate":"c","sdpMLineIndex":1,"sdpMid":"0"},"channelId":"ch","sourcePeerId":"P"})");
  ASSERT_TRUE(ice);
  EXPECT_EQ(ice->iceCandidate, (ICECandidate{.candidate = "c", .sdpMLineIndex = 1, .sdpMid = "0"}));

  struct Case {
    const char* json;
    std::string peer;
    std::optional<int> code;
  };
  // The peer comes from sourcePeerId when that has text, so "S" wins over "A". When it is empty
  // the peerId under additionalInfo is used, and with neither the result is an empty id. A missing
  // errorCode stays nullopt and is not turned into 0.
  for (const auto& c : std::vector<Case>{
           {R"({"sourcePeerId":"S","error":{"errorCode":20500,"additionalInfo":{"peerId":"A"}}})", "S", 20500},
           {R"({"sourcePeerId":"","error":{"errorCode":20505,"additionalInfo":{"peerId":"A"}}})", "A", 20505},
           {R"({"sourcePeerId":null,"error":{"errorMessage":"x"}})", "", std::nullopt},
       }) {
    auto e = DecodeSignalingError(c.json);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->peerID, c.peer);
    EXPECT_EQ(e->errorCode, c.code);
  }
  // Here urls is a string, where the configuration sent in the client test has an array. The
  // decode fails, and the error must not quote the credential standing next to it.
  auto bad = DecodeWebRTCConfig(R"({"iceServers":[{"urls":"turn:h","credential":"SECRET"}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().find("SECRET"), std::string::npos);
}

// Online answers a pair: whether the peer is online, and whether that is known at all. Before the
// first sync an unlisted peer is (false, false), afterwards (false, true). Ids match whatever
// their letter case.
TEST(Presence, OnlineStatusAndSync) {
  Presence p;
  EXPECT_EQ(p.Online("hub-a"), std::make_pair(false, false));
  p.MarkSynced();
  EXPECT_EQ(p.Online("hub-a"), std::make_pair(false, true)) << "known offline once synced";
  // An empty id names no peer, so it stays unknown even after the sync.
  EXPECT_EQ(p.Online(""), std::make_pair(false, false));
  p.SetOnline("HUB-A", true);
  EXPECT_EQ(p.Online("hub-a"), std::make_pair(true, true));
  p.SetStatus("phone-1", {.BatteryPercentage = 80});
  EXPECT_EQ(p.Online("Phone-1"), std::make_pair(true, true)) << "a status marks an unknown phone online";
  p.SetOnline("phone-2", false);
  p.SetStatus("phone-2", {.IsCharging = true});
  EXPECT_EQ(p.Online("phone-2"), std::make_pair(false, true)) << "a phone marked offline stays offline";
  // A new status replaces the old one without merging: the IsCharging set just before must be gone
  // when the whole value is compared.
  p.SetStatus("phone-2", {.ViewsCount = 2});
  EXPECT_EQ(p.Status("PHONE-2"), std::make_pair(MobileStatus{.ViewsCount = 2}, true)) << "stored whole";
  // Reset drops the synced mark along with the entries, which is why hub-a goes back to unknown
  // and not to known offline.
  p.Reset();
  EXPECT_EQ(p.Online("hub-a"), std::make_pair(false, false));
  EXPECT_EQ(p.Status("phone-1").second, false);
}

// The account camera list reads online states from the table: every
// change of what Online answers is told, a phone's status alone is not.
TEST(Presence, TellsWhenWhatOnlineAnswersChanges) {
  Presence p;
  int told = 0;
  p.SetOnChange([&] { told++; });
  struct Step {
    const char* what;
    std::function<void()> act;
    bool tells;
  };
  // The steps share one table and depend on their order. For example, hub-b reported offline tells
  // nothing because the first list already made unlisted peers known as offline, whereas the same
  // report for hub-x before that list was a change.
  const std::vector<Step> steps = {
      {"a peer reported offline before the first list: unknown becomes offline", [&] { p.SetOnline("hub-x", false); },
       true},
      {"the first list", [&] { p.MarkSynced(); }, true},
      {"marked again", [&] { p.MarkSynced(); }, false},
      {"a peer comes online", [&] { p.SetOnline("hub-a", true); }, true},
      {"the same, in other letters", [&] { p.SetOnline("HUB-A", true); }, false},
      {"a peer not listed, offline (as it was)", [&] { p.SetOnline("hub-b", false); }, false},
      {"it goes offline", [&] { p.SetOnline("hub-a", false); }, true},
      {"a phone's status makes it online", [&] { p.SetStatus("phone-1", {.BatteryPercentage = 80}); }, true},
      {"its battery alone", [&] { p.SetStatus("phone-1", {.BatteryPercentage = 79}); }, false},
      {"the connection ends: emptied", [&] { p.Reset(); }, true},
      {"empty already", [&] { p.Reset(); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The count is compared straight after the step, so the callback has to run before the call
    // returns, and at most once for each change.
    const int before = told;
    step.act();
    EXPECT_EQ(told - before, step.tells ? 1 : 0);
  }
}

TEST(SignalingClient, ReconnectWaitsGrowToAMinute) {
  std::vector<std::chrono::nanoseconds> waits;
  // The wait doubles from its base with each failed attempt, 5 s times 2 to the power n, and is
  // capped at a minute: n = 3 gives 40 s, and n = 4 would give 80 s but yields 60 s.
  for (int n = 0; n < 6; n++) waits.push_back(SignalingClient::ReconnectWait(5s, n));
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{5s, 10s, 20s, 40s, 60s, 60s}));
}

// Records what the client hands over.
class Recorder : public SignalingHandler {
 public:
  void HandleAnswer(const std::string& p, const std::string& c, const SDP&) override {
    events.TrySend("answer " + p + "/" + c);
  }
  void HandleICECandidate(const std::string& p, const std::string& c, const ICECandidate& ic) override {
    events.TrySend("candidate " + p + "/" + c + " " + ic.candidate);
  }
  void HandleOffer(const Ctx&, const std::string& p, const std::string& c, const SDP& s) override {
    events.TrySend("offer " + p + "/" + c + " " + s.sdp);
  }
  void HandleSignalingError(const std::string& p, int code) override {
    events.TrySend(fmt::format("error {} {}", p, code));
  }
  void HandleWebRTCConfig(const WebRTCConfig& cfg) override {
    events.TrySend(fmt::format("config {}", cfg.iceServers.size()));
  }
  // Handler calls arrive on the client's side while the test waits on its own thread, so they are
  // passed over as short strings that RecvFor can await in order.
  Chan<std::string> events{64};
};

// The handler is kept by pointer and has to outlive the client, so tests declare the Recorder
// before the client. Without a clock argument TimerClock is null and the test cannot step the
// client's timers. The token is a distinctive word so that a log can be searched for it.
SignalingOptions Options(const std::string& url, Recorder& handler, Clock* clock = nullptr) {
  return SignalingOptions{
      .URL = url,
      .PeerID = [](const Ctx&) -> Result<std::string> { return std::string("hub-1"); },
      .Token = [](const Ctx&) -> Result<std::string> { return std::string("TOKEN-SECRET"); },
      .Headers = [](const Ctx&, ws::Headers& h) { h.emplace_back("x-brisol-platform", "linux"); },
      .Handler = &handler,
      .TimerClock = clock,
  };
}

// Names are compared exactly, so callers pass them in lower case as the peer records them. A
// missing header gives an empty string, which fails a comparison with an expected value without
// throwing.
std::string Header(const std::vector<std::pair<std::string, std::string>>& headers, const std::string& name) {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

TEST(SignalingClientIntegration, RegistersDispatchesAndReconnectsAfterTheWait) {
  ::brisol::testing::LogCapture log;
  FakeClock clock;
  WSPeer server;
  Recorder handler;
  SignalingClient client(Options("ws://" + server.Address() + "/api/hub/connect", handler, &clock));
  // Sending before Start is refused with an error and not queued for the connection to come.
  EXPECT_TRUE(Is(client.SendSDP("x", "y", {}).error(), kErrSignalingNotConnected));
  ASSERT_TRUE(client.Start());
  EXPECT_TRUE(Is(client.Start().error(), kErrSignalingRunning));

  // The order of these two reads is part of the check: the protocol handshake has to be the first
  // record, and the registration with the id from PeerID follows it.
  EXPECT_EQ(server.Received().RecvFor(5s), EncodeHandshake());
  EXPECT_EQ(server.Received().RecvFor(5s), R"({"type":1,"target":"registerClient","arguments":["hub-1"]})" + kRS);
  // The peer can see the registration a moment before the client reports itself connected, so the
  // state is polled.
  ASSERT_TRUE(::brisol::testing::WaitUntil([&] { return client.IsConnected(); }, 5s));
  auto upgrade = server.Upgrades().at(0);
  EXPECT_EQ(Header(upgrade, "authorization"), "Bearer TOKEN-SECRET");
  EXPECT_EQ(Header(upgrade, "x-brisol-platform"), "linux");
  EXPECT_EQ(Header(upgrade, ":target"), "/api/hub/connect");

  // Pings every 15 s on the client's clock.
  clock.Advance(15s);
  EXPECT_EQ(server.Received().RecvFor(5s), EncodePing());
  clock.Advance(15s);
  EXPECT_EQ(server.Received().RecvFor(5s), EncodePing());

  // The ids and the description given here must reach the wire as one invocation, which is
  // compared with the encoder's own output.
  ASSERT_TRUE(client.SendSDP("viewer-1", "ch-1", {.sdp = "v=0", .type = "answer"}));
  EXPECT_EQ(server.Received().RecvFor(5s),
            EncodeInvocation("exchangeSdp", ExchangeSDPArgument("viewer-1", "ch-1", {.sdp = "v=0", .type = "answer"})));

  // One message: configuration, an offer, a ping, a close record, then an
  // offer that must not be handled.
  ASSERT_TRUE(server.Send(
      R"({"type":1,"target":"webRTCConfig","arguments":[{"iceServers":[{"urls":["stun:h:3478"]}]}]})" + kRS +
      R"({"type":1,"target":"exchangeSdp","arguments":[{"sdp":{"sdp":"OFFER","type":"offer"},"channelId":"c","sourcePeerId":"v"}]})" +
      kRS + R"({"type":6})" + kRS + R"({"type":1,"target":"hubConnected","arguments":["Hub-B"]})" + kRS +
      R"({"type":7,"error":"bye"})" + kRS +
      R"({"type":1,"target":"exchangeSdp","arguments":[{"sdp":{"sdp":"LATE","type":"offer"},"sourcePeerId":"v"}]})" +
      kRS));
  EXPECT_EQ(handler.events.RecvFor(5s), "config 1");
  EXPECT_EQ(handler.events.RecvFor(5s), "offer v/c OFFER");
  ASSERT_TRUE(::brisol::testing::WaitUntil([&] { return !client.IsConnected(); }, 5s)) << "the close record ends it";
  // Silence here covers two things: hubConnected is not passed to the handler, and the offer
  // behind the close record is dropped although it came in the same message.
  EXPECT_FALSE(handler.events.RecvFor(200ms).has_value());
  EXPECT_EQ(client.PresenceTable()->Online("hub-b"), std::make_pair(false, false)) << "emptied with the connection";
  EXPECT_TRUE(log.Contains("Server closed the session: bye"));

  // The next connection waits for the reconnect delay on the client's clock.
  EXPECT_EQ(server.Accepted(), 1);
  // The clock moves in small steps because the test cannot see when the client begins its wait. A
  // single large jump made before that moment would not count towards the wait.
  ASSERT_TRUE(::brisol::testing::WaitUntil(
      [&] {
        clock.Advance(1s);
        return client.IsConnected();
      },
      10s));
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_TRUE(log.Contains("Signaling connection lost, reconnecting"));

  // A dropped connection reconnects too.
  server.DropAll();
  ASSERT_TRUE(::brisol::testing::WaitUntil([&] { return !client.IsConnected(); }, 5s));
  ASSERT_TRUE(::brisol::testing::WaitUntil(
      [&] {
        clock.Advance(1s);
        return client.IsConnected();
      },
      10s));
  EXPECT_EQ(server.Accepted(), 3);
  // The second Stop must return without harm on a client that has already ended.
  client.Stop();
  client.Stop();
  EXPECT_FALSE(client.IsRunning());
  EXPECT_FALSE(log.Contains("TOKEN-SECRET"));
  // Each line a reconnect writes is written once a minute (with the count
  // held back), not once per reconnect: a server that drops every connection
  // as it opens would fill the log.
  EXPECT_EQ(log.Count("Signaling connection lost, reconnecting"), 1) << log.Text();
  // Three registrations and two losses have happened by now, so a count of one for each line shows
  // that the repeats were held back.
  EXPECT_EQ(log.Count("Registered as peer"), 1) << log.Text();
}

TEST(SignalingClientIntegration, StopDuringADialReturnsAtOnce) {
  // The peer takes the connection but leaves the upgrade unanswered, which keeps the dial pending
  // for as long as the test needs.
  WSPeer server({.hang_upgrade = true});
  Recorder handler;
  SignalingClient client(Options("ws://" + server.Address() + "/", handler));
  ASSERT_TRUE(client.Start());
  // Stop must meet a dial that is under way, so the test first waits until the peer has accepted
  // it.
  ASSERT_TRUE(::brisol::testing::WaitUntil([&] { return server.Accepted() == 1; }, 5s));
  std::atomic<bool> stopped{false};
  // Stop runs on its own thread so that a slow one shows as a failed expectation after 5 s. The
  // flag is atomic because the test thread polls it meanwhile.
  std::thread stopper([&] {
    client.Stop();
    stopped = true;
  });
  // The dial's own time-out is 45 s.
  EXPECT_TRUE(::brisol::testing::WaitUntil([&] { return stopped.load(); }, 5s));
  stopper.join();
}

TEST(SignalingClientIntegration, WssTrustsOnlyTheConfiguredAuthority) {
  ::brisol::testing::LogCapture log;
  ::brisol::testing::TestCA ca;
  WSPeer server;
  ::brisol::testing::TLSProxy tls(server.Address(), ca.Issue({"127.0.0.1"}));
  Recorder handler;
  {
    // No CAFile is set, so the certificate issued by the test authority is not accepted. The inner
    // scope destroys this client before the next one starts.
    SignalingClient client(Options("wss://" + tls.Address() + "/hub", handler));
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(::brisol::testing::WaitUntil([&] { return log.Contains("Connect failed"); }, 10s));
    EXPECT_TRUE(log.Contains("certificate verify failed")) << log.Text();
    EXPECT_FALSE(client.IsConnected());
    // The bearer token travels in the upgrade request. No upgrade at the peer means that nothing
    // was sent once the verification failed.
    EXPECT_TRUE(server.Upgrades().empty());
  }
  auto options = Options("wss://" + tls.Address() + "/hub", handler);
  options.CAFile = ca.CertFile();
  SignalingClient client(options);
  ASSERT_TRUE(client.Start());
  ASSERT_TRUE(::brisol::testing::WaitUntil([&] { return client.IsConnected(); }, 10s));
  EXPECT_FALSE(log.Contains("TOKEN-SECRET"));

  // Plain ws:// carries the token in clear: loopback only.
  SignalingClient remote(Options("ws://signal.example.com/hub", handler));
  // The refusal comes from Start itself, without a dial, and the message names the scheme to use
  // in its place.
  auto refused = remote.Start();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("wss://"), std::string::npos);
}

TEST(SignalingClientIntegration, ThroughTheProxyOfTheEnvironment) {
  ::brisol::testing::TestCA ca;
  WSPeer server;
  ::brisol::testing::TLSProxy tls(server.Address(), ca.Issue({"signal.test"}));
  // The path is client, CONNECT proxy, TLS front, WebSocket peer. The proxy is given the address
  // of the TLS front, so the host name in the URL only has to match the certificate.
  testing::ConnectProxy proxy(tls.Address());
  ::setenv("HTTPS_PROXY", proxy.URL().c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  Recorder handler;
  auto options = Options("wss://signal.test:8443/hub", handler);
  options.CAFile = ca.CertFile();
  SignalingClient client(options);
  ASSERT_TRUE(client.Start());
  // The result is stored and asserted later. A failing ASSERT at this point would return at once
  // and leave HTTPS_PROXY set for the tests that follow in the process.
  const bool connected = ::brisol::testing::WaitUntil([&] { return client.IsConnected(); }, 10s);
  client.Stop();
  ::unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(connected);
  // The proxy is asked for the host by name with the port of the URL, so the name is not resolved
  // on the client's side first.
  EXPECT_EQ(proxy.Requests(), std::vector<std::string>{"signal.test:8443"});
  EXPECT_EQ(Header(server.Upgrades().at(0), "host"), "signal.test:8443");
  // Loopback is never proxied.
  EXPECT_EQ(ws::ProxyFor("wss", "127.0.0.1"), "");
}

}  // namespace
}  // namespace brisol::webrtc
