// A real camera bound to a stream: readers receive access units with the
// parameter sets in front of key frames, the relay mirror re-serves the
// packets, and closing the stream ends the relay's sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "lib/rtp/h264.h"
#include "lib/rtsp/client.h"
#include "lib/rtsp/server.h"
#include "streaming/rtsp_source.h"
#include "streaming/stream.h"
#include "support/test_support.h"
#include "support/testcam.h"

namespace brisol::streaming {
namespace {

using namespace std::chrono_literals;

// Takes packets from a test camera through BindRTSPSource into a stream, whose readers and relay
// server both get them, and then has a second client play from the relay. RelayHandler answers
// DESCRIBE and SETUP with the stream's mirror; it uses its server and stream unchecked, so both
// are set before the relay starts. Readers, bindings and relay are in place before the camera
// plays, so early packets find them. At the end the camera stops before the stream closes.
class RelayHandler : public rtsp::ServerHandler {
 public:
  rtsp::HandlerResult OnDescribe(const rtsp::ServerRequestContext&) override { return Mirror(); }
  rtsp::HandlerResult OnSetup(const rtsp::ServerRequestContext&) override { return Mirror(); }
  rtsp::Server* server = nullptr;
  std::shared_ptr<Stream> stream;

 private:
  rtsp::HandlerResult Mirror() {
    auto mirror = stream->RTSPStream(*server);
    // Asking for the mirror fails once the stream is closed, and a client then gets 404.
    if (!mirror) return {rtsp::Response{.status_code = 404}, nullptr};
    return {rtsp::Response{.status_code = 200}, *mirror};
  }
};

TEST(BindRTSPSourceIntegration, CameraToReadersAndTheRelay) {
  auto cam = testing::TestCam::Start({.audio = "pcmu"});
  ASSERT_TRUE(cam) << cam.error().Message();
  auto url = Url::Parse((*cam)->URL());
  ASSERT_TRUE(url);

  rtsp::Client camera;
  ASSERT_TRUE(camera.Start(url->Scheme(), url->Host()));
  auto desc = camera.Describe(*url);
  ASSERT_TRUE(desc) << desc.error().Message();
  auto stream = std::make_shared<Stream>();
  // The copied description shares its media and format objects with desc, so pointers from desc
  // also identify them in the stream.
  stream->Desc = *desc;
  ASSERT_TRUE(stream->Initialize());
  for (const auto& m : desc->medias) ASSERT_TRUE(camera.Setup(*desc->base_url, m));
  BindRTSPSource(camera, desc->medias, stream);

  const rtsp::MediaPtr* video = nullptr;
  for (const auto& m : desc->medias) {
    if (m->formats[0]->Kind() == rtp::FormatKind::kH264) video = &m;
  }
  ASSERT_NE(video, nullptr);
  std::mutex mu;
  std::vector<rtp::Bytes> key_au;
  std::atomic<int> audio_units{0};
  // Only the address matters: it is the reader's identity. One identity serves both media, so one
  // start and one removal cover them.
  int reader = 0;
  stream->AddReader(&reader, **video, *(*video)->formats[0], [&](const unit::UnitPtr& u) {
    const auto& au = static_cast<const unit::H264&>(*u).AU;
    // The callback runs on the reader's task while the test thread waits on the same data.
    std::lock_guard lock(mu);
    if (key_au.empty() && rtp::h264::IsRandomAccess(au)) key_au = au;
    return Ok();
  });
  for (const auto& m : desc->medias) {
    if (m.get() == video->get()) continue;
    stream->AddReader(&reader, *m, *m->formats[0], [&](const unit::UnitPtr&) {
      audio_units++;
      return Ok();
    });
  }
  stream->StartReader(&reader);

  auto handler = std::make_shared<RelayHandler>();
  rtsp::Server relay({.address = "127.0.0.1:0", .handler = handler});
  // Server and handler need each other, so the pointer is filled in after construction.
  handler->server = &relay;
  handler->stream = stream;
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(camera.Play());

  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return !key_au.empty() && audio_units > 5;
      },
      15s));
  {
    std::lock_guard lock(mu);
    // SPS, PPS and at least one slice.
    ASSERT_GE(key_au.size(), 3u);
    EXPECT_EQ(rtp::h264::TypeOf(key_au[0]), rtp::h264::kSPS);
    EXPECT_EQ(rtp::h264::TypeOf(key_au[1]), rtp::h264::kPPS);
    auto [sps, pps] = static_cast<const rtp::H264Format&>(*(*video)->formats[0]).SafeParams();
    EXPECT_EQ(key_au[0], sps);
    EXPECT_EQ(key_au[1], pps);
  }

  // The relay serves the mirror: a client of it receives the packets.
  rtsp::Client viewer;
  auto relay_url = Url::Parse("rtsp://" + relay.Address() + "/relay");
  ASSERT_TRUE(relay_url);
  ASSERT_TRUE(viewer.Start(relay_url->Scheme(), relay_url->Host()));
  auto relay_desc = viewer.Describe(*relay_url);
  ASSERT_TRUE(relay_desc) << relay_desc.error().Message();
  EXPECT_EQ(relay_desc->medias.size(), desc->medias.size());
  std::atomic<int> relayed{0};
  for (const auto& m : relay_desc->medias) {
    ASSERT_TRUE(viewer.Setup(*relay_desc->base_url, m));
    for (const auto& f : m->formats) viewer.OnPacketRTP(m, f, [&](const rtp::PacketPtr&) { relayed++; });
  }
  ASSERT_TRUE(viewer.Play());
  EXPECT_TRUE(testing::WaitUntil([&] { return relayed > 20; }, 15s));

  // The owner stops its source, then closes the stream: the relay's
  // sessions of it end.
  camera.Close();
  stream->Close();
  // Wait runs before the viewer closes itself, so the end it reports comes from the relay.
  Error end = viewer.Wait();
  EXPECT_FALSE(Is(end, rtsp::kErrTerminated)) << end.Message();
  viewer.Close();
  // The callbacks refer to mu and key_au, which are destroyed before the stream, so the reader
  // must be gone by then.
  stream->RemoveReader(&reader);
  relay.Close();
}

}  // namespace
}  // namespace brisol::streaming
