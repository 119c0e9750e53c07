// Viewer sessions towards remote camera peers and their relay streams, over
// fake peer connections and a fake clock: sharing and idle release,
// candidates buffered both ways, the phone's data channel, failures, the
// end of a relaying connection, keyframe requests, and how a relay collects
// and copies its tracks.
#include <gtest/gtest.h>

#include <future>

#include "streaming/stream.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "webrtc/fake_sender.h"
#include "webrtc/relay_stream.h"
#include "webrtc/track_writer.h"
#include "webrtc/viewer_session.h"

namespace brisol::webrtc {
namespace {

using namespace std::chrono_literals;
using ::brisol::testing::WaitUntil;
using testing::FakePeerConnection;
using testing::FakeRemoteTrack;
using testing::TestService;

// Plays the remote camera peer and the local browser against the viewer side of the service. A
// typical test starts View on another thread, waits for the offer in the fake sender, answers it,
// sends a track through the fake connection and then checks the held stream or the error.
// Deadlines, idle release and keyframe limits run on the fake clock, so they pass only when a test
// advances it. The relay tests at the end leave the service out and feed tracks straight into a
// RelayStream. This constant is the browser's offer for AnswerLocal.
constexpr const char* kOffer = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n";
// The remote peer's answer announces a sending video section and no audio, so a relay has no audio
// to wait for and publishes with the video track.
constexpr const char* kVideoAnswer = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=sendonly\r\na=msid:hub video\r\n";

// Looking up a camera of this hub fails, so the streams in these tests can come only from a remote
// peer.
Config NoStreams() {
  return Config{.Streams = [](const Ctx&, const std::string&) -> Result<std::shared_ptr<streaming::Stream>> {
    return Unexpected(Errorf("no camera here"));
  }};
}

// View blocks until the session publishes or fails, so it runs on its own thread while the test
// plays the peer. The strings are copied into the task, but the service is held by reference.
// Tests declare the future after the TestService, and since a future from std::async waits in its
// destructor, the service outlives the call.
std::future<Result<streaming::HeldStream>> ViewAsync(Service& svc, std::string peer, std::string channel,
                                                     Ctx ctx = Ctx::Background()) {
  return std::async(std::launch::async, [&svc, peer, channel, ctx] { return svc.View(ctx, peer, channel); });
}

// Waits until the session made its peer connection and sent its offer.
std::shared_ptr<FakePeerConnection> Offered(TestService& t, size_t offers = 1) {
  // The count covers every offer since the service was made, so a second view in the same test has
  // to wait for 2. Last then returns the newest connection, which is right as long as no other has
  // been made since.
  EXPECT_TRUE(WaitUntil([&] { return t.sender->Count("sdp") >= offers; })) << "no offer";
  return t.fake.Last();
}

// Answers and sends a video track: the session publishes.
std::shared_ptr<FakeRemoteTrack> Relay(TestService& t, FakePeerConnection& pc, const std::string& peer,
                                       const std::string& channel) {
  // The track carries payload type 96, the one listed in the answer. It is returned so that tests
  // can read how many keyframes were requested from it.
  t.svc->HandleAnswer(peer, channel, {.sdp = kVideoAnswer, .type = "answer"});
  return pc.SendTrack("video", "video/H264", 96, 1234);
}

TEST(ViewerSessions, SharedByTheirHoldersAndClosedWhenIdle) {
  ::brisol::testing::LogCapture log;
  TestService t(NoStreams());
  // Peer and channel are spelled in three different ways by the two views and the answer, and all
  // must meet in one session. The offer still keeps the spelling of the first caller.
  auto a = ViewAsync(*t.svc, "Hub-A", "Profile-1");
  auto pc = Offered(t);
  auto b = ViewAsync(*t.svc, "hub-a", "PROFILE-1");
  ASSERT_TRUE(WaitUntil([&] { return t.svc->ViewerCount() == 1; }));
  auto track = Relay(t, *pc, "HUB-A", "profile-1");
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb) << (ra ? rb.error().Message() : ra.error().Message());
  EXPECT_EQ(ra->Stream, rb->Stream);
  EXPECT_EQ(t.fake.Count(), 1u);
  EXPECT_EQ(t.sender->Count("sdp"), 1u) << "one offer";
  EXPECT_EQ(t.sender->All()[0].target, "Hub-A") << "the target as the first caller gave it";
  EXPECT_EQ(track->keyframe_requests, 2) << "at publication and for the joining holder";

