// Two peer connections of our own on loopback: one offers to receive, the
// other answers with a track fed with RTP packets.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "lib/rtc/gst.h"
#include "lib/rtc/peer_connection.h"
#include "lib/rtc/sdp.h"
#include "support/loopback_namespace.h"
#include "support/test_support.h"

BRISOL_LOOPBACK_NAMESPACE();

namespace brisol::rtc {
namespace {

using namespace std::chrono_literals;

Configuration Loopback() { return Configuration{.local_addresses = {"127.0.0.1"}}; }

// Written by connection callbacks and read by the test thread: mu guards candidates and ended,
// while state is atomic so that it can be polled without the lock. Watch's callbacks hold a
// reference to it, so it must live as long as they can run.
struct Watched {
  std::mutex mu;
  std::vector<Candidate> candidates;
  bool ended = false;
  std::atomic<PeerConnectionState> state{PeerConnectionState::kNew};
};

// A candidate with empty text marks the end of gathering; it sets ended and stays out of the list,
// so the trickling code never passes it on. Call this before the local description is set, since
// gathering starts there and early candidates would otherwise be missed.
void Watch(PeerConnection& pc, Watched& w) {
  pc.OnICECandidate([&w](const Candidate& c) {
    std::lock_guard lock(w.mu);
    if (c.candidate.empty()) {
      w.ended = true;
    } else {
      w.candidates.push_back(c);
    }
  });
  pc.OnConnectionStateChange([&w](PeerConnectionState s) { w.state = s; });
}

// Timestamps advance by 3000 per sequence number, which is 1/30 s on the 90 kHz video clock: seq 3
// gives 9000. The payload begins with 0x65, the NAL header of an H.264 IDR slice.
rtp::Packet VideoPacket(uint16_t seq, bool marker) {
  rtp::Packet p;
  p.header.payload_type = 33;  // replaced by the negotiated one
  p.header.ssrc = 0x11111111;  // replaced by the track's
  p.header.sequence_number = seq;
  p.header.timestamp = seq * 3000u;
  p.header.marker = marker;
  p.payload = {0x65, 0x88, 0x84, 0x00, 0x10};
  return p;
}

// Runs one session from start to end: offer and answer, trickled candidates, single packets, a
// batch, a keyframe request, stats, a burst and closing. Later stages rely on the connection and
// the running seq of the earlier ones, so their order matters.
TEST(RTCIntegration, OfferToReceiveAndAnswerWithATrack) {
  REQUIRE_LOOPBACK_NAMESPACE();
  // What GStreamer says while the track sends.
  std::mutex log_mu;
  std::vector<std::string> gst_lines;
  InitGStreamer([&](LogLevel, std::string_view text) {
    std::lock_guard lock(log_mu);
    gst_lines.emplace_back(text);
  });
  ASSERT_TRUE(CheckPlugins());
  auto viewer = PeerConnection::New(Loopback());
  auto sender = PeerConnection::New(Loopback());
  ASSERT_TRUE(viewer && sender);
  Watched wv, ws;
  Watch(**viewer, wv);
  Watch(**sender, ws);
  ASSERT_TRUE((*viewer)->AddTransceiver({.kind = "video", .codecs = DefaultCodecs("video")}));
  auto track = (*sender)->AddTrack({.kind = "video",
                                    .mime = "video/H264",
                                    .clock_rate = 90000,
                                    .fmtp = "packetization-mode=1;profile-level-id=42e01f"});
  ASSERT_TRUE(track) << track.error().Message();

  std::mutex tmu;
  std::shared_ptr<RemoteTrack> received;
  (*viewer)->OnTrack([&](std::shared_ptr<RemoteTrack> t) {
    std::lock_guard lock(tmu);
    received = std::move(t);
  });
  std::atomic<int> keyframe_requests{0};
  (*sender)->OnKeyframeRequest([&] { keyframe_requests++; });
  // Callbacks run off webrtcbin's threads, so they may wait on webrtcbin
  // (stats are a promise) without stalling it.
  std::mutex stats_mu;
  std::string type_in_callback;
  (*sender)->OnConnectionStateChange([&](PeerConnectionState s) {
    // Stores the state just as Watch's handler does, because the connect loop below polls ws.state
    // whichever handler is in force.
    ws.state = s;
    if (s != PeerConnectionState::kConnected) return;
    auto stats = (*sender)->GetStats();
    std::lock_guard lock(stats_mu);
    // On failure the error text is kept instead, so the later comparison with "host" prints the
    // reason.
    type_in_callback = stats ? stats->local_candidate_type : stats.error().Message();
  });

  auto offer = (*viewer)->CreateOffer();
  ASSERT_TRUE(offer) << offer.error().Message();
  // The offer must be set on both sides before the sender can answer, and the answer then goes to
  // both in the same way.
  ASSERT_TRUE((*viewer)->SetLocalDescription(SDPType::kOffer, *offer));
  ASSERT_TRUE((*sender)->SetRemoteDescription(SDPType::kOffer, *offer));
  auto answer = (*sender)->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_TRUE((*sender)->SetLocalDescription(SDPType::kAnswer, *answer));
  ASSERT_TRUE((*viewer)->SetRemoteDescription(SDPType::kAnswer, *answer));

  // The answer sends what we chose from the offer: H.264 42e01f (payload
  // type 96 of our own offer) with PLI and FIR feedback.
  auto parsed = ParseSDP(*answer);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->media.size(), 1u);
  // The viewer offers to receive, so the matching answer is to send only.
  EXPECT_EQ(parsed->media[0].direction, "sendonly");
  ASSERT_FALSE(parsed->media[0].codecs.empty());
  EXPECT_EQ(parsed->media[0].codecs[0].payload_type, 96);
  EXPECT_EQ(parsed->media[0].codecs[0].FMTPValue("profile-level-id").value_or(""), "42e01f");
  // Browsers send picture loss indications only when the answer asks.
  const auto& fb = parsed->media[0].codecs[0].feedback;
  EXPECT_NE(std::find(fb.begin(), fb.end(), "nack pli"), fb.end());
  EXPECT_NE(std::find(fb.begin(), fb.end(), "ccm fir"), fb.end());
  ASSERT_TRUE((*track)->Negotiated());
  EXPECT_EQ((*track)->Negotiated()->payload_type, 96);

