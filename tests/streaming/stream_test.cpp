// The stream bus: reader queues and tasks, the end of a reader, paused
// readers, processing errors, the relay mirror and concurrent writers with
// readers coming and going.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "lib/rtp/h264.h"
#include "lib/rtsp/server.h"
#include "streaming/rtsp_source.h"
#include "streaming/stream.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace brisol::streaming {
namespace {

using namespace std::chrono_literals;
using rtp::Bytes;

const unit::NTPTime kNTP = unit::NTPTime(std::chrono::seconds(1'700'000'000));

// A stream of H.264 video, G.711 audio and Opus audio.
std::shared_ptr<Stream> NewStream(std::optional<GroupBounds> keep_group = std::nullopt) {
  auto video = std::make_shared<rtsp::Media>();
  video->type = "video";
  video->formats.push_back(std::make_shared<rtp::H264Format>(96, 1, Bytes{0x67, 1, 2}, Bytes{0x68, 3}));
  auto audio = std::make_shared<rtsp::Media>();
  audio->type = "audio";
  audio->formats.push_back(std::make_shared<rtp::G711Format>());
  auto opus = std::make_shared<rtsp::Media>();
  opus->type = "audio";
  opus->formats.push_back(std::make_shared<rtp::OpusFormat>(111));
  auto s = std::make_shared<Stream>();
  s->WriteQueueSize = 512;
  s->UDPMaxPayloadSize = 1472;
  s->Desc.medias = {video, audio, opus};
  s->KeepGroup = keep_group;
  EXPECT_TRUE(s->Initialize());
  return s;
}

const rtsp::Media& Video(const Stream& s) { return *s.Desc.medias[0]; }
const rtp::Format& H264Of(const Stream& s) { return *s.Desc.medias[0]->formats[0]; }
const rtsp::Media& Audio(const Stream& s) { return *s.Desc.medias[1]; }
const rtp::Format& G711Of(const Stream& s) { return *s.Desc.medias[1]->formats[0]; }
const rtsp::Media& Opus(const Stream& s) { return *s.Desc.medias[2]; }
const rtp::Format& OpusOf(const Stream& s) { return *s.Desc.medias[2]->formats[0]; }

rtp::PacketPtr AudioPacket(uint16_t seq, size_t size = 160) {
  auto p = std::make_shared<rtp::Packet>();
  p->header.payload_type = 0;
  p->header.sequence_number = seq;
  p->header.timestamp = seq * 160u;
  p->header.marker = true;
  p->payload.assign(size, 0xd5);
  return p;
}

void WriteAudio(Stream& s, uint16_t seq, size_t size = 160) {
  s.WriteRTPPacket(Audio(s), G711Of(s), AudioPacket(seq, size), kNTP, seq * 160);
}

// Collects the PTS of every unit a reader receives.
class Collector {
 public:
  Status Add(const unit::UnitPtr& u) {
    std::lock_guard lock(mu_);
    pts_.push_back(u->GetPTS());
    units_.push_back(u);
    return Ok();
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return pts_.size();
  }
  std::vector<unit::UnitPtr> Units() const {
    std::lock_guard lock(mu_);
    return units_;
  }
  bool WaitFor(size_t n) const {
    return testing::WaitUntil([&] { return Count() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<int64_t> pts_;
  std::vector<unit::UnitPtr> units_;
};

// Sum of the counts in the lines "connection is too slow, discarding N frames".
uint64_t DiscardedInLog(const std::string& log) {
  static const std::regex re("connection is too slow, discarding ([0-9]+) frames");
  uint64_t sum = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) sum += std::stoull((*it)[1]);
  return sum;
}

// Holds read functions until opened; opens on destruction so that a failed
// assertion never leaves a reader task blocked.
class Gate {
 public:
  ~Gate() { Open(); }
  // Called by a read function: reports that it waits, then waits.
  void Pass() {
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitForWaiter() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool open_ = false;
};

TEST(Stream, ABlockedReaderLosesUnitsTheOthersDoNot) {
  testing::LogCapture log(logger::Level::kInfo);
  auto s = NewStream();
  WriteAudio(*s, 1);  // before any reader: delivered to nobody

  Gate gate;
  std::atomic<int> slow_units{0};
  int slow_id = 0, fast_id = 0;
  s->AddReader(&slow_id, Audio(*s), G711Of(*s), [&](const unit::UnitPtr&) -> Status {
    if (slow_units++ == 0) gate.Pass();
    return Ok();
  });
  Collector fast;
  s->AddReader(&fast_id, Audio(*s), G711Of(*s), [&](const unit::UnitPtr& u) { return fast.Add(u); });
  s->StartReader(&slow_id);
  s->StartReader(&fast_id);

  WriteAudio(*s, 2);
  ASSERT_TRUE(gate.WaitForWaiter());
  // The slow reader holds one unit; its queue takes 512 more, then every
  // further unit is dropped for it alone. The writer is paced so that the
  // other reader's queue never fills.
  constexpr int kMore = 512 + 20;
  for (int i = 0; i < kMore; i++) {
    WriteAudio(*s, static_cast<uint16_t>(3 + i));
    if (i % 256 == 255) {
      ASSERT_TRUE(fast.WaitFor(static_cast<size_t>(i + 2)));
    }
  }
  ASSERT_TRUE(fast.WaitFor(1 + kMore));
  EXPECT_EQ(fast.Count(), 1u + kMore);
  EXPECT_EQ(fast.Units().front()->GetPTS(), 2 * 160);

  ASSERT_TRUE(testing::WaitUntil([&] { return DiscardedInLog(log.Text()) >= 20; }, 5s));
  EXPECT_EQ(DiscardedInLog(log.Text()), 20u);
  EXPECT_TRUE(log.Contains("[WARN][stream_reader]: connection is too slow, discarding "));

  gate.Open();
  ASSERT_TRUE(testing::WaitUntil([&] { return slow_units == 1 + 512; }));
  s->RemoveReader(&slow_id);
  s->RemoveReader(&fast_id);
  EXPECT_EQ(slow_units, 1 + 512);
}

TEST(Stream, AReadFunctionErrorEndsItsReader) {
  auto s = NewStream();
  int id = 0;
  int calls = 0;
  s->AddReader(&id, Audio(*s), G711Of(*s), [&](const unit::UnitPtr&) -> Status {
    if (++calls == 3) return Unexpected(Error("disk full"));
    return Ok();
  });
  s->StartReader(&id);
  auto ended = s->ReaderError(&id);
  for (uint16_t i = 0; i < 5; i++) WriteAudio(*s, i);
  auto err = ended->RecvFor(10s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "disk full");
  // Once, then closed (the close follows the error on the reader's task).
  EXPECT_TRUE(testing::WaitUntil([&] { return ended->Closed(); }));
  EXPECT_FALSE(ended->RecvFor(0s));
  WriteAudio(*s, 9);  // the ended reader keeps its registration until removed
  s->RemoveReader(&id);
  EXPECT_EQ(calls, 3);
}

TEST(Stream, RemovingAStartedReaderTakesItsEndItself) {
  auto s = NewStream();
  int id = 0;
  Collector c;
  s->AddReader(&id, Audio(*s), G711Of(*s), [&](const unit::UnitPtr& u) { return c.Add(u); });
  s->AddReader(&id, Video(*s), H264Of(*s), [&](const unit::UnitPtr& u) { return c.Add(u); });
  s->StartReader(&id);
  auto ended = s->ReaderError(&id);
  WriteAudio(*s, 1);
  ASSERT_TRUE(c.WaitFor(1));
  s->RemoveReader(&id);  // its task ended with "terminated", taken here
  EXPECT_FALSE(ended->RecvFor(0s));
  EXPECT_TRUE(ended->Closed());
  WriteAudio(*s, 2);
  EXPECT_EQ(c.Count(), 1u);
  s->RemoveReader(&id);  // unknown by now: nothing happens
  EXPECT_TRUE(s->ReaderError(&id)->Closed());
}

// The fragments of one IDR access unit.
std::vector<rtp::PacketPtr> IDRFragments() {
  rtp::H264Encoder enc({.payload_type = 96, .ssrc = 1, .initial_sequence_number = 10});
  Bytes idr(4000, 0x33);
  idr[0] = 0x65;
  auto pkts = *enc.Encode({idr});
  for (auto& p : pkts) p->header.timestamp = 3000;
  return pkts;
}

TEST(Stream, AReaderAddedButNotStartedKeepsDecodingWarm) {
  for (bool paused_reader : {true, false}) {
    SCOPED_TRACE(paused_reader ? "with a paused reader" : "without");
    auto s = NewStream();
    auto pkts = IDRFragments();
    ASSERT_EQ(pkts.size(), 3u);
    int paused = 0, late = 0;
    std::atomic<int> paused_calls{0};
    if (paused_reader) {
      s->AddReader(&paused, Video(*s), H264Of(*s), [&](const unit::UnitPtr&) {
        paused_calls++;
        return Ok();
      });
    }
    s->WriteRTPPacket(Video(*s), H264Of(*s), pkts[0], kNTP, 3000);
    s->WriteRTPPacket(Video(*s), H264Of(*s), pkts[1], kNTP, 3000);

    Collector c;
    s->AddReader(&late, Video(*s), H264Of(*s), [&](const unit::UnitPtr& u) { return c.Add(u); });
    s->StartReader(&late);
    s->WriteRTPPacket(Video(*s), H264Of(*s), pkts[2], kNTP, 3000);
    ASSERT_TRUE(c.WaitFor(1));
    const auto& au = static_cast<const unit::H264&>(*c.Units()[0]).AU;
    if (paused_reader) {
      ASSERT_EQ(au.size(), 3u);  // SPS and PPS of the format, then the picture
      EXPECT_EQ(au[2].size(), 4000u);
    } else {
      EXPECT_TRUE(au.empty());  // the decoder started mid-picture
    }
    s->RemoveReader(&paused);  // never started: returns without waiting
    s->RemoveReader(&late);
    EXPECT_EQ(paused_calls, 0);
  }
}

// A picture of `size` bytes in one packet, 25 pictures a second.
void WritePicture(Stream& s, bool key, int frame, size_t size = 1000) {
  auto p = std::make_shared<rtp::Packet>();
  p->header.payload_type = 96;
  p->header.sequence_number = static_cast<uint16_t>(frame);
  p->header.timestamp = static_cast<uint32_t>(frame * 3600);
  p->header.marker = true;
  p->payload.assign(size, 0x22);
  p->payload[0] = key ? 0x65 : 0x41;
  s.WriteRTPPacket(Video(s), H264Of(s), p, kNTP, frame * 3600);
}

// A viewer that joins gets the pictures since the last key picture at once,
// then the live ones, when the stream keeps them and they are within its
// bounds; audio is never held.
TEST(Stream, AReaderFromTheGroupGetsThePicturesSinceTheLastKeyPicture) {
  struct Case {
    std::string name;
    std::optional<GroupBounds> keep;
    std::vector<int> keys;  // frames that are key pictures
    int written;            // frames 0 .. written-1 before the reader starts
    std::vector<int> group;
  };
  const GroupBounds two_seconds{};
  const std::vector<Case> cases = {
      {"kept", two_seconds, {0}, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"from the last key picture", two_seconds, {0, 6}, 10, {6, 7, 8, 9}},
      {"not kept by this stream", std::nullopt, {0}, 10, {}},
      {"longer than its span (2 s: 51 pictures)", two_seconds, {0}, 52, {}},
      {"over its bytes", GroupBounds{.span = std::chrono::seconds(2), .bytes = 5500}, {0}, 10, {}},
      {"no key picture yet", two_seconds, {}, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewStream(c.keep);
    for (int f = 0; f < c.written; f++) {
      WritePicture(*s, std::ranges::find(c.keys, f) != c.keys.end(), f);
      WriteAudio(*s, static_cast<uint16_t>(f));
    }
    int id = 0;
    Collector video, audio;
    s->AddReader(&id, Video(*s), H264Of(*s), [&](const unit::UnitPtr& u) { return video.Add(u); });
    s->AddReader(&id, Audio(*s), G711Of(*s), [&](const unit::UnitPtr& u) { return audio.Add(u); });
    std::vector<int64_t> told;
    s->StartReaderFromGroup(&id, [&](const rtp::Format& f, const std::vector<unit::UnitPtr>& group) {
      EXPECT_EQ(&f, &H264Of(*s));
      for (const auto& u : group) told.push_back(u->GetPTS() / 3600);
    });
    WritePicture(*s, false, c.written);
    WriteAudio(*s, static_cast<uint16_t>(c.written));
    ASSERT_TRUE(video.WaitFor(c.group.size() + 1));
    ASSERT_TRUE(audio.WaitFor(1));
    std::vector<int64_t> want(c.group.begin(), c.group.end());
    EXPECT_EQ(told, want);
    want.push_back(c.written);
    std::vector<int64_t> got;
    for (const auto& u : video.Units()) got.push_back(u->GetPTS() / 3600);
    EXPECT_EQ(got, want) << "the group, then the live pictures, none twice";
    EXPECT_EQ(audio.Units().front()->GetPTS(), c.written * 160) << "audio begins live";
    s->RemoveReader(&id);
  }
}

// A recording reader is woken a few times a second for what piled up;
// FlushReader hands it what is queued at once, on the caller.
TEST(Stream, ARecordingReaderGetsItsUnitsInBatchesAndWhenFlushed) {
  auto s = NewStream();
  int id = 0;
  Collector c;
  s->AddReader(&id, Video(*s), H264Of(*s), [&](const unit::UnitPtr& u) { return c.Add(u); });
  s->AddReader(&id, Audio(*s), G711Of(*s), [&](const unit::UnitPtr& u) { return c.Add(u); });
  s->StartReader(&id, nullptr, ReaderPace::kRecording);
  for (const auto& p : IDRFragments()) s->WriteRTPPacket(Video(*s), H264Of(*s), p, kNTP, 3000);
  WriteAudio(*s, 1);
  ASSERT_TRUE(c.WaitFor(4));
  for (uint16_t i = 2; i < 12; i++) WriteAudio(*s, i);
  s->FlushReader(&id);
  EXPECT_EQ(c.Count(), 14u);
  s->RemoveReader(&id);
}

TEST(Stream, ProcessingErrorsAreCountedAndReportedOnceASecond) {
  testing::LogCapture log(logger::Level::kInfo);
  auto s = NewStream();
  int id = 0;
  Collector c;
  s->AddReader(&id, Audio(*s), G711Of(*s), [&](const unit::UnitPtr& u) { return c.Add(u); });
  s->StartReader(&id);
  for (uint16_t i = 0; i < 3; i++) WriteAudio(*s, i, 1461);  // 1473 bytes: refused
  WriteAudio(*s, 3);
  ASSERT_TRUE(c.WaitFor(1));
  ASSERT_TRUE(testing::WaitUntil([&] { return log.Contains("processing errors"); }, 5s));
  EXPECT_TRUE(log.Contains("[WARN][stream]: 3 processing errors"));
  EXPECT_EQ(c.Count(), 1u);
  EXPECT_EQ(c.Units()[0]->GetPTS(), 3 * 160);
  s->RemoveReader(&id);
}

TEST(Stream, BadSettingsAndTheMirrorsLifetime) {
  Stream bad;
  bad.WriteQueueSize = 500;
  auto st = bad.Initialize();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write queue size 500 is not a power of two");

  rtsp::Server server({.address = "127.0.0.1:0"});
  ASSERT_TRUE(server.Start());
  auto s = NewStream();
  auto first = s->RTSPStream(server);
  auto second = s->RTSPStream(server);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  WriteAudio(*s, 1);
  s->Close();
  s->Close();
  auto after = s->RTSPStream(server);
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), kErrStreamClosed));
  WriteAudio(*s, 2);  // writing into a closed stream is harmless
  server.Close();
}

// A source whose packets may lack a presentation time.
class FakeSource : public RTSPSource {
 public:
  void OnPacketRTP(const rtsp::MediaPtr& media, const rtp::FormatPtr& format, rtsp::PacketCallback cb) override {
    callbacks[{media.get(), format.get()}] = std::move(cb);
  }
  std::optional<int64_t> PacketPTS2(const rtsp::Media&, const rtp::Packet& pkt) override {
    if (pkt.header.sequence_number % 2 == 1) return std::nullopt;
    return pkt.header.sequence_number * 100;
  }
  std::map<std::pair<const rtsp::Media*, const rtp::Format*>, rtsp::PacketCallback> callbacks;
};

TEST(Stream, BoundSourcePacketsWithoutPresentationTimeNeverReachTheStream) {
  auto s = NewStream();
  FakeSource source;
  BindRTSPSource(source, s->Desc.medias, s);
  ASSERT_EQ(source.callbacks.size(), 3u);
  int id = 0;
  Collector c;
  s->AddReader(&id, Audio(*s), G711Of(*s), [&](const unit::UnitPtr& u) { return c.Add(u); });
  s->StartReader(&id);
  auto& cb = source.callbacks[{&Audio(*s), &G711Of(*s)}];
  const auto before = std::chrono::system_clock::now();
  for (uint16_t seq = 1; seq <= 4; seq++) cb(AudioPacket(seq));
  ASSERT_TRUE(c.WaitFor(2));
  auto units = c.Units();
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0]->GetPTS(), 200);
  EXPECT_EQ(units[1]->GetPTS(), 400);
  EXPECT_GE(units[0]->GetNTP(), before);  // stamped on arrival
  s->RemoveReader(&id);
}

// A writer on each of the three formats at once while readers come and go
// and the relay asks for the mirror: every reader sees each format's units
// in order.
TEST(Stream, ConcurrentWritersWithReadersComingAndGoing) {
  auto s = NewStream();
  rtsp::Server server({.address = "127.0.0.1:0"});
  ASSERT_TRUE(server.Start());
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};

  std::thread audio([&] {
    for (int i = 0; i < 1'000'000 && !stop; i++) {
      s->WriteRTPPacket(Audio(*s), G711Of(*s), AudioPacket(static_cast<uint16_t>(i)), kNTP, i * 160);
      written++;
      if (i % 50 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::thread opus([&] {
    for (int i = 0; i < 1'000'000 && !stop; i++) {
      auto p = AudioPacket(static_cast<uint16_t>(i), 80);
      p->payload[0] = 0xf8;
      s->WriteRTPPacket(Opus(*s), OpusOf(*s), p, kNTP, int64_t{i} * 960);
      written++;
      if (i % 50 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::thread video([&] {
    rtp::H264Encoder enc({.payload_type = 96, .ssrc = 1, .initial_sequence_number = 0});
    for (int frame = 0; frame < 100'000 && !stop; frame++) {
      Bytes nalu(3000, static_cast<uint8_t>(frame));
      nalu[0] = frame % 30 == 0 ? 0x65 : 0x41;
      auto pkts = enc.Encode({nalu});
      for (auto& p : *pkts) {
        p->header.timestamp = static_cast<uint32_t>(frame) * 3000;
        s->WriteRTPPacket(Video(*s), H264Of(*s), p, kNTP, int64_t{frame} * 3000);
        written++;
      }
      if (frame % 5 == 0) std::this_thread::sleep_for(1ms);
    }
  });

  std::atomic<int> out_of_order{0};
  std::atomic<int> delivered{0};
  std::thread churn([&] {
    for (int round = 0; round < 40; round++) {
      struct R {
        int id = 0;
        std::map<const rtp::Format*, int64_t> last;
      };
      std::vector<std::unique_ptr<R>> readers;
      for (int k = 0; k < 3; k++) {
        auto r = std::make_unique<R>();
        for (const auto& m : s->Desc.medias) {
          if (k == 1 && m->type == "audio") continue;  // one reader of video only
          for (const auto& f : m->formats) {
            R* rp = r.get();
            const rtp::Format* fp = f.get();
            s->AddReader(&r->id, *m, *f, [&, rp, fp](const unit::UnitPtr& u) {
              auto [it, fresh] = rp->last.try_emplace(fp, u->GetPTS());
              if (!fresh && u->GetPTS() < it->second) out_of_order++;
              it->second = u->GetPTS();
              delivered++;
              return Ok();
            });
          }
        }
        if (k != 2) s->StartReader(&r->id);  // the third stays paused
        readers.push_back(std::move(r));
      }
      (void)s->RTSPStream(server);
      (void)s->ReaderError(&readers[0]->id);
      std::this_thread::sleep_for(2ms);
      for (auto& r : readers) s->RemoveReader(&r->id);
    }
  });
  churn.join();
  stop = true;
  audio.join();
  opus.join();
  video.join();
  EXPECT_EQ(out_of_order, 0);
  EXPECT_GT(written, 0);
  EXPECT_GT(delivered, 0);
  s->Close();
  server.Close();
}

}  // namespace
}  // namespace brisol::streaming
