// Answering peers and track writers over a fake peer connection: which
// tracks a stream gives, candidates before and after the answer, the
// session report, the time-outs and the packets a viewer gets first; and
// over webrtcbin on loopback, what a viewer that joins a stream gets first.
#include <gtest/gtest.h>

#include <condition_variable>
#include <optional>
#include <stop_token>
#include <thread>

#include "lib/rtp/h264.h"
#include "lib/rtp/h265.h"
#include "streaming/stream.h"
#include "support/log_capture.h"
#include "support/loopback_namespace.h"
#include "support/test_support.h"
#include "webrtc/fake_peer_connection.h"
#include "webrtc/track_writer.h"

namespace brisol::webrtc {
namespace {

using namespace std::chrono_literals;
using rtp::Bytes;
using testing::FakeAPI;

// The low five bits of an H.264 unit's first byte are its type: 0x67 gives 7 (a sequence parameter
// set), 0x68 gives 8 (a picture parameter set), 0x65 gives 5 (an IDR slice) and 0x41 gives 1 (a
// slice of another picture). The tests depend on these types, so a change to a first byte changes
// what the unit is.
const Bytes kSPS{0x67, 0x42, 0xe0, 0x1f};
const Bytes kPPS{0x68, 0xce, 0x3c, 0x80};
const Bytes kIDR{0x65, 0x88, 0x84, 0x00};
const Bytes kNonIDR{0x41, 0x9a, 0x02};

rtsp::MediaPtr Media(std::string type, std::vector<rtp::FormatPtr> formats) {
  auto m = std::make_shared<rtsp::Media>();
  m->type = std::move(type);
  m->formats = std::move(formats);
  return m;
}

// The description is filled in before Initialize. A failed Initialize is recorded by EXPECT but
// does not end the calling test, which still gets the stream back.
std::shared_ptr<streaming::Stream> NewStream(std::vector<rtsp::MediaPtr> medias) {
  auto s = std::make_shared<streaming::Stream>();
  s->Desc.medias = std::move(medias);
  EXPECT_TRUE(s->Initialize());
  return s;
}

// Makes a new format object on every call, so two media built from it hold separate formats with
// equal contents.
rtp::FormatPtr H264() { return std::make_shared<rtp::H264Format>(96, 1, kSPS, kPPS); }

std::shared_ptr<streaming::Stream> H264Stream() { return NewStream({Media("video", {H264()})}); }

// Whether the stream still has `reader` registered: an unknown reader's end
// signal is already closed.
bool IsReader(streaming::Stream& s, const void* reader) { return !s.ReaderError(reader)->Closed(); }

// Collects what a peer reports when it closes. The peer's callbacks keep a reference to it, so it
// has to be declared before the peer and outlive it. The mutex and the atomic are needed because a
// peer may close on another thread, as after a failed connection.
struct Ended {
  std::mutex mu;
  std::vector<LiveViewSession> sessions;
  std::atomic<int> closed{0};
  // Takes the lock so that it can be polled while another thread reports. The tests read
  // `sessions` without the lock only after the count has shown that the report is in.
  size_t Count() {
    std::lock_guard lock(mu);
    return sessions.size();
  }
};

// Builds the options of a remote peer whose callbacks write into the caller's objects. `sent` and
// `sent_mu` go together: with a list given, the mutex must be given too, since the callback
// dereferences it.
PeerOptions Options(const std::shared_ptr<streaming::Stream>& stream, Ended& ended,
                    std::vector<ICECandidate>* sent = nullptr, std::mutex* sent_mu = nullptr) {
  return PeerOptions{.Key = {.viewerID = "viewer-1", .channelID = "channel-1"},
                     .Stream = stream,
                     .SendCandidate =
                         [sent, sent_mu](const ICECandidate& c) {
                           // Tests that do not look at candidates pass neither pointer, so this
                           // has to return before the mutex is touched.
                           if (sent == nullptr) return;
                           std::lock_guard lock(*sent_mu);
                           sent->push_back(c);
                         },
                     .OnClosed = [&ended](Peer*) { ended.closed++; },
                     .OnEnd =
                         [&ended](const LiveViewSession& s) {
                           std::lock_guard lock(ended.mu);
                           ended.sessions.push_back(s);
                         }};
}

// Runs NewPeer over a table of stream descriptions and compares the MIME types of the tracks added
// to the fake connection, in order.
TEST(Peer, TracksComeFromTheFirstUsableFormatOfEachKind) {
  struct Case {
    std::string name;
    std::vector<rtsp::MediaPtr> medias;
    std::vector<std::string> mimes;  // empty: the build fails
  };
  auto aac = [] { return std::make_shared<rtp::MPEG4AudioFormat>(97); };
  std::vector<Case> cases = {
      {"AAC is skipped beside H.264", {Media("audio", {aac()}), Media("video", {H264()})}, {"video/H264"}},
      {"two H.264 media give one track", {Media("video", {H264()}), Media("video", {H264()})}, {"video/H264"}},
      {"H.265 and PCMU",
       {Media("video", {std::make_shared<rtp::H265Format>()}), Media("audio", {std::make_shared<rtp::G711Format>()})},
       {"video/H265", "audio/PCMU"}},
      {"PCMA and Opus: the first audio only",
       {Media("audio", {std::make_shared<rtp::G711Format>(8, false)}),
        Media("audio", {std::make_shared<rtp::OpusFormat>(111)})},
       {"audio/PCMA"}},
      {"AAC alone", {Media("audio", {aac()})}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAPI fake;
    Ended ended;
    auto stream = NewStream(c.medias);
    auto peer = NewPeer(fake.api, Options(stream, ended));
    // Fetched before the result is looked at: the connection is made before the tracks are chosen,
    // so there is one to check even when the build fails.
    auto pc = fake.Last();
    ASSERT_NE(pc, nullptr);
    // With no usable track there is no peer to close, so the case checks the error and the
    // connection's single close, then skips the reader checks below.
    if (c.mimes.empty()) {
      ASSERT_FALSE(peer);
      EXPECT_TRUE(Is(peer.error(), kErrUnsupportedFormat));
      EXPECT_EQ(peer.error().Message(), "unsupported format for WebRTC: no H264/H265/Opus/G711 track in stream");
      EXPECT_EQ(pc->closes, 1) << "a failed build closes its connection";
      continue;
    }
    ASSERT_TRUE(peer) << peer.error().Message();
    std::vector<std::string> mimes;
    for (auto& t : pc->tracks) mimes.push_back(t->init.mime);
    EXPECT_EQ(mimes, c.mimes);
    // The stream knows its readers by address, and a peer registers under its own. The same
    // pointer is asked about again after Close, while the peer object still exists.
    EXPECT_TRUE(IsReader(*stream, peer->get()));
    (*peer)->Close();
    EXPECT_FALSE(IsReader(*stream, peer->get())) << "closing removes the reader";
  }
}

TEST(Peer, CandidatesWaitForTheAnswerAndLocalPeersSendNone) {
  FakeAPI fake;
  Ended ended;
  std::mutex mu;
  std::vector<ICECandidate> sent;
  auto peer = NewPeer(fake.api, Options(H264Stream(), ended, &sent, &mu));
  ASSERT_TRUE(peer);
  auto pc = fake.Last();
  auto candidate = [](int n) {
    return rtc::Candidate{.candidate = fmt::format("candidate:{} 1 UDP 1 127.0.0.1 {} typ host", n, 5000 + n),
                          .sdp_mline_index = 0,
                          .sdp_mid = "video0"};
  };
  // The test plays the stack's part by calling the callback itself. These two arrive before there
  // is an answer, so the peer has to hold them.
  pc->on_candidate(candidate(1));
  pc->on_candidate(candidate(2));
  ASSERT_TRUE((*peer)->HandleOffer("v=0\r\n"));
  // HandleOffer only returns the answer; sending it is the caller's work. The peer therefore keeps
  // holding candidates until FlushCandidates says the answer is on its way, or the viewer could
  // get a candidate for a description it has not seen.
  EXPECT_TRUE(sent.empty()) << "nothing before the answer went out";
  (*peer)->FlushCandidates();
  // After the flush a candidate goes straight out. The empty one that follows is not passed on,
  // which is why three are expected and not four.
  pc->on_candidate(candidate(3));
  pc->on_candidate(rtc::Candidate{});  // end of gathering
  ASSERT_EQ(sent.size(), 3u);
  // The held candidates leave in the order they came, ahead of the one gathered after the flush.
  for (int i = 0; i < 3; i++) EXPECT_EQ(sent[i].candidate, candidate(i + 1).candidate);
  EXPECT_EQ(sent[0].sdpMid, "video0");
  EXPECT_EQ(sent[0].sdpMLineIndex, 0);

  FakeAPI local_fake;
  // A local peer is given no function for sending candidates, so its answer has to carry them.
  // Both end callbacks are null here, and Close below still has to work.
  auto local = NewLocalPeer(local_fake.api, {.viewerID = "local:x"}, H264Stream(), nullptr, nullptr, 5s);
  ASSERT_TRUE(local);
  local_fake.Last()->on_candidate(candidate(1));
  auto answer = (*local)->HandleOffer("v=0\r\n");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("a=candidate"), std::string::npos) << "the answer holds the candidates";
  (*local)->Close();
  (*peer)->Close();
}

TEST(Peer, CloseReportsOneSession) {
  FakeClock clock;
  FakeAPI fake(&clock);
  {
    // Each block has its own Ended, so the counts of one peer do not run into those of the next.
    // The fake clock and the fake API are shared.
    Ended ended;
    auto peer = NewPeer(fake.api, Options(H264Stream(), ended));
    ASSERT_TRUE(peer);
    // Two threads close the same peer at once. Whichever is first does the work, and the other
    // must add neither a second report nor a second OnClosed.
    std::thread a([&] { (*peer)->Close(); });
    std::thread b([&] { (*peer)->Close(); });
    a.join();
    b.join();
    ASSERT_EQ(ended.Count(), 1u);
    EXPECT_EQ(ended.closed, 1);
    // A peer that never connected still reports its session, with no duration and an empty
    // candidate type.
    EXPECT_FALSE(ended.sessions[0].Connected);
    EXPECT_EQ(ended.sessions[0].Duration, 0ns);
    EXPECT_EQ(ended.sessions[0].CandidateType, "");
    EXPECT_EQ(ended.sessions[0].ChannelID, "channel-1");
  }
  {
    Ended ended;
    auto peer = NewPeer(fake.api, Options(H264Stream(), ended));
    ASSERT_TRUE(peer);
    std::vector<bool> requests;
    (*peer)->SetKeyframeRequester([&](bool forced) { requests.push_back(forced); });
    ASSERT_TRUE((*peer)->HandleOffer("v=0\r\n"));
    // Set before the connected state is played, so the type is in place whenever the peer asks for
    // it.
    fake.Last()->candidate_type = "relay";
    fake.Last()->on_state(rtc::PeerConnectionState::kConnected);
    fake.Last()->on_keyframe();
    // The duration is measured on the fake clock, from the connection to the close, so it can be
    // compared exactly.
    clock.Advance(90s);
    (*peer)->Close();
    ASSERT_EQ(ended.Count(), 1u);
    EXPECT_TRUE(ended.sessions[0].Connected);
    EXPECT_EQ(ended.sessions[0].Duration, 90s);
    EXPECT_EQ(ended.sessions[0].CandidateType, "relay");
    EXPECT_EQ(requests, (std::vector<bool>{true, false})) << "forced on connecting, unforced on a viewer's PLI";
  }
}

// Plays connection and ICE states into a peer, then moves the fake clock to the edge of the
// time-out. Remote peers have 30 s to connect and 30 s to recover from a disconnected ICE state;
// the local peer recovers within the 5 s it was built with.
TEST(Peer, TimeOutsCloseThePeer) {
  struct Case {
    std::string name;
    bool local;
    std::vector<rtc::ICEConnectionState> ice;  // played after the answer and the connection
    bool connect;
    std::chrono::seconds advance;
    bool closed;
  };
  using S = rtc::ICEConnectionState;
  std::vector<Case> cases = {
      {"never connects", false, {}, false, 30s, true},
      {"connected in time", false, {}, true, 30s, false},
      {"remote ICE disconnected 30 s", false, {S::kDisconnected}, true, 30s, true},
      {"remote ICE back within 30 s", false, {S::kDisconnected, S::kConnected}, true, 30s, false},
      {"local ICE disconnected 5 s", true, {S::kDisconnected}, true, 5s, true},
      {"local ICE back within 5 s", true, {S::kDisconnected, S::kCompleted}, true, 5s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FakeAPI fake(&clock);
    Ended ended;
    auto opts = Options(H264Stream(), ended);
    // The local peer takes the same stream and callbacks as the remote one, so the checks below
    // serve both kinds. The last argument is how long its ICE may stay disconnected.
    auto peer = c.local ? NewLocalPeer(fake.api, {.viewerID = "local:x"}, opts.Stream, opts.OnClosed, opts.OnEnd, 5s)
                        : NewPeer(fake.api, opts);
    ASSERT_TRUE(peer);
    ASSERT_TRUE((*peer)->HandleOffer("v=0\r\n"));
    // The connection comes before the ICE states. Without it the connect time-out, also 30 s,
    // would close the remote peer and the ICE case would pass for the wrong reason.
    if (c.connect) fake.Last()->on_state(rtc::PeerConnectionState::kConnected);
    for (auto s : c.ice) fake.Last()->on_ice(s);
    // Stops 1 ms short and then takes the last step: for 30 s the peer must be open at 29.999 s
    // and closed at 30 s. This catches a limit that is too short as well as one that is too long.
    clock.Advance(c.advance - 1ms);
    EXPECT_FALSE((*peer)->Closed());
    clock.Advance(1ms);
    EXPECT_EQ((*peer)->Closed(), c.closed);
    (*peer)->Close();
    // One session whether the time-out or the Close above ended the peer; closing a peer that has
    // timed out adds no second report.
    EXPECT_EQ(ended.Count(), 1u);
  }
}

TEST(Peer, FailuresOfTheStackAndTheAnswer) {
  FakeAPI fake;
  {
    Ended ended;
    auto peer = NewPeer(fake.api, Options(H264Stream(), ended));
    ASSERT_TRUE(peer);
    // The state callback may return before the peer has closed, so the test has to wait for the
    // report and cannot check it at once.
    fake.Last()->on_state(rtc::PeerConnectionState::kFailed);
    EXPECT_TRUE(::brisol::testing::WaitUntil([&] { return ended.Count() == 1; }, 5s))
        << "a failed connection closes the peer on a task of its own";
    auto answer = (*peer)->HandleOffer("v=0\r\n");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().Message(), "peer closed");
  }
  {
    Ended ended;
    auto peer = NewPeer(fake.api, Options(H264Stream(), ended));
    ASSERT_TRUE(peer);
    fake.Last()->fail_answer = true;
    auto answer = (*peer)->HandleOffer("v=0\r\n");
    ASSERT_FALSE(answer);
    // The peer puts its own step in front of the stack's error: "create answer: " and then the
    // fake's "scripted failure".
    EXPECT_EQ(answer.error().Message(), "create answer: scripted failure");
    (*peer)->Close();
  }
}

TEST(Peer, AViewerStartsAtAKeyFrameWithItsParameterSets) {
  FakeAPI fake;
  Ended ended;
  auto stream = H264Stream();
  auto peer = NewPeer(fake.api, Options(stream, ended));
  ASSERT_TRUE(peer);
  ASSERT_TRUE((*peer)->HandleOffer("v=0\r\n"));
  fake.Last()->on_state(rtc::PeerConnectionState::kConnected);
  auto& media = *stream->Desc.medias[0];
  auto& format = *media.formats[0];
  // Writes one unit as a whole picture. The marker bit ends the access unit, the payload type
  // matches the 96 of the format, and the timestamp equals the PTS because both count 90 kHz ticks
  // here.
  auto write = [&](const Bytes& nalu, uint16_t seq, int64_t pts) {
    auto p = std::make_shared<rtp::Packet>();
    p->header.payload_type = 96;
    p->header.sequence_number = seq;
    p->header.timestamp = static_cast<uint32_t>(pts);
    p->header.marker = true;
    p->payload = nalu;
    stream->WriteRTPPacket(media, format, p, unit::NTPTime{}, pts);
  };
  // The first picture comes before any key frame and has to be dropped, so the three writes give
  // two pictures. They are 3000 ticks apart, which is 1/30 s.
  write(kNonIDR, 1, 0);
  write(kIDR, 2, 3000);
  write(kNonIDR, 3, 6000);
  auto track = fake.Last()->tracks[0];
  // The packets reach the track on another thread, hence the wait. Two are enough: the key frame
  // with its sets, and the picture after it.
  ASSERT_TRUE(::brisol::testing::WaitUntil([&] { return track->Written().size() >= 2; }, 5s));
  auto written = track->Written();
  rtp::H264Decoder decoder;
  // One Decode call must give the full access unit, so the parameter sets and the key frame have
  // to share the first packet.
  auto au = decoder.Decode(written[0]);
  ASSERT_TRUE(au) << au.error().Message();
  EXPECT_EQ(*au, (std::vector<Bytes>{kSPS, kPPS, kIDR})) << "nothing before the key frame; the sets come with it";
  // Compares a difference, as the track need not start at the stream's own timestamps: 6000 - 3000
  // leaves 3000.
  EXPECT_EQ(written[1].header.timestamp - written[0].header.timestamp, 3000u);
  (*peer)->Close();
}

// Closes a peer connection when the test is over or `within` has passed,
// which ends a read of its tracks that would otherwise wait for ever.
class CloseWithin {
 public:
  // Starts a thread that holds its own reference to the connection and closes it on a stop request
  // or after `within`, whichever comes first.
  CloseWithin(std::shared_ptr<rtc::PeerConnection> pc, std::chrono::seconds within)
      : thread_([pc, within](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          // Nothing notifies this condition variable. The predicate stays false so that a spurious
          // wake-up does not end the wait early; the stop token or the time-out does.
          cv.wait_for(lock, stop, within, [] { return false; });
          pc->Close();
        }) {}

