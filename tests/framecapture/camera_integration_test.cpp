// Frame capture against the RTSP test camera (tools/testcam).
#include <gtest/gtest.h>

#include "base/url.h"

#include "framecapture/frame_capture_service.h"
#include "framecapture/frame_capturer.h"
#include "streaming/url_pull.h"
#include "support/child_processes.h"
#include "support/log_capture.h"
#include "support/testcam.h"
#include "support/tls_test_peer.h"

namespace brisol::framecapture {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

constexpr char kPassword[] = "s3cret-pw";

// In each codec a camera may send that ffmpeg decodes: Motion JPEG comes
// on the pipe as bare pictures without times, so the rate is the feed's to
// keep.
TEST(CaptureCameraIntegration, GreyFramesAtTheAskedRateAndNothingLeftBehind) {
  for (const char* codec : {"h264", "mjpeg"}) {
    SCOPED_TRACE(codec);
    auto cam = testing::TestCam::Start(
        {.codec = codec, .width = 640, .height = 360, .fps = 10, .user = "admin", .password = kPassword});
    ASSERT_TRUE(cam) << cam.error().Message();
    LogCapture log;
    FrameCaptureService service{FrameCaptureServiceConfig{}};                                // 2 fps, 320 px
    ASSERT_TRUE(service.AddStream("cam/main", PulledSource((*cam)->URLWithCredentials())));  // size read
    auto frames = service.Subscribe("cam/main");
    ASSERT_TRUE(frames);
    ASSERT_TRUE(service.Start(Ctx::Background()));

    auto first = (*frames)->RecvFor(15s);
    ASSERT_TRUE(first) << log.Text();
    EXPECT_EQ((*first)->Pixels.size(), 320u * 180u);
    EXPECT_EQ(service.GetStreamDimensions("cam/main").value(), (std::pair{320, 180}));
    int count = 0;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto f = (*frames)->RecvFor(100ms)) {
        ++count;
        EXPECT_EQ((*f)->Width, 320);
        EXPECT_EQ((*f)->Height, 180);
      }
    }
    EXPECT_GE(count, 7) << "about 2 frames a second";
    EXPECT_LE(count, 13);
    EXPECT_EQ(testing::CountChildren("ffmpeg"), 1);
    // The child reads its stream on its standard input: its command line
    // names no camera.
    for (int pid : testing::ChildPids("ffmpeg")) {
      const std::string seen = testing::CommandLineAndEnvironment(pid);
      EXPECT_EQ(seen.find(kPassword), std::string::npos) << seen;
      EXPECT_EQ(seen.find("rtsp://"), std::string::npos) << seen;
    }

    ASSERT_TRUE(service.Stop());
    EXPECT_EQ(testing::CountChildren("ffmpeg"), 0);
    EXPECT_FALSE(log.Contains(kPassword)) << log.Text();
  }
}

TEST(CaptureCameraIntegration, RefusedLoginNeverLogsThePassword) {
  auto cam = testing::TestCam::Start({.user = "admin", .password = kPassword});
  ASSERT_TRUE(cam) << cam.error().Message();
  const std::string wrong = "wr0ng-pw";
  std::string url = (*cam)->URLWithCredentials();
  url.replace(url.find(kPassword), std::string(kPassword).size(), wrong);

  LogCapture log;
  std::atomic<int> ended{0};
  FrameCaptureService service{FrameCaptureServiceConfig{}};
  service.OnCaptureEnded([&](const std::string&) { ++ended; });
  ASSERT_TRUE(service.Start(Ctx::Background()));
  ASSERT_TRUE(service.AddStream("cam/main", PulledSource(url, 320, 240)));
  EXPECT_TRUE(testing::WaitUntil([&] { return ended.load() == 1; }, 20s)) << log.Text();
  ASSERT_TRUE(service.Stop());
  EXPECT_TRUE(log.Contains("Frame capture for cam/main could not read its stream: ")) << log.Text();
  EXPECT_TRUE(log.Contains("401")) << log.Text();
  EXPECT_FALSE(log.Contains(wrong)) << log.Text();
  EXPECT_EQ(testing::CountChildren("ffmpeg"), 0);
}

// An "rtsps://" camera (the test camera behind a TLS proxy) is read by the
// hub's own client, which checks its certificate. Trusted, it gives frames;
// with a certificate of an authority not trusted, or for another name, not
// a byte reaches the camera (so no credentials either), the capture ends
// and the reason is logged.
TEST(CaptureCameraIntegration, RTSPSCamerasAreReadOnlyOverACheckedConnection) {
  auto cam = testing::TestCam::Start({.user = "admin", .password = kPassword});
  ASSERT_TRUE(cam) << cam.error().Message();
  auto plain = Url::Parse((*cam)->URL());
  ASSERT_TRUE(plain);
  testing::TestCA ca;
  testing::TestCA stranger;

  struct Case {
    const char* name;
    testing::IssuedCert cert;
    bool trusted;
  } cases[] = {
      {"trusted", ca.Issue({"127.0.0.1"}), true},
      {"another authority", stranger.Issue({"127.0.0.1"}), false},
      {"another name", ca.Issue({"camera.example"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TLSProxy proxy(plain->Host(), c.cert);
    const std::string url = "rtsps://admin:" + std::string(kPassword) + "@" + proxy.Address() + "/main";
    LogCapture log;
    Source source{.URL = url, .Width = 320, .Height = 240, .Open = [&](const Ctx&) {
                    return streaming::PullURL(url, {.CAFile = ca.CertFile()});
                  }};
    auto cap = NewFrameCapturerFromSource(Ctx::Background(), "tls", source, 5, 160, 5);
    ASSERT_TRUE(cap) << cap.error().Message();
    ASSERT_TRUE((*cap)->Start());
    auto frame = (*cap)->GetFrameChan()->RecvFor(15s);
    (*cap)->Stop();
    EXPECT_EQ(frame.has_value(), c.trusted) << log.Text();
    if (c.trusted) {
      EXPECT_NE(proxy.ClientBytes().find("DESCRIBE "), std::string::npos) << proxy.ClientBytes();
    } else {
      EXPECT_EQ(proxy.ClientBytes(), "");
      EXPECT_TRUE(log.Contains("certificate verify failed")) << log.Text();
    }
    EXPECT_FALSE(log.Contains(kPassword)) << log.Text();
  }
}

}  // namespace
}  // namespace brisol::framecapture