  // A local browser reads the relayed stream.
  std::atomic<int> ended{0};
  // This adds a second peer connection, that of the browser, reading the relayed stream. The
  // callback counts how often it is ended, which must be once and only when the relay closes.
  auto local = t.svc->AnswerLocal(Ctx::Background(), ra->Stream, kOffer, [&] { ended++; });
  ASSERT_TRUE(local) << local.error().Message();

  // A hold may be released more than once but counts once: here are two holds and three calls.
  ra->Release();
  ra->Release();
  rb->Release();
  t.clock.Advance(9s);
  // The session is still publishing, so View can be called on the test thread: it returns at once
  // without an offer or an answer.
  auto again = t.svc->View(Ctx::Background(), "hub-a", "profile-1");
  ASSERT_TRUE(again) << "a holder within 10 s reuses the session";
  EXPECT_EQ(again->Stream, ra->Stream);
  EXPECT_EQ(t.sender->Count("sdp"), 1u) << "no second offer";
  again->Release();
  // The idle time starts afresh with the last release, and the 9 s spent before the reuse do not
  // count. At 9.999 s the session is still there, and the last millisecond completes the 10 s and
  // closes it.
  t.clock.Advance(10s - 1ms);
  EXPECT_EQ(t.svc->ViewerCount(), 1u);
  t.clock.Advance(1ms);
  EXPECT_TRUE(log.Contains("Viewer view:hub-a/profile-1: idle, closing"));
  EXPECT_EQ(pc->closes, 1);
  EXPECT_EQ(t.svc->ViewerCount(), 0u);
  EXPECT_EQ(ended, 1) << "the readers of the relayed stream close with it";
  EXPECT_EQ(t.svc->PeerCount(), 0u);
}

TEST(ViewerSessions, CandidatesAreBufferedBothWays) {
  TestService t(NoStreams());
  auto candidate = [](int n) {
    return rtc::Candidate{.candidate = fmt::format("candidate:{}", n), .sdp_mline_index = 0};
  };
  // Gathering starts with the local description, before the offer goes out.
  *t.fake.prepare = [&](FakePeerConnection& pc) {
    // The hook fires candidates 1 and 2 while the local description is being set, so the session
    // has to hold them back until the offer has been sent.
    pc.on_set_local = [&pc, candidate] {
      pc.on_candidate(candidate(1));
      pc.on_candidate(candidate(2));
    };
  };
  auto viewing = ViewAsync(*t.svc, "hub-a", "profile-1");
  auto pc = Offered(t);
  ASSERT_TRUE(pc);
  pc->on_candidate(candidate(3));
  // An empty candidate marks the end of gathering and is not forwarded, so four messages are
  // expected: the offer and candidates 1 to 3.
  pc->on_candidate(rtc::Candidate{});
  ASSERT_TRUE(WaitUntil([&] { return t.sender->All().size() == 4; }));
  auto sent = t.sender->All();
  EXPECT_EQ(sent[0].kind, "sdp") << "the offer first";
  for (int i = 1; i <= 3; i++) EXPECT_EQ(sent[i].candidate.candidate, fmt::format("candidate:{}", i));

  // The two spellings of the peer id must end in the same buffer, in order of arrival.
  t.svc->HandleICECandidate("HUB-A", "profile-1", {.candidate = "candidate:r1", .sdpMLineIndex = 0});
  t.svc->HandleICECandidate("hub-a", "profile-1", {.candidate = "candidate:r2", .sdpMLineIndex = 0});
  EXPECT_TRUE(pc->Added().empty()) << "kept until the answer is applied";
  // Applying the answer hands r1 and r2 to the connection. The candidate r3 comes after that and
  // is added directly, so the order r1, r2, r3 holds across the change.
  Relay(t, *pc, "hub-a", "profile-1");
  t.svc->HandleICECandidate("hub-a", "profile-1", {.candidate = "candidate:r3", .sdpMLineIndex = 0});
  auto added = pc->Added();
  ASSERT_EQ(added.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(added[i].candidate, fmt::format("candidate:r{}", i + 1));
  // The limit counts over the whole session and not just the buffer: the three candidates already
  // added use up part of it, and those beyond it are dropped without ending the session.
  for (int i = 0; i < 40; i++) t.svc->HandleICECandidate("hub-a", "profile-1", {.candidate = "candidate:x"});
  EXPECT_EQ(pc->Added().size(), kMaxRemoteCandidates);
  auto r = viewing.get();
  ASSERT_TRUE(r);
  r->Release();
}

TEST(ViewerSessions, OffersOfAPhoneAndOfAHub) {
  TestService t(NoStreams());
  // An empty channel id stands for a phone and a named one for a camera of a hub.
  for (const std::string channel : {"", "profile-1"}) {
    SCOPED_TRACE(channel);
    auto [ctx, cancel] = WithCancel(Ctx::Background());
    auto viewing = ViewAsync(*t.svc, "peer-" + channel, channel, ctx);
    // The sender is shared by both passes, so the second one waits for the second offer.
    auto pc = Offered(t, channel.empty() ? 1 : 2);
    // The phone's offer carries a messaging data channel and the hub's has none. Both ask for
    // video first and audio second.
    EXPECT_EQ(pc->data_channels, channel.empty() ? std::vector<std::string>{"messaging"} : std::vector<std::string>{});
    ASSERT_EQ(pc->transceivers.size(), 2u);
    EXPECT_EQ(pc->transceivers[0].kind, "video");
    EXPECT_EQ(pc->transceivers[0].codecs.front().mime, "video/H264");
    EXPECT_EQ(pc->transceivers[1].kind, "audio");
    // Nobody answers in this test, so cancelling the context is what ends View. The error names
    // the session and then the cause, and with an empty channel the key ends in the slash.
    cancel();
    auto r = viewing.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), fmt::format("view view:peer-{}/{}: context canceled", channel, channel));
  }
  // The codec preference: H.264, then H.265, then the rest, each in order.
  auto sorted = PreferVideoCodecs({{.mime = "video/VP8"},
                                   {.mime = "video/h265", .payload_type = 1},
                                   {.mime = "video/H264", .payload_type = 2},
                                   {.mime = "video/H265", .payload_type = 3},
                                   {.mime = "video/h264", .payload_type = 4}});
  std::vector<int> order;
  for (auto& c : sorted) order.push_back(c.payload_type);
  // H.264 entries 2 and 4 come first in their given order, then H.265 entries 1 and 3, and VP8
  // last with its unset payload type of 0. The letter case of the mime type does not matter.
  EXPECT_EQ(order, (std::vector<int>{2, 4, 1, 3, 0}));
}