 private:
  // Its destructor requests a stop and joins, so leaving the scope ends the wait at once and
  // returns only after Close has run.
  std::jthread thread_;
};

// A viewer that joins a stream whose camera sends its next key picture only
// much later (here: never) begins at once with the pictures since the last
// one, the parameter sets in front, a millisecond apart up to the newest
// one's time; the live pictures follow in sequence at their own times.
TEST(PeerIntegration, AViewerThatJoinsBeginsWithThePicturesSinceTheLastKeyPicture) {
  REQUIRE_LOOPBACK_NAMESPACE();
  auto api = NewAPI();
  ASSERT_TRUE(api) << api.error().Message();
  // Set before the peer is built, so that it uses the loopback address; the viewer below is given
  // the same one.
  api->LocalAddresses = {"127.0.0.1"};
  auto stream = std::make_shared<streaming::Stream>();
  stream->Desc.medias = {Media("video", {H264()})};
  // The tests above leave KeepGroup unset. Here it is set, before Initialize, because the viewer
  // is to get pictures that were written before it joined.
  stream->KeepGroup = streaming::GroupBounds{};
  ASSERT_TRUE(stream->Initialize());
  auto& media = *stream->Desc.medias[0];
  auto& format = *media.formats[0];
  // Frame 0 is a key picture (0x65) and later ones are not (0x41). The last byte is the frame
  // number, so a lost or swapped picture shows: frame 3 is 41 9a 03.
  auto picture = [](int frame) { return Bytes{frame == 0 ? uint8_t{0x65} : uint8_t{0x41}, 0x9a, uint8_t(frame)}; };
  auto write = [&](int frame) {
    auto p = std::make_shared<rtp::Packet>();
    p->header.payload_type = 96;
    p->header.sequence_number = static_cast<uint16_t>(frame);
    // 3600 ticks of the 90 kHz clock are 40 ms, or 25 pictures a second.
    p->header.timestamp = static_cast<uint32_t>(frame * 3600);
    p->header.marker = true;
    p->payload = picture(frame);
    stream->WriteRTPPacket(media, format, p, unit::NTPTime{}, frame * 3600);
  };
  // Written while the stream has no reader. Frames 0 to 4, with timestamps 0 to 14400, can reach
  // the viewer only if the stream kept them.
  for (int frame = 0; frame < 5; frame++) write(frame);

  Ended ended;
  auto peer = NewLocalPeer(
      *api, {.viewerID = "local:1", .channelID = ""}, stream, [&ended](Peer*) { ended.closed++; },
      [](const LiveViewSession&) {}, 5s);
  ASSERT_TRUE(peer) << peer.error().Message();
  auto viewer = rtc::PeerConnection::New({.local_addresses = {"127.0.0.1"}});
  ASSERT_TRUE(viewer) << viewer.error().Message();
  // ReadRTP below blocks with no time-out of its own. Closing the viewer after 60 s makes it fail,
  // so a missing picture fails the test and does not hang it.
  CloseWithin guard(*viewer, 60s);
  std::mutex mu;
  // Set from the viewer's OnTrack callback, which may run on a thread of the stack, so it is set
  // and polled under `mu`.
  std::shared_ptr<rtc::RemoteTrack> received;
  (*viewer)->OnTrack([&](std::shared_ptr<rtc::RemoteTrack> t) {
    std::lock_guard lock(mu);
    received = std::move(t);
  });
  ASSERT_TRUE((*viewer)->AddTransceiver({.kind = "video", .codecs = rtc::DefaultCodecs("video")}));
  auto offer = (*viewer)->CreateOffer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE((*viewer)->SetLocalDescription(rtc::SDPType::kOffer, *offer));
  // The offer is handed over once, with no candidates sent after it. Gathering has to finish
  // first, and the text is taken from LocalDescription and not from `offer`, which was made before
  // gathering.
  ASSERT_TRUE((*viewer)->WaitGatheringComplete(10s));
  auto answer = (*peer)->HandleOffer((*viewer)->LocalDescription());
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_TRUE((*viewer)->SetRemoteDescription(rtc::SDPType::kAnswer, *answer));
  // Generous: a loaded machine may take seconds to connect; today's viewer
  // would wait for a key picture that never comes.
  ASSERT_TRUE(::brisol::testing::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return received != nullptr;
      },
      60s))
      << "no video before the camera's next key picture";

