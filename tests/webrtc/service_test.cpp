// The live view service over fake peer connections, a fake clock and a fake
// signalling sender: ICE server caching and refresh, remote offers (limits,
// replacement, refusals, candidates), local offers and stream ends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "streaming/stream.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "webrtc/fake_sender.h"

namespace brisol::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::FakeSender;
using testing::TestService;

// A small offer with one H.264 video section, enough to pass the service's checks. The answers
// come from the fake connection.
constexpr const char* kOffer = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n";

std::shared_ptr<streaming::Stream> H264Stream() {
  auto s = std::make_shared<streaming::Stream>();
  auto m = std::make_shared<rtsp::Media>();
  m->type = "video";
  m->formats = {std::make_shared<rtp::H264Format>(96, 1)};
  s->Desc.medias = {m};
  EXPECT_TRUE(s->Initialize());
  return s;
}

// Gives one server per user name. The URL and credential are the same throughout, so the tests
// tell the sets apart by user name.
std::vector<ICEServer> Servers(std::vector<std::string> usernames) {
  std::vector<ICEServer> out;
  for (auto& u : usernames) out.push_back({.urls = {"turn:127.0.0.1:3478"}, .username = u, .credential = "c"});
  return out;
}

// A resolver that answers every channel with one stream.
Config StreamConfig(std::shared_ptr<streaming::Stream> stream, std::vector<std::string>* resolved = nullptr) {
  // Shared with the resolver because the function lives on in the Config after this call returns.
  // It guards `resolved`, which belongs to the caller and has to outlive the service.
  auto mu = std::make_shared<std::mutex>();
  return Config{.Streams = [stream, resolved, mu](const Ctx&,
                                                  const std::string& id) -> Result<std::shared_ptr<streaming::Stream>> {
    if (resolved != nullptr) {
      std::lock_guard lock(*mu);
      resolved->push_back(id);
    }
    return stream;
  }};
}