TEST(ViewerSessions, AnswerSendsAudio) {
  // The video section sends and has an msid of its own, so a check that looked at the wrong
  // section would answer true for the cases without usable audio.
  const std::string video = "v=0\r\nm=video 9 RTP/AVP 96\r\na=sendonly\r\na=msid:a v\r\n";
  struct Case {
    std::string audio;
    bool want;
  };
  // Audio counts as sent when its section has a port other than 0, a direction that sends, and an
  // msid or ssrc line naming a source. The third, fourth and fifth cases each lack one of these,
  // and the last has no audio section.
  for (const auto& c : std::vector<Case>{{"m=audio 9 RTP/AVP 111\r\na=sendonly\r\na=msid:a b\r\n", true},
                                         {"m=audio 9 RTP/AVP 111\r\na=sendrecv\r\na=ssrc:1 cname:x\r\n", true},
                                         {"m=audio 0 RTP/AVP 111\r\na=sendonly\r\na=msid:a b\r\n", false},
                                         {"m=audio 9 RTP/AVP 111\r\na=recvonly\r\na=msid:a b\r\n", false},
                                         {"m=audio 9 RTP/AVP 111\r\na=sendonly\r\n", false},
                                         {"", false}}) {
    EXPECT_EQ(AnswerSendsAudio(video + c.audio), c.want) << c.audio;
  }
  // Text that does not parse gives false and not an error, so the caller needs no separate failure
  // path.
  EXPECT_FALSE(AnswerSendsAudio("not sdp"));
}