  rtp::H264Decoder decoder;
  std::vector<std::vector<Bytes>> aus;
  std::vector<uint32_t> times;
  std::optional<uint16_t> last_seq;
  // Reads packets until the decoder has a whole picture and stores its units and timestamp. It
  // returns false when the track ends, as it does once the guard closes the viewer.
  auto read_picture = [&] {
    for (;;) {
      auto p = received->ReadRTP();
      if (!p) return false;
      if (last_seq) {
        // The cast keeps the sum in 16 bits, so 65535 is followed by 0. The first packet has
        // nothing to be compared with, as a track may start at any number.
        EXPECT_EQ((*p)->header.sequence_number, static_cast<uint16_t>(*last_seq + 1));
      }
      last_seq = (*p)->header.sequence_number;
      auto au = decoder.Decode(**p);
      if (!au) continue;  // more packets of the picture to come
      aus.push_back(*au);
      times.push_back((*p)->header.timestamp);
      return true;
    }
  };
  // The five kept pictures are read before the live one is written, so none of them can have been
  // set off by new input.
  for (int frame = 0; frame < 5; frame++) ASSERT_TRUE(read_picture()) << "picture " << frame;
  write(5);
  ASSERT_TRUE(read_picture()) << "the live picture";
  EXPECT_EQ(aus[0], (std::vector<Bytes>{kSPS, kPPS, picture(0)}));
  for (int frame = 1; frame <= 5; frame++) EXPECT_EQ(aus[frame], std::vector<Bytes>{picture(frame)}) << frame;
  // One millisecond is 90 ticks. Kept picture 0 lies 4 * 90 = 360 ticks before picture 4, though
  // the camera's own times were 14400 apart.
  for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(times[4] - times[i], (4 - i) * 90u) << "kept picture " << i;
  // Picture 4 kept its own time, so the step to the live picture is the camera's: 18000 - 14400 =
  // 3600.
  EXPECT_EQ(times[5] - times[4], 3600u) << "the live picture at its own time";
  (*peer)->Close();
  EXPECT_EQ(ended.closed, 1);
}