std::chrono::system_clock::time_point Unix(int64_t s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

TEST(ICEServers, CredentialExpiryAndRefreshDelay) {
  const auto now = Unix(1'700'000'000);
  // Reads the expiry from the digits before the colon. 1700000180 is earlier than 1700003600, and
  // the plain "hub" is passed over and does not spoil the result.
  EXPECT_EQ(ICECredentialExpiry(Servers({"1700003600:hub", "1700000180:x", "hub"})), Unix(1'700'000'180))
      << "the earliest wins; a name without the prefix does not count";
  // The four names fail in different ways, and with none left there is no expiry at all. The last
  // one has 20 digits, more than a signed 64-bit number can hold.
  EXPECT_FALSE(ICECredentialExpiry(Servers({"hub", ":x", "12a:x", "99999999999999999999:x"})))
      << "no digits, digits not before the colon, a number that does not fit";
  struct Case {
    std::optional<std::chrono::seconds> until;
    std::chrono::nanoseconds want;
  };
  // The delay is the time left less 5 min, kept between 1 min and 12 h. An hour gives 55 min; 3
  // min would give -2 min and becomes 1 min; 48 h would give 47 h 55 min and becomes 12 h. No
  // expiry also gives 12 h.
  for (const auto& c : std::vector<Case>{{std::nullopt, 12h}, {3min, 1min}, {-1h, 1min}, {1h, 55min}, {48h, 12h}}) {
    auto expiry = c.until ? std::optional(now + *c.until) : std::nullopt;
    EXPECT_EQ(NextRefreshDelay(expiry, now), c.want);
  }
}

TEST(ICEServers, FetchedAtStartAndRefreshedBeforeExpiry) {
  std::mutex mu;
  std::vector<std::vector<ICEServer>> answers;
  std::atomic<int> fetches{0};
  Config config = StreamConfig(H264Stream());
  config.FetchICEServers = [&](const Ctx&) -> Result<std::vector<ICEServer>> {
    fetches++;
    std::lock_guard lock(mu);
    // Once the prepared answers are used up, a fetch fails. The fourth and fifth fetches below
    // rely on this.
    if (answers.empty()) return Unexpected(Errorf("cloud down"));
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  };
  TestService t(std::move(config));
  ASSERT_TRUE(t.svc);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(t.clock.Now().time_since_epoch()).count();
  // Filled in after the service is built, because the first user name needs the time of its clock,
  // and before Start, which makes the first fetch. The three are a set that expires in an hour, an
  // empty set and a set without an expiry.
  answers = {Servers({std::to_string(now + 3600) + ":hub"}), {}, Servers({"plain"})};
  ASSERT_TRUE(t.svc->Start());
  EXPECT_EQ(fetches, 1);
  EXPECT_TRUE(t.svc->HasICEServers());
  // One second short of the 55 min, to show that the refresh does not come early; the next step
  // sets it off.
  t.clock.Advance(55min - 1s);
  EXPECT_EQ(fetches, 1);
  t.clock.Advance(1s);
  EXPECT_EQ(fetches, 2) << "5 min before the credentials expire";
  // The second answer held no servers. Taking it over would leave new peers without any, so the
  // first set stays in use.
  EXPECT_EQ(t.svc->ICEServers().size(), 1u) << "an empty answer keeps the cached set";
  t.clock.Advance(5min);
  EXPECT_EQ(fetches, 3) << "and retries in 5 min";
  EXPECT_EQ(t.svc->ICEServers()[0].username, "plain");
  t.clock.Advance(12h);
  EXPECT_EQ(fetches, 4) << "without an expiry every 12 h; this one fails";
  t.clock.Advance(5min);
  EXPECT_EQ(fetches, 5) << "a failure retries in 5 min";

  // A pushed configuration differs from a fetched one here: an empty push clears the cache, while
  // an empty fetch leaves it as it was.
  t.svc->HandleWebRTCConfig({});
  EXPECT_FALSE(t.svc->HasICEServers()) << "webRTCConfig with no servers empties the cache";
  t.svc->Stop();
  t.clock.Advance(24h);
  EXPECT_EQ(fetches, 5) << "no refresh after Stop";
  // Stop has to cancel the waiting timer itself, not just ignore it when it fires.
  EXPECT_EQ(t.clock.PendingTimers(), 0u);
}

TEST(ICEServers, StopDuringTheStartFetch) {
  std::atomic<bool> fetching{false};
  Config config = StreamConfig(H264Stream());
  // Blocks until its context is cancelled, so Start can return only if Stop cancels the fetch.
  config.FetchICEServers = [&](const Ctx& ctx) -> Result<std::vector<ICEServer>> {
    fetching = true;
    ctx.Wait();
    return Unexpected(ctx.Err());
  };
  TestService t(std::move(config));
  Status started;
  std::thread start([&] { started = t.svc->Start(); });
  // Waits until the fetch is under way. Otherwise Stop could run before Start and the test would
  // cover another case.
  ASSERT_TRUE(::brisol::testing::WaitUntil([&] { return fetching.load(); }));
  t.svc->Stop();
  start.join();
  ASSERT_FALSE(started);
  // Start reports that it was stopped, not the cancelled fetch, so a caller can tell this from a
  // cloud that is down.
  EXPECT_TRUE(Is(started.error(), kErrStoppedWhileStarting));
  EXPECT_EQ(t.clock.PendingTimers(), 0u) << "no refresh scheduled";
}

TEST(RemoteOffers, AnsweredWithCandidatesAfterTheAnswer) {
  std::vector<std::string> resolved;
  std::vector<LiveViewSession> ended;
  Config config = StreamConfig(H264Stream(), &resolved);
  config.OnSessionEnd = [&](const LiveViewSession& s) { ended.push_back(s); };
  TestService t(std::move(config));
  // Gathering starts with the local description, before the answer goes out.
  *t.fake.prepare = [](testing::FakePeerConnection& pc) {
    // Emits a candidate from inside the offer's handling, when the answer is not yet sent. The
    // service has to hold it back until the answer has gone.
    pc.on_set_local = [&pc] { pc.on_candidate(rtc::Candidate{.candidate = "candidate:1", .sdp_mline_index = 0}); };
  };
  t.svc->HandleOffer(Ctx::Background(), "viewer-1", "channel-1", {.sdp = kOffer, .type = "offer"});
  ASSERT_EQ(t.fake.Count(), 1u);
  auto pc = t.fake.Last();
  // Comes after the answer was sent, so it is passed on at once and ends up third in the list.
  pc->on_candidate(rtc::Candidate{.candidate = "candidate:2", .sdp_mline_index = 0});
  EXPECT_EQ(resolved, std::vector<std::string>{"channel-1"});
  EXPECT_EQ(t.sender->Kinds(), (std::vector<std::string>{"sdp", "candidate", "candidate"}))
      << "the answer first, then the candidates gathered before it, then later ones";
  EXPECT_EQ(t.sender->All()[1].candidate.candidate, "candidate:1");
  EXPECT_EQ(t.sender->All()[0].sdp.type, "answer");
  EXPECT_EQ(t.sender->All()[0].target, "viewer-1");
  EXPECT_EQ(t.svc->PeerCount(), 1u);

  t.svc->HandleICECandidate("viewer-1", "channel-1", {.candidate = "candidate:1 1 UDP 1 127.0.0.1 1 typ host"});
  EXPECT_EQ(pc->Added().size(), 1u);
  // Differs from the key of the peer in case alone, and must not reach it: the number of added
  // candidates stays at one.
  t.svc->HandleICECandidate("viewer-1", "CHANNEL-1", {.candidate = "candidate:2"});
  EXPECT_EQ(pc->Added().size(), 1u) << "answering peers are found by the key exactly as received";

  // A new offer for the same key replaces the peer, whose session ends.
  t.svc->HandleOffer(Ctx::Background(), "viewer-1", "channel-1", {.sdp = kOffer, .type = "offer"});
  // The old connection is closed once and its session reported, while the count stays at one
  // because the new peer has taken its place.
  EXPECT_EQ(pc->closes, 1);
  EXPECT_EQ(ended.size(), 1u);
  EXPECT_EQ(t.svc->PeerCount(), 1u);
}

TEST(RemoteOffers, RefusedBeforeAnyPeerIsBuilt) {
  ::brisol::testing::LogCapture log;
  // Starts as a good offer, so that its size alone is the reason for the refusal: the added line
  // is as long as the whole limit.
  std::string big = kOffer;
  big += "a=x:" + std::string(kMaxDescriptionBytes, 'x') + "\r\n";
  std::string many = "v=0\r\n";
  // One section more than the limit of 8.
  for (int i = 0; i < 9; i++) many += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
  struct Case {
    std::string name, channel, sdp, log;
  };
  // One viewer each: a viewer's repeats of a line are held back (below).
  std::vector<Case> cases = {
      {"no channel", "", kOffer, "Offer from viewer-1 without channelId ignored"},
      {"over 64 KiB", "channel-1", big, "session description refused: 65"},
      {"nine media sections", "channel-1", many, "9 media sections, the limit is 8"},
      {"not a description", "channel-1", "hello", "Offer from viewer-4 for channel channel-1 rejected"},
      {"remote access off", "closed-channel", kOffer, "remote access is off for its hub channel"},
      {"stream not ready", "offline", kOffer, "rejected: stream x is not ready"},
  };
  Config config;
  config.Streams = [](const Ctx&, const std::string& id) -> Result<std::shared_ptr<streaming::Stream>> {
    // The resolver's own error has to show up in the refusal's log line, which the last case looks
    // for.
    if (id == "offline") return Unexpected(Errorf("stream x is not ready"));
    return H264Stream();
  };
  config.RemoteAccess = [](const Ctx&, const std::string& id) -> Result<bool> { return id != "closed-channel"; };
  TestService t(std::move(config));
  int viewer = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Numbers the viewers from 1 in table order. The expected texts of the first and fourth cases
    // name viewer-1 and viewer-4, so a case put in between has to change them.
    t.svc->HandleOffer(Ctx::Background(), fmt::format("viewer-{}", ++viewer), c.channel,
                       {.sdp = c.sdp, .type = "offer"});
    EXPECT_TRUE(log.Contains(c.log)) << log.Text();
  }
  // Refusal must come before the costly part: not a single peer connection was asked for.
  EXPECT_EQ(t.fake.Count(), 0u);
  EXPECT_EQ(t.sender->All().size(), 0u) << "a refused viewer gets no answer";
  // Searches for a run of 64 and not the full line, so a shortened copy of the description would
  // be found too.
  EXPECT_EQ(log.Text().find(std::string(64, 'x')), std::string::npos) << "the description is never logged";
}

// A viewer that offers again and again (refused or answered) writes each
// line once a minute, with the count held back, not once per offer; another
// viewer's lines are its own.
TEST(RemoteOffers, AViewerOfferingOverAndOverWritesEachLineOnceAMinute) {
  ::brisol::testing::LogCapture log;
  TestService t(StreamConfig(H264Stream()));
  // Each round brings out three different lines for one viewer: a rejected description, a missing
  // channel and an answered offer. One line must not use up the allowance of another.
  for (int i = 0; i < 20; i++) {
    t.svc->HandleOffer(Ctx::Background(), "viewer-1", "channel-1", {.sdp = "hello", .type = "offer"});
    t.svc->HandleOffer(Ctx::Background(), "viewer-1", "", {.sdp = kOffer, .type = "offer"});
    t.svc->HandleOffer(Ctx::Background(), "viewer-1", "channel-1", {.sdp = kOffer, .type = "offer"});
  }
  // Holding back log lines must not hold back answers. The good offers share one key, so each
  // replaces the peer of the one before and the peer limit is not reached.
  EXPECT_EQ(t.sender->All().size(), 20u) << "every good offer is answered";
  t.svc->HandleOffer(Ctx::Background(), "viewer-2", "channel-1", {.sdp = "hello", .type = "offer"});
  t.svc->HandleOffer(Ctx::Background(), "viewer-2", "channel-1", {.sdp = kOffer, .type = "offer"});
  for (const char* line :
       {"Offer from viewer-1 for channel channel-1 rejected", "Offer from viewer-1 without channelId",
        "Peer viewer-1/channel-1: answered offer", "Offer from viewer-2 for channel channel-1 rejected",
        "Peer viewer-2/channel-1: answered offer"}) {
    EXPECT_EQ(log.Count(line), 1) << line << "\n" << log.Text();
  }
}

TEST(RemoteOffers, SixteenThatNeverConnectLockOutOnlyUntilTheConnectTimeOut) {
  ::brisol::testing::LogCapture log;
  TestService t(StreamConfig(H264Stream()));
  // The viewer names differ, so these are 16 separate peers and not replacements of one.
  for (int i = 0; i < 16; i++) {
    t.svc->HandleOffer(Ctx::Background(), fmt::format("viewer-{}", i), "channel-1", {.sdp = kOffer, .type = "offer"});
  }
  EXPECT_EQ(t.svc->PeerCount(), 16u);
  t.svc->HandleOffer(Ctx::Background(), "viewer-16", "channel-1", {.sdp = kOffer, .type = "offer"});
  EXPECT_TRUE(log.Contains("Offer from viewer-16 for channel channel-1 rejected: webrtc: too many peers (limit 16)"));
  // The seventeenth offer is refused before a connection is made for it.
  EXPECT_EQ(t.fake.Count(), 16u);
  // Local sessions are counted apart.
  auto local = t.svc->AnswerLocal(Ctx::Background(), H264Stream(), kOffer, nullptr);
  ASSERT_TRUE(local) << local.error().Message();
  // Closed again because PeerCount takes in local peers as well, and the wait below is for zero.
  t.svc->CloseLocal(local->first.ID);

  // No peer was reported as connected, so at 30 s the connect time-out closes them all and gives
  // their places back.
  t.clock.Advance(30s);  // none connected
  EXPECT_TRUE(::brisol::testing::WaitUntil([&] { return t.svc->PeerCount() == 0; }));
  t.svc->HandleOffer(Ctx::Background(), "viewer-16", "channel-1", {.sdp = kOffer, .type = "offer"});
  EXPECT_EQ(t.svc->PeerCount(), 1u);
}

TEST(RemoteOffers, CandidatesBeyondThirtyTwoAreDroppedAndCounted) {
  ::brisol::testing::LogCapture log;
  TestService t(StreamConfig(H264Stream()));
  t.svc->HandleOffer(Ctx::Background(), "viewer-1", "channel-1", {.sdp = kOffer, .type = "offer"});
  // Of the 100 candidates the first 32 reach the connection. The other 68 are dropped with one log
  // line between them, so a viewer cannot fill the log this way.
  for (int i = 0; i < 100; i++) {
    t.svc->HandleICECandidate("viewer-1", "channel-1",
                              {.candidate = fmt::format("candidate:{} 1 UDP 1 127.0.0.1 {} typ host", i, 1000 + i)});
  }
  EXPECT_EQ(t.fake.Last()->Added().size(), kMaxRemoteCandidates);
  EXPECT_EQ(log.Count("more than 32 remote candidates, dropping the rest"), 1);
}

TEST(LocalOffers, LimitEndFunctionAndSessionsClosedWhileAnswering) {
  TestService t(StreamConfig(H264Stream()));
  auto stream = H264Stream();
  std::atomic<int> ends{0};
  std::vector<std::string> ids;
  // Fills the local limit exactly. The identifiers are kept because a local session is closed by
  // its ID, not by a viewer and channel.
  for (size_t i = 0; i < kMaxPeers; i++) {
    auto answered = t.svc->AnswerLocal(Ctx::Background(), stream, kOffer, [&] { ends++; });
    ASSERT_TRUE(answered) << answered.error().Message();
    EXPECT_NE(answered->second.find("a=candidate"), std::string::npos);
    ids.push_back(answered->first.ID);
  }
  // The capacity check gives the same error as the offer that follows, so a caller can find out
  // before it does any work for a viewer.
  EXPECT_TRUE(Is(t.svc->CheckLocalCapacity().error(), kErrTooManyPeers));
  auto refused = t.svc->AnswerLocal(Ctx::Background(), stream, kOffer, [&] { ends++; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrTooManyPeers));
  // Remote offers are counted apart.
  t.svc->HandleOffer(Ctx::Background(), "viewer-1", "channel-1", {.sdp = kOffer, .type = "offer"});
  EXPECT_EQ(t.svc->PeerCount(), kMaxPeers + 1);

  // Closing a session twice, or one that does not exist, does nothing, so a caller need not know
  // whether the peer has already gone.
  t.svc->CloseLocal(ids[0]);
  t.svc->CloseLocal(ids[0]);
  t.svc->CloseLocal("unknown");
  EXPECT_EQ(ends, 1) << "the end function runs once";
  t.svc->CloseStream(stream);
  // CloseStream ends the sessions still open on this stream. With the one closed by ID above, that
  // makes kMaxPeers calls; the refused offer's function did not run.
  EXPECT_EQ(ends, static_cast<int>(kMaxPeers)) << "a stream that ended closes its local sessions";
  EXPECT_EQ(t.svc->PeerCount(), 1u) << "the remote peer reads another stream";
  // Streams are told apart by object and not by description: this new one looks just like the
  // remote peer's stream, yet closing it leaves that peer alone.
  t.svc->CloseStream(H264Stream());
  EXPECT_EQ(t.svc->PeerCount(), 1u);

  // A peer that closes during the answer: the end function never runs.
  t.fake.api.NewPeerConnection = [&](const rtc::Configuration&) -> Result<std::shared_ptr<rtc::PeerConnection>> {
    auto pc = std::make_shared<testing::FakePeerConnection>();
    // Makes the connection fail while it answers, after the peer has been built. The changed API
    // is handed to a second service, so the limits filled above play no part.
    pc->fail_answer = true;
    return std::static_pointer_cast<rtc::PeerConnection>(pc);
  };
  TestService failing(StreamConfig(H264Stream()), {.Api = t.fake.api});
  std::atomic<int> failed_ends{0};
  auto failed = failing.svc->AnswerLocal(Ctx::Background(), stream, kOffer, [&] { failed_ends++; });
  ASSERT_FALSE(failed);
  // Each layer adds its own step in front: the service "answer local offer", the peer "create
  // answer", then the fake's own text.
  EXPECT_EQ(failed.error().Message(), "answer local offer: create answer: scripted failure");
  // The caller learns of the failure from the returned error. If the end function ran as well, the
  // caller would clean up a session it was never given.
  EXPECT_EQ(failed_ends, 0);
  EXPECT_EQ(failing.svc->PeerCount(), 0u);

  // A null stream gives an error in place of a session, and the message names the cause.
  auto none = t.svc->AnswerLocal(Ctx::Background(), nullptr, kOffer, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "webrtc: answer local offer: nil stream");
}

}  // namespace
}  // namespace brisol::webrtc