TEST(ViewerSessions, FailuresWrapPeerNotConnected) {
  struct Case {
    std::string name;
    std::function<void(TestService&, FakePeerConnection&)> act;
    std::string error;
  };
  std::string big = kVideoAnswer;
  // One long attribute takes the otherwise acceptable answer over the size limit, so size is the
  // reason for the refusal.
  big += "a=x:" + std::string(kMaxDescriptionBytes, 'x') + "\r\n";
  std::vector<Case> cases = {
      {"no answer", [](TestService& t, FakePeerConnection&) { t.clock.Advance(10s); },
       "webrtc: peer not connected: no answer with video from view:hub-a/p within 10s"},
      {"answer without a video track",
       [](TestService& t, FakePeerConnection& pc) {
         t.svc->HandleAnswer("hub-a", "p", {.sdp = kVideoAnswer});
         // An audio track alone does not publish, so the wait for video runs into the same 10 s
         // limit as no answer at all.
         pc.SendTrack("audio", "audio/opus", 111, 2);
         t.clock.Advance(10s);
       },
       "webrtc: peer not connected: no answer with video from view:hub-a/p within 10s"},
      {"signalling error 20505",
       [](TestService& t, FakePeerConnection&) {
         // Code 20501 must leave the waiting session alone and 20505 must fail it. The expected
         // message shows which of the two ended the view. The errors carry a peer id without a
         // channel.
         t.svc->HandleSignalingError("HUB-A", 20501);
         t.svc->HandleSignalingError("HUB-A", 20505);
       },
       "webrtc: peer not connected: signaling error 20505"},
      {"oversized answer",
       [&](TestService& t, FakePeerConnection&) { t.svc->HandleAnswer("hub-a", "p", {.sdp = big}); },
       "webrtc: peer not connected: view:hub-a/p: apply answer: session description refused"},
      {"answer not applied",
       [](TestService& t, FakePeerConnection& pc) {
         // The fake connection now refuses the remote description, and its error text has to show
         // up at the end of the message.
         pc.fail_remote = true;
         t.svc->HandleAnswer("hub-a", "p", {.sdp = kVideoAnswer});
       },
       "webrtc: peer not connected: view:hub-a/p: apply answer: scripted failure"},
      {"connection failed",
       [](TestService&, FakePeerConnection& pc) { pc.on_state(rtc::PeerConnectionState::kFailed); },
       "webrtc: peer not connected: view:hub-a/p: connection failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh service, so the clock, the offers and the session of one case cannot
    // leak into the next.
    TestService t(NoStreams());
    auto viewing = ViewAsync(*t.svc, "hub-a", "p");
    auto pc = Offered(t);
    c.act(t, *pc);
    auto r = viewing.get();
    ASSERT_FALSE(r);
    // Callers tell this kind of failure by the sentinel and not by the text, so both are checked.
    // The text is compared as a prefix, which leaves room for details after it.
    EXPECT_TRUE(Is(r.error(), kErrPeerNotConnected));
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
    // View may return before the session has finished closing, so the cleanup is polled. The
    // connection must be closed exactly once.
    EXPECT_TRUE(WaitUntil([&] { return t.svc->ViewerCount() == 0 && pc->closes == 1; })) << "a failed session closes";
  }
  TestService t(NoStreams());
  // An empty peer id is refused before a session exists, so this call needs no thread, offer or
  // answer.
  auto empty = t.svc->View(Ctx::Background(), "", "p");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "webrtc: view: empty target peer id");
}

