// Motion detection on the RTSP test camera (tools/testcam): its moving
// pattern is reported, its still pattern is not.
#include <gtest/gtest.h>
#include <signal.h>

#include "framecapture/frame_capture_service.h"
#include "frameprocessing/frame_processing_service.h"
#include "support/child_processes.h"
#include "support/log_capture.h"
#include "support/testcam.h"

namespace brisol::frameprocessing {
namespace {

using namespace std::chrono_literals;
using framecapture::FrameCaptureService;
using framecapture::FrameCaptureServiceConfig;

class MotionCameraIntegration : public ::testing::Test {
 protected:
  // Runs capture and motion processing on a test camera; returns the
  // results' detected flags with their time since the first result.
  std::vector<std::pair<double, bool>> Watch(bool still, std::chrono::seconds length, bool until_detected) {
    auto cam = testing::TestCam::Start({.width = 640, .height = 360, .still = still});
    EXPECT_TRUE(cam) << cam.error().Message();
    if (!cam) return {};
    FrameCaptureService capture{FrameCaptureServiceConfig{}};
    FrameProcessingService processing{FrameProcessorServiceConfig{}};
    EXPECT_TRUE(capture.AddStream("cam/main", framecapture::PulledSource((*cam)->URL(), 640, 360)));
    ProcessorConfig cfg;
    cfg.FrameRate = capture.GetStreamFrameRate("cam/main");
    cfg.MaxProcessingTimeMs = 200;
    EXPECT_TRUE(processing.AddStreamProcessor("cam/main", kMotionDetection, cfg));
    auto results = processing.Subscribe("cam/main");
    EXPECT_TRUE(capture.Start(Ctx::Background()));
    EXPECT_TRUE(processing.Start(Ctx::Background(), &capture));
    std::vector<std::pair<double, bool>> out;
    auto first = (*results)->RecvFor(15s);
    EXPECT_TRUE(first);
    if (first) {
      const auto t0 = std::chrono::steady_clock::now();
      out.emplace_back(0.0, (*first)->IsDetected);
      while (std::chrono::steady_clock::now() - t0 < length) {
        if (auto r = (*results)->RecvFor(100ms)) {
          out.emplace_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                           (*r)->IsDetected);
          if (until_detected && (*r)->IsDetected) break;
        }
      }
    }
    (void)processing.Stop();
    (void)capture.Stop();
    return out;
  }
};

TEST_F(MotionCameraIntegration, MovingPatternIsReportedWithinFiveSeconds) {
  auto seen = Watch(false, 6s, true);
  double first = -1;
  for (auto [t, detected] : seen) {
    if (detected) {
      first = t;
      break;
    }
  }
  EXPECT_GE(first, 0) << "no motion reported";
  EXPECT_LE(first, 5.0);
}

// The first seconds of a fresh model, and the camera's first compressed
// frames, may still be reported; after that a still scene is quiet.
TEST_F(MotionCameraIntegration, StillPatternIsQuietAfterWarmUp) {
  auto seen = Watch(true, 12s, false);
  ASSERT_GT(seen.size(), 15u);
  for (auto [t, detected] : seen) {
    if (t > 6.0) {
      EXPECT_FALSE(detected) << "at " << t << " s";
    }
  }
}

// A capture child that stops delivering (SIGSTOP: hung, not exited) is
// noticed by its silence, killed and replaced, and the moving scene is
// reported again; twice, with one warning. The owner starts the capture
// again as the hub does when a capture ends (here at once).
TEST_F(MotionCameraIntegration, StoppedCaptureChildIsReplacedAndMotionSeenAgain) {
  auto cam = testing::TestCam::Start({.width = 640, .height = 360});
  ASSERT_TRUE(cam) << cam.error().Message();
  testing::LogCapture log;
  const framecapture::Source source = framecapture::PulledSource((*cam)->URL(), 640, 360);
  FrameCaptureService capture{FrameCaptureServiceConfig{}};
  FrameProcessingService processing{FrameProcessorServiceConfig{}};
  capture.OnCaptureEnded([&](const std::string& path) { (void)capture.RestartStream(path, source); });
  ASSERT_TRUE(capture.AddStream("cam/main", source));
  ProcessorConfig cfg;
  cfg.FrameRate = capture.GetStreamFrameRate("cam/main");
  cfg.MaxProcessingTimeMs = 200;
  ASSERT_TRUE(processing.AddStreamProcessor("cam/main", kMotionDetection, cfg));
  auto results = processing.Subscribe("cam/main");
  ASSERT_TRUE(results);
  ASSERT_TRUE(capture.Start(Ctx::Background()));
  ASSERT_TRUE(processing.Start(Ctx::Background(), &capture));
  // Motion reported after `since`, within a bound generous for a loaded
  // machine (a fresh model sees the ball within a few seconds).
  auto motion_after = [&](std::chrono::system_clock::time_point since) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      auto r = (*results)->RecvFor(100ms);
      if (r && (*r)->IsDetected && (*r)->Timestamp > since) return true;
    }
    return false;
  };
  ASSERT_TRUE(motion_after({})) << log.Text();

  for (int stall = 0; stall < 2; ++stall) {
    SCOPED_TRACE(stall);
    const auto children = testing::ChildPids("ffmpeg");
    ASSERT_EQ(children.size(), 1u);
    const int stopped = children[0];
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    const auto t0 = std::chrono::steady_clock::now();
    const auto wall0 = std::chrono::system_clock::now();
    // The point is that it is noticed in seconds, not never: ten seconds of
    // silence, then a restart; generous for a loaded machine.
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          auto now = testing::ChildPids("ffmpeg");
          return now.size() == 1 && now[0] != stopped;
        },
        60s))
        << log.Text();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 45s);
    EXPECT_TRUE(motion_after(wall0)) << "motion is seen again after the restart";
  }
  EXPECT_EQ(log.Count("Frame capture for cam/main stalled: ffmpeg delivered no frame for "), 1) << log.Text();
  (void)processing.Stop();
  (void)capture.Stop();
  EXPECT_EQ(testing::CountChildren("ffmpeg"), 0);
}

}  // namespace
}  // namespace brisol::frameprocessing