  // Once gathering is complete the local description itself lists the candidates, beside those
  // reported through the callback.
  ASSERT_TRUE((*sender)->WaitGatheringComplete(5s));
  EXPECT_NE((*sender)->LocalDescription().find("a=candidate:"), std::string::npos);

  // Trickle both ways.
  auto trickle = [](Watched& from, PeerConnection& to, size_t& sent) {
    // Copies the candidates not yet passed on and releases the lock before handing them over, so a
    // callback that needs from.mu is not held up by AddICECandidate. The sent counter is the index
    // of the next new one: with sent at 2 and five candidates, indices 2 to 4 go out and sent
    // becomes 5.
    std::vector<Candidate> batch;
    {
      std::lock_guard lock(from.mu);
      batch.assign(from.candidates.begin() + static_cast<long>(sent), from.candidates.end());
      sent = from.candidates.size();
    }
    // A failed ASSERT here records the failure but returns from the lambda alone, so the polling
    // goes on.
    for (const auto& c : batch) ASSERT_TRUE(to.AddICECandidate(c));
  };
  size_t sent_v = 0, sent_s = 0;
  // New candidates can turn up at any poll, so both directions are trickled again each time until
  // both ends report connected.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        trickle(wv, **sender, sent_v);
        trickle(ws, **viewer, sent_s);
        return wv.state == PeerConnectionState::kConnected && ws.state == PeerConnectionState::kConnected;
      },
      15s));
  {
    std::lock_guard lock(ws.mu);
    ASSERT_FALSE(ws.candidates.empty());
    // The offer has a single m-line, so its index is 0.
    EXPECT_EQ(ws.candidates[0].sdp_mline_index, 0);
    EXPECT_EQ(ws.candidates[0].sdp_mid, parsed->media[0].mid) << "the mid comes from the description";
  }

  uint16_t seq = 1;
  // The viewer's track is awaited by sending: each poll writes a packet with a new sequence number
  // until OnTrack has stored the track. The write result is ignored, since what counts is the
  // arrival.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        (void)(*track)->WriteRTP(VideoPacket(seq, seq % 2 == 0));
        seq++;
        std::lock_guard lock(tmu);
        return received != nullptr;
      },
      10s));
  EXPECT_EQ(received->Kind(), "video");
  EXPECT_EQ(received->GetCodec().mime, "video/H264");
  EXPECT_EQ(received->SSRC(), (*track)->SSRC());
  auto pkt = received->ReadRTP();
  ASSERT_TRUE(pkt);
  // The packet was written with payload type 33 and a dummy SSRC, so these values show that the
  // track rewrote the header.
  EXPECT_EQ((*pkt)->header.payload_type, 96);
  EXPECT_EQ((*pkt)->header.ssrc, (*track)->SSRC());

  // The packets of one frame written at once arrive in order, stamped with
  // the negotiated payload type and the track's SSRC.
  {
    // Remembers where the batch starts, as packets from the loop above may still be waiting to be
    // read.
    const uint16_t first = seq;
    std::vector<rtp::PacketPtr> frame;
    for (int i = 0; i < 3; i++) {
      frame.push_back(std::make_shared<rtp::Packet>(VideoPacket(seq, i == 2)));
      // Sizes of 1000, 1001 and 1002 bytes tell the three packets apart.
      frame.back()->payload.resize(1000 + static_cast<size_t>(i));
      seq++;
    }
    ASSERT_TRUE((*track)->WriteRTPBatch(frame));
    std::vector<rtp::PacketPtr> got;
    for (int reads = 0; reads < 200 && got.size() < frame.size(); reads++) {
      auto p = received->ReadRTP();
      ASSERT_TRUE(p);
      // Skips older packets until the first of the batch, then keeps whatever follows, so that a
      // gap or a swap shows up in the checks below. With first at 8, packets 6 and 7 are dropped
      // and 8, 9 and 10 kept.
      if ((*p)->header.sequence_number == first || !got.empty()) got.push_back(*p);
    }
    ASSERT_EQ(got.size(), frame.size()) << "the batch never arrived";
    for (size_t i = 0; i < got.size(); i++) {
      // The cast wraps the sum to 16 bits as sequence numbers do, so 65535 is followed by 0.
      EXPECT_EQ(got[i]->header.sequence_number, static_cast<uint16_t>(first + i));
      EXPECT_EQ(got[i]->header.payload_type, 96);
      EXPECT_EQ(got[i]->header.ssrc, (*track)->SSRC());
      EXPECT_EQ(got[i]->header.marker, i == 2);
      EXPECT_EQ(got[i]->payload.size(), 1000 + i);
    }
  }

  // A picture loss indication from the viewer reaches the sender.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        // Asks again on every poll and keeps media flowing meanwhile, so the test does not hang on
        // a single request getting through.
        received->RequestKeyframe();
        (void)(*track)->WriteRTP(VideoPacket(seq++, true));
        return keyframe_requests > 0;
      },
      10s));

  // The sending pipeline knows its latency: its RTP session times every
  // packet instead of warning about each one.
  {
    std::lock_guard lock(log_mu);
    for (const auto& line : gst_lines)
      EXPECT_EQ(line.find("without knowing configured latency"), std::string::npos) << line;
  }

  auto stats = (*sender)->GetStats();
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(stats->local_candidate_type, "host");
  EXPECT_GT(stats->packets_sent, 0u);
  {
    std::lock_guard lock(stats_mu);
    EXPECT_EQ(type_in_callback, "host");
  }

  // The track's queue is bounded and leaky: a burst never blocks the writer.
  std::atomic<bool> burst_done{false};
  // Writing from a second thread lets the test thread time the 20000 writes. Until the join below,
  // seq belongs to this thread alone.
  std::thread burst([&] {
    for (int i = 0; i < 20000; i++) (void)(*track)->WriteRTP(VideoPacket(seq++, true));
    burst_done = true;
  });
  EXPECT_TRUE(testing::WaitUntil([&] { return burst_done.load(); }, 20s));
  burst.join();

  (*viewer)->Close();
  (*sender)->Close();
  // Packets left over from the burst may still be readable after Close, so reads go on until one
  // reports kErrClosed.
  EXPECT_TRUE(testing::WaitUntil([&] {
    auto p = received->ReadRTP();
    return !p.has_value() && Is(p.error(), kErrClosed);
  })) << "reading a closed peer's track ends";
  EXPECT_TRUE(Is((*track)->WriteRTP(VideoPacket(seq, true)).error(), kErrClosed));
  // Replaces the log handler, which refers to log_mu and gst_lines, before those locals go out of
  // scope.
  InitGStreamer([](LogLevel, std::string_view) {});
}

}  // namespace
}  // namespace brisol::rtc