TEST(TrackWriter, RepacketisedTracksStartAtAKeyFrameFromTheirOwnRandomOffset) {
  // In H.265 the type is in bits 1 to 6 of the first byte: 0x40, 0x42 and 0x44 give 32, 33 and 34
  // (the parameter sets), 0x02 gives 1 (a trailing picture) and 0x2a gives 21 (a CRA picture).
  const Bytes vps{0x40, 0x01, 0x0c}, sps{0x42, 0x01, 0x01}, pps{0x44, 0x01, 0xc1};
  const Bytes trail{0x02, 0x01, 0xd0}, cra{0x2a, 0x01, 0xaf};
  auto h265 = std::make_shared<rtp::H265Format>(96, rtp::H265Params{.vps = vps, .sps = sps, .pps = pps});
  auto a = TrackWriter::New(h265, "video");
  auto b = TrackWriter::New(h265, "video");
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->RandomStart(), (*b)->RandomStart());
  EXPECT_EQ((*a)->Init().mime, "video/H265");

  unit::H265 u;
  u.AU = {trail};
  u.PTS = 90000;
  // Having nothing to send yet is a success with an empty list, not an error, so a caller must not
  // take the first element unchecked.
  auto none = (*a)->PacketsFor(u);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "no packets before the first random access picture";
  // A CRA picture is a random access point without being an IDR, so the writer has to start here
  // too.
  u.AU = {cra};
  u.PTS = 93000;
  auto pkts = (*a)->PacketsFor(u);
  ASSERT_TRUE(pkts);
  ASSERT_FALSE(pkts->empty());
  // The sum is cut to 32 bits as RTP timestamps are, so a start near the top of the range wraps
  // round and still matches.
  EXPECT_EQ((*pkts)[0]->header.timestamp, static_cast<uint32_t>(93000 + (*a)->RandomStart()));
  rtp::H265Decoder decoder;
  // Begins as an error so that an empty list fails the check below. Decode may ask for more
  // packets before the last one, so only the last result is kept.
  Result<std::vector<Bytes>> au = Unexpected(Errorf("no packet"));
  for (auto& p : *pkts) au = decoder.Decode(*p);
  ASSERT_TRUE(au);
  EXPECT_EQ(*au, (std::vector<Bytes>{vps, sps, pps, cra}));
  // No payload may exceed 1200 bytes, however the access unit was split or joined.
  for (auto& p : *pkts) EXPECT_LE(p->payload.size(), 1200u);
}