TEST(ViewerSessions, ARelayEndsWithItsConnection) {
  ::brisol::testing::LogCapture log;
  struct Case {
    std::string name;
    std::function<void(TestService&, FakePeerConnection&)> end;
  };
  std::vector<Case> cases = {
      {"failed", [](TestService&, FakePeerConnection& pc) { pc.on_state(rtc::PeerConnectionState::kFailed); }},
      {"disconnected 30 s",
       [](TestService& t, FakePeerConnection& pc) {
         // The grace is 30 s without a break. The two spells of 29 s add up to 58 s, yet the
         // connection stays open because being connected between them cancels the first. One more
         // second completes the second spell and closes it.
         pc.on_state(rtc::PeerConnectionState::kDisconnected);
         t.clock.Advance(29s);
         pc.on_state(rtc::PeerConnectionState::kConnected);  // back: the grace starts again
         pc.on_state(rtc::PeerConnectionState::kDisconnected);
         t.clock.Advance(29s);
         EXPECT_EQ(pc.closes, 0);
         t.clock.Advance(1s);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestService t(NoStreams());
    auto viewing = ViewAsync(*t.svc, "hub-a", "p");
    auto pc = Offered(t);
    Relay(t, *pc, "hub-a", "p");
    auto r = viewing.get();
    ASSERT_TRUE(r);
    t.svc->HandleSignalingError("hub-a", 20505);  // a relaying session goes on
    std::atomic<int> ended{0};
    // A local reader is attached so that the end of the remote connection can be seen to reach it,
    // once.
    ASSERT_TRUE(t.svc->AnswerLocal(Ctx::Background(), r->Stream, kOffer, [&] { ended++; }));
    c.end(t, *pc);
    EXPECT_TRUE(WaitUntil([&] { return ended == 1 && t.svc->ViewerCount() == 0; }));
    EXPECT_EQ(pc->closes, 1);
    // The session is already gone here, and releasing a hold on it must still work.
    r->Release();
    // The next view offers again.
    auto next = ViewAsync(*t.svc, "hub-a", "p");
    // The first offer stays in the count, so the new session is recognised by the second.
    auto pc2 = Offered(t, 2);
    Relay(t, *pc2, "hub-a", "p");
    auto r2 = next.get();
    ASSERT_TRUE(r2);
    // A finished session is not reused: the new view has the same key but gets a stream of its
    // own.
    EXPECT_NE(r2->Stream, r->Stream);
    r2->Release();
  }
  // The log is read after both cases, and each line belongs to one of them. The keys appear in
  // lower case.
  EXPECT_TRUE(log.Contains("Viewer view:hub-a/p: connection state failed"));
  EXPECT_TRUE(log.Contains("Viewer view:hub-a/p: connection disconnected for 30s, closing"));
}

TEST(ViewerSessions, KeyframeRequestsReachTheRemoteCamera) {
  TestService t(NoStreams());
  auto viewing = ViewAsync(*t.svc, "hub-a", "p");
  auto pc = Offered(t);
  auto track = Relay(t, *pc, "hub-a", "p");
  auto r = viewing.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(track->keyframe_requests, 1) << "at publication (forced)";
  ASSERT_TRUE(t.svc->AnswerLocal(Ctx::Background(), r->Stream, kOffer, nullptr));
  // AnswerLocal made a further connection, so Last is now the browser's, while pc remains the one
  // to the remote camera.
  auto viewer = t.fake.Last();
  viewer->on_keyframe();  // a browser's PLI: unforced, within 500 ms of the last
  EXPECT_EQ(track->keyframe_requests, 1);
  viewer->on_state(rtc::PeerConnectionState::kConnected);  // forced
  // Repeating the connected state brings no further request, so the count goes from 1 to 2 and not
  // to 3.
  viewer->on_state(rtc::PeerConnectionState::kConnected);
  EXPECT_EQ(track->keyframe_requests, 2);
  // After 500 ms an unforced request passes again. The first of the two PLIs gets through and
  // starts a new interval, and the second falls into it, so the count rises by one.
  t.clock.Advance(500ms);
  viewer->on_keyframe();
  viewer->on_keyframe();
  EXPECT_EQ(track->keyframe_requests, 3);
  r->Release();
}

// ---------------------------------------------------------------------------
// Relay streams

struct Published {
  // Guards the results below, since the relay may call back from a thread other than the test's.
  std::mutex mu;
  std::shared_ptr<streaming::Stream> stream;
  std::shared_ptr<rtc::RemoteTrack> video;
  std::vector<std::string> failures;
};

// Builds a relay with a 1 s grace for audio. The callbacks keep a reference to out, so out has to
// outlive the relay. They also lock its mutex, so a test must not hold that mutex while it adds a
// track.
std::shared_ptr<RelayStream> NewRelay(FakeClock& clock, Published& out) {
  return std::make_shared<RelayStream>(
      NewViewerKey("Hub-A", "P"), 1s, &clock,
      [&out](std::shared_ptr<streaming::Stream> s, std::shared_ptr<rtc::RemoteTrack> v) {
        std::lock_guard lock(out.mu);
        out.stream = std::move(s);
        out.video = std::move(v);
      },
      [&out](Error e) {
        std::lock_guard lock(out.mu);
        out.failures.push_back(e.Message());
      });
}

// Video tracks get SSRC 10 and others 20, so a test can tell which track the relay passed on.
std::shared_ptr<FakeRemoteTrack> Track(const std::string& kind, const std::string& mime, uint8_t pt, int channels = 0) {
  return std::make_shared<FakeRemoteTrack>(kind, rtc::Codec{.mime = mime, .channels = channels, .payload_type = pt},
                                           kind == "video" ? 10 : 20);
}

// Keeps the order of the stream's description, which is the order in which the relay collected the
// tracks.
std::vector<std::string> MediaTypes(const streaming::Stream& s) {
  std::vector<std::string> out;
  for (auto& m : s.Desc.medias) out.push_back(m->type);
  return out;
}

TEST(RelayStreams, CollectTracksAndWaitForAnnouncedAudio) {
  ::brisol::testing::LogCapture log;
  struct Step {
    std::string kind;  // "video", "audio", "wait" (advance 300 ms), "grace" (advance 1 s)
  };
  struct Case {
    std::string name;
    bool expect_audio;
    std::vector<std::string> steps;
    std::vector<std::string> media;  // empty: not published
  };
  std::vector<Case> cases = {
      {"no audio announced", false, {"video"}, {"video"}},
      {"audio 300 ms after video", true, {"video", "wait", "audio"}, {"video", "audio"}},
      {"no audio within the grace", true, {"video", "wait", "grace", "audio"}, {"video"}},
      {"audio first", true, {"audio", "wait", "video"}, {"audio", "video"}},
      {"audio alone", true, {"audio", "grace"}, {}},
      {"a second video track", false, {"video", "video"}, {"video"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Published out;
    auto relay = NewRelay(clock, out);
    // The expectation has to be set before the first track, because without it a video track
    // publishes at once.
    relay->SetExpectAudio(c.expect_audio);
    bool published_before_audio = false;
    std::vector<std::shared_ptr<FakeRemoteTrack>> tracks;
    // The peer connection's end ends the copy tasks.
    struct CloseTracks {
      // Held by reference, so tracks added after the guard was made are closed as well. The guard
      // runs on every way out of the case, including the continue and a failed ASSERT.
      std::vector<std::shared_ptr<FakeRemoteTrack>>& tracks;
      ~CloseTracks() {
        for (auto& t : tracks) t->Close();
      }
    } close_tracks{tracks};
    for (const auto& s : c.steps) {
      if (s == "wait") clock.Advance(300ms);
      if (s == "grace") clock.Advance(1s);
      if (s == "video") tracks.push_back(Track("video", "video/H264", 96));
      if (s == "audio") {
        std::lock_guard lock(out.mu);
        // Taken just before the audio track is added, to show that the video was held back for it.
        // The lock ends with this block because AddTrack may publish, and the callback takes the
        // same mutex.
        published_before_audio = out.stream != nullptr;
        tracks.push_back(Track("audio", "audio/opus", 111));
      }
      if (s == "video" || s == "audio") relay->AddTrack(tracks.back());
    }
    std::lock_guard lock(out.mu);
    if (c.media.empty()) {
      EXPECT_EQ(out.stream, nullptr);
      continue;
    }
    ASSERT_NE(out.stream, nullptr);
    // The order of arrival decides the order of the media: audio first gives audio, then video.
    EXPECT_EQ(MediaTypes(*out.stream), c.media);
    ASSERT_NE(out.video, nullptr);
    // The track handed over with the stream is the video one, whichever came first, since
    // keyframes are requested from it.
    EXPECT_EQ(out.video->SSRC(), 10u);
    if (c.name == "audio 300 ms after video") {
      EXPECT_FALSE(published_before_audio);
    }
    relay->Close();
    out.stream->Close();
  }
  EXPECT_TRUE(log.Contains("Viewer view:hub-a/p: no audio track within 1s, relaying video only"));
  EXPECT_TRUE(log.Contains("Viewer view:hub-a/p: audio track arrived after the relay started, ignored"));

  FakeClock clock;
  Published out;
  auto relay = NewRelay(clock, out);
  // A track in an unsupported format is logged and skipped. It does not count as the video that
  // would start the relay.
  relay->AddTrack(Track("video", "video/VP8", 100));
  EXPECT_TRUE(log.Contains("Viewer view:hub-a/p: not relaying video track: unsupported format for WebRTC: video/VP8"));
  EXPECT_EQ(out.stream, nullptr);
}

TEST(RelayStreams, MediaForCodec) {
  struct Case {
    std::string kind, mime;
    int channels;
    std::string codec;  // the format's codec name, empty for an error
    int clock_rate;
  };
  for (const auto& c : std::vector<Case>{{"video", "video/h264", 0, "H264", 90000},
                                         {"video", "video/H265", 0, "H265", 90000},
                                         {"audio", "audio/OPUS", 0, "Opus", 48000},
                                         {"audio", "audio/PCMU", 0, "G711", 8000},
                                         {"audio", "audio/pcma", 0, "G711", 8000},
                                         {"video", "video/VP8", 0, "", 0}}) {
    SCOPED_TRACE(c.mime);
    // The clock rate of 1 is wrong on purpose: the rates expected below come from the format and
    // not from the codec entry. The payload type 101, in contrast, is taken over as given, for
    // G711 too.
    auto m = MediaForCodec(c.kind, {.mime = c.mime, .clock_rate = 1, .channels = c.channels, .payload_type = 101});
    if (c.codec.empty()) {
      ASSERT_FALSE(m);
      EXPECT_TRUE(Is(m.error(), kErrUnsupportedFormat));
      EXPECT_EQ(m.error().Message(), "unsupported format for WebRTC: video/VP8");
      continue;
    }
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)->type, c.kind);
    ASSERT_EQ((*m)->formats.size(), 1u);
    EXPECT_EQ((*m)->formats[0]->Codec(), c.codec);
    EXPECT_EQ((*m)->formats[0]->PayloadType(), 101);
    EXPECT_EQ((*m)->formats[0]->ClockRate(), c.clock_rate);
  }
  auto opus = MediaForCodec("audio", {.mime = "audio/opus", .channels = 0, .payload_type = 111});
  // Opus without a channel count is taken as stereo.
  EXPECT_EQ(std::static_pointer_cast<rtp::OpusFormat>((*opus)->formats[0])->channel_count, 2);
  auto pcma = MediaForCodec("audio", {.mime = "audio/PCMA", .payload_type = 8});
  // PCMU and PCMA share the codec name G711, so this flag is what tells the two laws apart.
  EXPECT_FALSE(std::static_pointer_cast<rtp::G711Format>((*pcma)->formats[0])->mu_law);
}

TEST(RelayStreams, PresentationTimesFollowTheRTPTimestamps) {
  // The difference is taken modulo 2^32: the old timestamp lies 296 ticks before the wrap and the
  // new one 200 after it, which makes 496.
  EXPECT_EQ(NextPTS(0, 0xFFFFFFFFu - 295, 200), 496) << "across the wrap";
  // A difference is read as signed, so 4910 after 5000 is 90 ticks back and not almost a full turn
  // forward: 1000 becomes 910.
  EXPECT_EQ(NextPTS(1000, 5000, 4910), 910) << "a packet from slightly earlier steps back";

  FakeClock clock;
  Published out;
  auto relay = NewRelay(clock, out);
  auto video = Track("video", "video/H264", 96);
  // No audio was announced, so the stream is published during this call and can be fetched right
  // after it.
  relay->AddTrack(video);
  std::shared_ptr<streaming::Stream> stream;
  {
    std::lock_guard lock(out.mu);
    stream = out.stream;
  }
  ASSERT_NE(stream, nullptr);
  std::mutex mu;
  std::vector<int64_t> pts;
  auto& media = *stream->Desc.medias[0];
  // The address of mu serves as the reader's identity, and the same pointer is passed to start and
  // to remove it.
  stream->AddReader(&mu, media, *media.formats[0], [&](const unit::UnitPtr& u) {
    std::lock_guard lock(mu);
    pts.push_back(u->GetPTS());
    return Ok();
  });
  // The reader is started before the first packet is pushed, so that no unit goes past it.
  stream->StartReader(&mu);
  uint16_t seq = 0;
  // The first packet sets time 0 whatever its timestamp. The second crosses the wrap and gives
  // 496, and the third is 3600 ticks later, which is 40 ms at 90 kHz, and gives 4096.
  for (uint32_t ts : {0xFFFFFFFFu - 295, 200u, 3800u}) {
    auto p = std::make_shared<rtp::Packet>();
    p->header.payload_type = 96;
    p->header.sequence_number = seq++;
    p->header.timestamp = ts;
    p->header.marker = true;
    p->payload = {0x65, 0x88, 0x84, 0x00};  // an IDR slice: one access unit per packet
    video->Push(p);
  }
  // The packets pass through the relay's copy task, so the units arrive some time after the
  // pushes.
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return pts.size() == 3;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(pts, (std::vector<int64_t>{0, 496, 4096}));
  }
  relay->Close();
  video->Close();  // the connection ends: the copy task with it
  // The wait comes after the track is closed, since that is what ends the copy task. The reader
  // and the stream go last, when nothing is being written to them any more.
  EXPECT_TRUE(relay->WaitCopies());
  stream->RemoveReader(&mu);
  stream->Close();
}

}  // namespace
}  // namespace brisol::webrtc