namespace brisol::rtc {
namespace {

// The tracks' inputs start with a placeholder payload type; the answer
// carries the offered one (PCMU is 0) and keeps the media, and answering
// does not wait for packets to carry the new caps.
TEST(RTC, AnswersATrackWithTheOfferedPayloadType) {
  ASSERT_TRUE(CheckPlugins());
  // Only descriptions are exchanged here and no connection is awaited, so the default
  // configuration will do.
  auto viewer = PeerConnection::New({});
  auto sender = PeerConnection::New({});
  ASSERT_TRUE(viewer && sender);
  ASSERT_TRUE((*viewer)->AddTransceiver({.kind = "video", .codecs = DefaultCodecs("video")}));
  ASSERT_TRUE((*viewer)->AddTransceiver({.kind = "audio", .codecs = DefaultCodecs("audio")}));
  ASSERT_TRUE((*sender)->AddTrack({.kind = "video",
                                   .mime = "video/H264",
                                   .clock_rate = 90000,
                                   .fmtp = "packetization-mode=1;profile-level-id=42e01f"}));
  auto audio = (*sender)->AddTrack({.kind = "audio", .mime = "audio/PCMU", .clock_rate = 8000, .channels = 1});
  ASSERT_TRUE(audio);
  auto offer = (*viewer)->CreateOffer();
  ASSERT_TRUE(offer) << offer.error().Message();
  // The clock covers the sender's three calls, from taking the offer to setting its answer, and
  // leaves out the setup and the viewer's offer.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE((*sender)->SetRemoteDescription(SDPType::kOffer, *offer));
  auto answer = (*sender)->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_TRUE((*sender)->SetLocalDescription(SDPType::kAnswer, *answer));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  auto parsed = ParseSDP(*answer);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->media.size(), 2u);
  // Port 0 in an answer's m-line means that the media is refused.
  EXPECT_NE(parsed->media[1].port, 0) << "the audio was rejected";
  EXPECT_EQ(parsed->media[1].direction, "sendonly");
  ASSERT_FALSE(parsed->media[1].codecs.empty());
  EXPECT_EQ(parsed->media[1].codecs[0].encoding, "PCMU");
  EXPECT_EQ(parsed->media[1].codecs[0].payload_type, 0);
  // Here 0 is a real payload type and does not mean that nothing was negotiated.
  EXPECT_EQ((*audio)->Negotiated()->payload_type, 0);
  (*viewer)->Close();
  (*sender)->Close();
}

TEST(RTC, OffersToReceiveInCodecOrderWithADataChannel) {
  ASSERT_TRUE(CheckPlugins());
  auto pc = PeerConnection::New({});
  ASSERT_TRUE(pc);
  ASSERT_TRUE((*pc)->AddTransceiver({.kind = "video", .codecs = DefaultCodecs("video")}));
  ASSERT_TRUE((*pc)->AddTransceiver({.kind = "audio", .codecs = DefaultCodecs("audio")}));
  ASSERT_TRUE((*pc)->CreateDataChannel("messaging"));
  auto offer = (*pc)->CreateOffer();
  ASSERT_TRUE(offer) << offer.error().Message();
  auto parsed = ParseSDP(*offer);
  ASSERT_TRUE(parsed);
  // The m-lines follow the order of the calls above: video at 0, audio at 1, the data channel at
  // 2.
  ASSERT_EQ(parsed->media.size(), 3u);
  EXPECT_EQ(parsed->media[0].direction, "recvonly");
  std::vector<std::string> video;
  for (const auto& c : parsed->media[0].codecs) video.push_back(c.encoding);
  // H264 stands twice because the default list offers it in two variants, ahead of H265.
  EXPECT_EQ(video, (std::vector<std::string>{"H264", "H264", "H265"}));
  // An empty codec list makes at() throw, which fails the test instead of reading past the end.
  EXPECT_EQ(parsed->media[1].codecs.at(0).encoding, "OPUS");
  EXPECT_EQ(parsed->media[2].kind, "application");
  (*pc)->Close();
}

}  // namespace
}  // namespace brisol::rtc