TEST(TrackWriter, PassThroughAndUnsupportedFormats) {
  auto opus = TrackWriter::New(std::make_shared<rtp::OpusFormat>(111), "audio");
  ASSERT_TRUE(opus);
  EXPECT_EQ((*opus)->Init().mime, "audio/opus");
  EXPECT_EQ((*opus)->Init().fmtp, "minptime=10;useinbandfec=1");
  unit::Opus u;
  u.RTPPackets = {std::make_shared<rtp::Packet>()};
  auto pkts = (*opus)->PacketsFor(u);
  ASSERT_TRUE(pkts);
  ASSERT_EQ(pkts->size(), 1u);
  // Compares the pointers, not the contents: the Opus packet is handed on as it is, neither copied
  // nor rewritten.
  EXPECT_EQ((*pkts)[0], u.RTPPackets[0]) << "the stream's own packet";

  // An unsupported format is refused when the writer is made, so no writer for it ever exists.
  auto aac = TrackWriter::New(std::make_shared<rtp::MPEG4AudioFormat>(97), "audio");
  ASSERT_FALSE(aac);
  EXPECT_TRUE(Is(aac.error(), kErrUnsupportedFormat));
  EXPECT_EQ(aac.error().Message(), "unsupported format for WebRTC: MPEG-4 Audio");
}

}  // namespace
}  // namespace brisol::webrtc
