// Frame capture against the RTSP test camera (tools/testcam).
#include <gtest/gtest.h>

#include "framecapture/frame_capture_service.h"
#include "support/child_processes.h"
#include "support/log_capture.h"
#include "support/testcam.h"

namespace brisol::framecapture {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

constexpr char kPassword[] = "s3cret-pw";

TEST(CaptureCameraIntegration, GreyFramesAtTheAskedRateAndNothingLeftBehind) {
  auto cam = testing::TestCam::Start({.width = 640, .height = 360, .user = "admin", .password = kPassword});
  ASSERT_TRUE(cam) << cam.error().Message();
  LogCapture log;
  FrameCaptureService service{FrameCaptureServiceConfig{}};  // 2 fps, 320 px
  ASSERT_TRUE(service.AddStream("cam/main", Source{(*cam)->URLWithCredentials()}));  // size probed
  EXPECT_EQ(service.GetStreamDimensions("cam/main").value(), (std::pair{320, 180}));
  auto frames = service.Subscribe("cam/main");
  ASSERT_TRUE(frames);
  ASSERT_TRUE(service.Start(Ctx::Background()));

  auto first = (*frames)->RecvFor(15s);
  ASSERT_TRUE(first) << log.Text();
  EXPECT_EQ((*first)->Pixels.size(), 320u * 180u);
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

  ASSERT_TRUE(service.Stop());
  EXPECT_EQ(testing::CountChildren("ffmpeg"), 0);
  EXPECT_FALSE(log.Contains(kPassword)) << log.Text();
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
  ASSERT_TRUE(service.AddStream("cam/main", Source{url}));
  EXPECT_TRUE(testing::WaitUntil([&] { return ended.load() == 1; }, 20s)) << log.Text();
  ASSERT_TRUE(service.Stop());
  EXPECT_TRUE(log.Contains("ffmpeg error: ")) << log.Text();
  EXPECT_TRUE(log.Contains("admin:REDACTED@")) << log.Text();
  EXPECT_FALSE(log.Contains(wrong)) << log.Text();
  EXPECT_EQ(testing::CountChildren("ffmpeg"), 0);
}

}  // namespace
}  // namespace brisol::framecapture
