/*
 * Drives FrameCaptureService without a camera, by giving it a factory that makes synthetic
 * capturers. Factory records each request the service makes, so a test can tell a rebuild from a
 * call that changed nothing by comparing call counts, and can reach the newest capturer to end it
 * by hand. The fixture installs the factory before the test body runs, because AddStream asks for
 * a capturer at once, even before Start. Frames then flow from the capturer through the service to
 * the channels that Subscribe returns. Most failures are checked by their exact message, so
 * rewording one in the service breaks these tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "framecapture/frame_capture_service.h"
#include "support/log_capture.h"
#include "support/synthetic_capture.h"

namespace brisol::framecapture {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::SyntheticCapturer;
using testing::WaitUntil;

// Only recorded by the factory and never opened, so the host need not exist.
constexpr char kURL[] = "rtsp://cam.local/live";

// Builds synthetic capturers and remembers every call.
class Factory {
 public:
  // The arguments of one factory call, copied so that they can be checked after the service has
  // moved on.
  struct Call {
    std::string path;
    Source source;
    int fps, width, ring;
  };
  // The interval is handed to the synthetic capturers; a smaller one makes frames come faster,
  // which the slow-subscriber test uses to fill a channel quickly.
  explicit Factory(std::chrono::milliseconds interval = 20ms) : interval_(interval) {}

  // The returned function keeps a pointer to this object, so a Factory must outlive the service
  // that uses it. The height follows from the width at 16:9: 320 gives 180.
  CapturerFactory Func() {
    return [this](const Ctx&, const std::string& path, const Source& source, int fps, int width,
                  int ring) -> Result<CapturerPtr> {
      std::lock_guard lock(mu_);
      // Recorded before the failure check, so a refused attempt counts as a call as well. Tests
      // that compare call counts rely on this.
      calls_.push_back({path, source, fps, width, ring});
      if (fail_) return Unexpected(Error("no camera"));
      auto c = std::make_shared<SyntheticCapturer>(path, width, width * 9 / 16, interval_);
      made_.push_back(c);
      return CapturerPtr(c);
    };
  }
  // Switches failure on or off for later calls. Capturers already made are not touched.
  void Fail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  size_t Calls() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  // Returns a copy, so the lock need not be held by the caller. There must have been at least one
  // call.
  Call LastCall() {
    std::lock_guard lock(mu_);
    return calls_.back();
  }
  // The newest capturer that was really made. A failed attempt adds to Calls but not here, so this
  // may be older than LastCall. At least one must have been made.
  std::shared_ptr<SyntheticCapturer> Last() {
    std::lock_guard lock(mu_);
    return made_.back();
  }

 private:
  std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<std::shared_ptr<SyntheticCapturer>> made_;
  bool fail_ = false;
};

class CaptureServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { service_.WithCapturerFactory(factory_.Func()); }
  // Declared before the service so that it is destroyed after it, as the service holds a function
  // that points into the factory.
  Factory factory_;
  FrameCaptureService service_{FrameCaptureServiceConfig{}};
};

TEST_F(CaptureServiceTest, AdmitsAtMostTenStreams) {
  LogCapture log;
  // Streams s0 to s9 fill the ten places of the default settings, so s10 is the first one refused.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(service_.AddStream("s" + std::to_string(i), Source{kURL}));
  auto st = service_.AddStream("s10", Source{kURL});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "maximum concurrent streams limit reached (10)");
  EXPECT_TRUE(Is(st.error(), kErrStreamLimitReached));
  // Every attempt is refused; each camera left out is told once, with the
  // setting that lets it in.
  for (const char* path : {"s10", "s10", "s11", "s10"}) EXPECT_FALSE(service_.AddStream(path, Source{kURL}));
  for (const char* path : {"s10", "s11"}) {
    EXPECT_EQ(log.Count(fmt::format("[WARN][frame_capture_service]: No motion detection for {}: frame capture "
                                    "already runs its limit of 10 streams; raise maxConcurrentStreams",
                                    path)),
              1)
        << log.Text();
  }
  // The service is still full here, so this also fixes which error wins: a name already in use is
  // reported before the limit.
  EXPECT_EQ(service_.AddStream("s3", Source{kURL}).error().Message(), "stream s3 already exists");
  // Removing one stream frees its place at once, and s10, refused before, now gets in.
  ASSERT_TRUE(service_.RemoveStream("s3"));
  EXPECT_TRUE(service_.AddStream("s10", Source{kURL}));
  EXPECT_EQ(service_.GetActiveStreamCount(), 10);
  EXPECT_EQ(service_.RemoveStream("s3").error().Message(), "stream s3 does not exist");
  EXPECT_TRUE(Is(service_.RemoveStream("s3").error(), kStreamNotExist));

  factory_.Fail(true);
  ASSERT_TRUE(service_.RemoveStream("s10"));
  // With s10 removed nine streams are left. The count must stay at nine, so a failed add may not
  // keep a half-made stream or its place.
  EXPECT_EQ(service_.AddStream("s10", Source{kURL}).error().Message(), "failed to create capturer: no camera");
  EXPECT_EQ(service_.GetActiveStreamCount(), 9);
}

TEST_F(CaptureServiceTest, StreamsAddedBeforeStartBeginWithIt) {
  ASSERT_TRUE(service_.AddStream("cam", Source{kURL}));
  auto sub = service_.Subscribe("cam");
  ASSERT_TRUE(sub);
  // Adding the stream made its capturer but did not run it, so a subscriber gets nothing until
  // Start.
  EXPECT_FALSE(factory_.Last()->IsRunning());
  EXPECT_FALSE((*sub)->RecvFor(100ms));
  ASSERT_TRUE(service_.Start(Ctx::Background()));
  // A second Start is an error and must not disturb the running capture, whose frames are checked
  // next.
  EXPECT_EQ(service_.Start(Ctx::Background()).error().Message(), "frame capture service is already running");
  EXPECT_TRUE(factory_.Last()->IsRunning());
  auto frame = (*sub)->RecvFor(5s);
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)->StreamID, "cam");
  // The default width of 320, and 320 * 9 / 16 = 180 from the factory.
  EXPECT_EQ(service_.GetStreamDimensions("cam").value(), (std::pair{320, 180}));
  EXPECT_EQ(service_.GetStreamDimensions("other").error().Message(), "stream other not found");
  EXPECT_EQ(service_.GetStreams(), std::vector<std::string>{"cam"});
}

TEST_F(CaptureServiceTest, EverySubscriberSharesFramesAndASlowOneOnlyLosesItsOwn) {
  // This test needs faster frames than the fixture's. The factory comes before the service here
  // too, so that it is destroyed last.
  Factory fast(1ms);
  FrameCaptureService service{FrameCaptureServiceConfig{}};
  service.WithCapturerFactory(fast.Func());
  LogCapture log;
  ASSERT_TRUE(service.AddStream("cam", Source{kURL}));
  // Both subscribe before Start, so both see the very first frame and their contents can be
  // compared from the beginning.
  auto slow = service.Subscribe("cam");
  auto reader = service.Subscribe("cam");
  ASSERT_TRUE(slow && reader);
  ASSERT_TRUE(service.Start(Ctx::Background()));
  std::vector<FramePtr> read;
  // 80 is chosen above the 50 frames a channel holds. The reader keeps up while the other
  // subscriber reads nothing and must overflow.
  while (read.size() < 80) {
    auto f = (*reader)->RecvFor(5s);
    ASSERT_TRUE(f);
    read.push_back(*f);
  }
  EXPECT_EQ((*slow)->Size(), 50u);
  // The oldest frame is still there, so a full channel refuses new frames rather than pushing out
  // old ones. Comparing pointers proves that the frame is shared.
  EXPECT_EQ((*slow)->TryRecv().value(), read[0]) << "the same frame, not a copy";
  // About 80 - 50 = 30 frames are dropped by now. The lower bound leaves room for frames not yet
  // offered to the slow subscriber.
  EXPECT_GE(log.Count("Dropping frame for subscriber: channel full"), 25);
}

TEST_F(CaptureServiceTest, RemovingAStreamClosesItsSubscriptions) {
  ASSERT_TRUE(service_.AddStream("cam", Source{kURL}));
  auto sub = service_.Subscribe("cam");
  ASSERT_TRUE(sub);
  // A channel the service never handed out, so it is unknown even though the stream exists.
  auto stranger = std::make_shared<FrameChan>(1);
  EXPECT_EQ(service_.Unsubscribe("cam", stranger).error().Message(), "subscription does not exist");
  ASSERT_TRUE(service_.RemoveStream("cam"));
  EXPECT_TRUE((*sub)->Closed());
  // Once the stream is gone the error names the stream, not the subscription, even for a channel
  // that was once valid.
  EXPECT_EQ(service_.Unsubscribe("cam", *sub).error().Message(), "stream cam does not exist");
  EXPECT_EQ(service_.Subscribe("cam").error().Message(), "stream cam does not exist");
}

TEST_F(CaptureServiceTest, ReportsAnEndOnlyForTheCurrentCapturer) {
  LogCapture log;
  std::mutex mu;
  std::vector<std::string> ended;
  // The callback may run on another thread than the test, so the list is guarded and its size is
  // read through ended_count.
  service_.OnCaptureEnded([&](const std::string& path) {
    std::lock_guard lock(mu);
    ended.push_back(path);
  });
  auto ended_count = [&] {
    std::lock_guard lock(mu);
    return ended.size();
  };
  ASSERT_TRUE(service_.Start(Ctx::Background()));
  ASSERT_TRUE(service_.AddStream("a", Source{kURL}));
  auto a = factory_.Last();
  ASSERT_TRUE(service_.AddStream("b", Source{kURL}));
  auto b = factory_.Last();
  ASSERT_TRUE(service_.AddStream("c", Source{kURL}));
  auto c = factory_.Last();

  // Ends the capturer from its own side, with no request to the service, which is the case that
  // must be reported.
  a->EndNow();
  ASSERT_TRUE(WaitUntil([&] { return ended_count() == 1; }));
  EXPECT_EQ(log.Count("Capture of stream a ended unexpectedly"), 1);

  // Removed, or replaced by a rebuild: silent.
  ASSERT_TRUE(service_.RemoveStream("b"));
  // 5 frames a second differs from the default of 2, so c gets a new capturer and the old one is
  // closed.
  ASSERT_TRUE(service_.ApplyStreamConfig("c", 5, std::nullopt));
  EXPECT_NE(factory_.Last(), c);
  // Waits until distribution for both old capturers has ended. Checking the count sooner could
  // pass just because a wrong report had not arrived yet.
  EXPECT_TRUE(WaitUntil([&] {
    return log.Contains("Stopped frame distribution for b: frame channel closed") &&
           log.Contains("Stopped frame distribution for c: frame channel closed");
  }));
  EXPECT_EQ(ended_count(), 1u);
  EXPECT_EQ(ended, std::vector<std::string>{"a"});

  // The restart logic rebuilds an ended capture; subscribers stay attached.
  auto sub = service_.Subscribe("a");
  EXPECT_TRUE(service_.RestartStream("a", Source{"rtsp://cam.local/sub"}));
  EXPECT_EQ(factory_.LastCall().source.URL, "rtsp://cam.local/sub");
  EXPECT_TRUE((*sub)->RecvFor(5s).has_value());
  // The restarted stream is running now, so a further restart succeeds without asking the factory
  // for anything.
  const size_t calls = factory_.Calls();
  EXPECT_TRUE(service_.RestartStream("a", Source{kURL})) << "running: nothing to do";
  EXPECT_EQ(factory_.Calls(), calls);

  auto missing = service_.RestartStream("zz", Source{kURL});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kStreamNotExist));
  EXPECT_EQ(missing.error().Message(), "restarting stream zz: stream does not exist");
  // The newest capturer is the one made by the restart of a. Its end is reported as well, and
  // leaves the stream stopped, so that the next restart can't return early as already running.
  factory_.Last()->EndNow();
  ASSERT_TRUE(WaitUntil([&] { return ended_count() == 2; }));
  EXPECT_EQ(service_.RestartStream("a", Source{}).error().Message(), "no RTSP URL given to restart stream a");
}

TEST_F(CaptureServiceTest, StreamSettingsRebuildOnlyWhenTheyChange) {
  LogCapture log;
  ASSERT_TRUE(service_.Start(Ctx::Background()));
  ASSERT_TRUE(service_.AddStream("cam", Source{kURL}));
  // Holds the expected number of factory calls. It is raised by one wherever a rebuild is due and
  // left alone where none may happen.
  size_t calls = factory_.Calls();

  ASSERT_TRUE(service_.ApplyStreamConfig("cam", 5, std::nullopt));
  EXPECT_EQ(factory_.Calls(), ++calls);
  EXPECT_EQ(factory_.LastCall().fps, 5);
  // The width was left out, so it stays at the default of 320.
  EXPECT_EQ(factory_.LastCall().width, 320);
  EXPECT_TRUE(log.Contains("Restarted stream cam at 5fps 320px"));
  EXPECT_EQ(service_.GetStreamFrameRate("cam"), 5);

  ASSERT_TRUE(service_.ApplyStreamConfig("cam", 5, std::nullopt));
  EXPECT_EQ(factory_.Calls(), calls) << "unchanged";

  // Leaving both values out clears the override. The rate goes from 5 back to the default of 2,
  // which is a change and so a rebuild.
  ASSERT_TRUE(service_.ApplyStreamConfig("cam", std::nullopt, std::nullopt));
  EXPECT_EQ(factory_.Calls(), ++calls);
  EXPECT_EQ(factory_.LastCall().fps, 2);

  // A failed rebuild keeps the old capturer and the old settings.
  factory_.Fail(true);
  auto st = service_.ApplyStreamConfig("cam", std::nullopt, 640);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to rebuild capturer for cam: no camera");
  factory_.Fail(false);
  EXPECT_EQ(service_.GetStreamDimensions("cam").value().first, 320);
  // Had the width of 640 been kept after the failed rebuild, going back to the defaults would be a
  // change and would call the factory again.
  ASSERT_TRUE(service_.ApplyStreamConfig("cam", std::nullopt, std::nullopt));
  // The one extra call is the failed attempt itself, which the factory also records.
  EXPECT_EQ(factory_.Calls(), calls + 1) << "the override was rolled back: nothing changed";

  // Each value lies just outside its range: 61 above the highest rate and 0 below the lowest
  // width.
  EXPECT_EQ(service_.ApplyStreamConfig("cam", 61, std::nullopt).error().Message(),
            "invalid frame rate: 61 (must be 1-60)");
  EXPECT_EQ(service_.ApplyStreamConfig("cam", std::nullopt, 0).error().Message(),
            "invalid target width: 0 (must be 1-4096)");

  // A stream not captured yet keeps the override for later.
  ASSERT_TRUE(service_.ApplyStreamConfig("later", 7, 480));
  EXPECT_EQ(service_.GetStreamFrameRate("later"), 7);
  ASSERT_TRUE(service_.AddStream("later", Source{kURL}));
  EXPECT_EQ(factory_.LastCall().fps, 7);
  EXPECT_EQ(factory_.LastCall().width, 480);
}

TEST_F(CaptureServiceTest, GlobalSettings) {
  EXPECT_EQ(service_.SetFrameRate(0).error().Message(), "frame rate must be between 1 and 60 fps, got 0");
  EXPECT_EQ(service_.SetTargetWidth(4097).error().Message(),
            "target width must be between 1 and 4096 pixels, got 4097");
  // The setters work only before Start; once the service runs, both are refused below.
  ASSERT_TRUE(service_.SetFrameRate(3));
  ASSERT_TRUE(service_.Start(Ctx::Background()));
  EXPECT_EQ(service_.SetFrameRate(4).error().Message(), "cannot change frame rate while service is running");
  EXPECT_EQ(service_.SetTargetWidth(640).error().Message(), "cannot change target width while service is running");
  ASSERT_TRUE(service_.AddStream("cam", Source{kURL}));
  EXPECT_EQ(factory_.LastCall().fps, 3);

  EXPECT_EQ(service_.ApplyGlobalConfig(std::nullopt).error().Message(), "config cannot be nil");
  // Each value differs from the default in use, so the checks below can tell which settings have
  // taken effect.
  FrameCaptureServiceConfig cfg{.MaxConcurrentStreams = 1,
                                .CircularBufferSize = 4,
                                .ChannelBufferSize = 2,
                                .DefaultFrameRate = 6,
                                .DefaultTargetWidth = 640};
  const size_t calls = factory_.Calls();
  // Unlike the setters, this is accepted while the service runs. It applies to streams added later
  // and leaves existing capturers alone.
  ASSERT_TRUE(service_.ApplyGlobalConfig(cfg));
  EXPECT_EQ(factory_.Calls(), calls) << "running capturers keep their settings";
  EXPECT_EQ(service_.GetFrameRate(), 6);
  EXPECT_EQ(service_.GetStreamDimensions("cam").value().first, 320);
  // The new limit of 1 counts the stream that is already running, so x has to wait until cam is
  // removed.
  EXPECT_EQ(service_.AddStream("x", Source{kURL}).error().Message(), "maximum concurrent streams limit reached (1)");
  ASSERT_TRUE(service_.RemoveStream("cam"));
  ASSERT_TRUE(service_.AddStream("x", Source{kURL}));
  EXPECT_EQ(factory_.LastCall().ring, 4);
  EXPECT_EQ(factory_.LastCall().width, 640);
  // The size of a subscriber's channel comes from ChannelBufferSize, while CircularBufferSize went
  // to the capturer as its ring of 4.
  EXPECT_EQ((*service_.Subscribe("x"))->Capacity(), 2u);
}

TEST_F(CaptureServiceTest, StopIsFinal) {
  LogCapture log;
  ASSERT_TRUE(service_.AddStream("cam", Source{kURL}));
  auto sub = service_.Subscribe("cam");
  ASSERT_TRUE(service_.Start(Ctx::Background()));
  // Kept by the test so that the capturer can still be asked about its state after the service has
  // let go of its streams.
  auto capturer = factory_.Last();
  ASSERT_TRUE(service_.Stop());
  EXPECT_TRUE((*sub)->Closed());
  EXPECT_FALSE(capturer->IsRunning());
  EXPECT_TRUE(service_.GetStreams().empty());
  EXPECT_EQ(service_.Start(Ctx::Background()).error().Message(), "frame capture service has been stopped");
  EXPECT_EQ(service_.AddStream("cam", Source{kURL}).error().Message(), "frame capture service has been stopped");
  // A second Stop succeeds but does nothing more, which the single log line shows.
  ASSERT_TRUE(service_.Stop());
  EXPECT_EQ(log.Count("Stopped frame capture service"), 1);
}

}  // namespace
}  // namespace brisol::framecapture
