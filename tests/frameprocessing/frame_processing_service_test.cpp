/*
 * Runs the processing service on top of a real capture service whose capturers are replaced by
 * synthetic ones, so frames flow without a camera. A test usually adds a stream to the capture,
 * adds a processor for the same stream name, subscribes to its results and then starts the capture
 * before the processing. Frames then pass from the capture through the processor into each
 * subscriber's result channel. Where a failing processor or two processors on one stream are
 * needed, a fake factory takes the place of the default one. The last test changes everything at
 * once from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "framecapture/frame_capture_service.h"
#include "frameprocessing/frame_processing_service.h"
#include "support/log_capture.h"
#include "support/synthetic_capture.h"

namespace brisol::frameprocessing {
namespace {

using namespace std::chrono_literals;
using framecapture::FrameCaptureService;
using framecapture::FrameCaptureServiceConfig;
using framecapture::Source;
using testing::LogCapture;
using testing::SyntheticCapturer;
using testing::WaitUntil;

// The synthetic factory ignores its source, so this address is never opened.
constexpr char kURL[] = "rtsp://cam.local/live";

// Returns a factory that holds the interval by value and builds a capturer from the path and width
// it is given. The height is derived as 16:9 in whole numbers, so a width of 640 gives 360.
framecapture::CapturerFactory SyntheticFactory(std::chrono::milliseconds interval) {
  return [interval](const Ctx&, const std::string& path, const Source&, int, int width,
                    int) -> Result<framecapture::CapturerPtr> {
    return framecapture::CapturerPtr(std::make_shared<SyntheticCapturer>(path, width, width * 9 / 16, interval));
  };
}

// A processor that does nothing but fail where told to.
class FakeProcessor final : public FrameProcessor {
 public:
  explicit FakeProcessor(FrameProcessorType type) : type_(type) {}
  // Fails each time, while Initialize succeeds: the processor can be added normally and the error
  // appears only when settings are applied later.
  Status ApplyConfig(const ProcessorConfig&) override { return Unexpected(Error("bad settings")); }
  Status Close() override { return Ok(); }
  ValueMap GetStats() const override { return {}; }
  std::string GetType() const override { return std::string(type_.String()); }
  Status Initialize(const ProcessorConfig&) override { return Ok(); }
  bool IsReady() const override { return true; }
  Result<ResultPtr> ProcessFrame(const Ctx&, const framecapture::FramePtr&) override { return ResultPtr{}; }
  Status Reset() override { return Ok(); }
  // Drains the frames without sending a result, and returns once Recv yields no frame.
  void StartProcessing(const Ctx& ctx, std::shared_ptr<framecapture::FrameChan> frames,
                       std::shared_ptr<ResultChan>) override {
    while (frames->Recv(ctx)) {
    }
  }

 private:
  FrameProcessorType type_;
};

class FakeFactory final : public ProcessorFactory {
 public:
  Result<ProcessorPtr> CreateProcessor(FrameProcessorType type, const std::string&, const ProcessorConfig&) override {
    return ProcessorPtr(std::make_shared<FakeProcessor>(type));
  }
  // Both types can be created here. The default factory refuses face detection, so two processors
  // on one stream need this one.
  std::vector<FrameProcessorType> GetSupportedTypes() const override { return {kMotionDetection, kFaceDetection}; }
};

class ProcessingServiceTest : public ::testing::Test {
 protected:
  // The factory has to be in place before a test adds or starts a stream.
  void SetUp() override { capture_.WithCapturerFactory(SyntheticFactory(20ms)); }
  // Processing stops first because it holds frame subscriptions on the capture. The statuses are
  // ignored, since a test may have stopped the service already or never started it.
  void TearDown() override {
    (void)processing_.Stop();
    (void)capture_.Stop();
  }
  // The capture comes first, as processing subscribes to its streams when it starts. A failed
  // ASSERT leaves only this helper, not the test that called it.
  void StartBoth() {
    ASSERT_TRUE(capture_.Start(Ctx::Background()));
    ASSERT_TRUE(processing_.Start(Ctx::Background(), &capture_));
  }

  // Members are destroyed in reverse order, so the processing service, which is handed a pointer
  // to the capture, goes before it.
  FrameCaptureService capture_{FrameCaptureServiceConfig{}};
  FrameProcessingService processing_{FrameProcessorServiceConfig{}};
};

// A value outside the known types still has a printable name, "unknown", but is not valid.
TEST(FrameProcessorType, Names) {
  EXPECT_EQ(kMotionDetection.String(), "motion_detection");
  EXPECT_EQ(kFaceDetection.String(), "face_detection");
  EXPECT_EQ(FrameProcessorType{7}.String(), "unknown");
  EXPECT_FALSE(FrameProcessorType{7}.IsValid());
  EXPECT_TRUE(kFaceDetection.IsValid());
}

TEST(DefaultProcessorFactory, KeepsItsListInOrder) {
  DefaultProcessorFactory f;
  EXPECT_EQ(f.GetSupportedTypes(), (std::vector<FrameProcessorType>{kMotionDetection, kFaceDetection}));
  // The list takes a type that has no name. Adding motion detection a second time neither
  // duplicates it nor moves it from the front.
  f.AddSupportedType(FrameProcessorType{5});
  f.AddSupportedType(kMotionDetection);
  f.RemoveSupportedType(kFaceDetection);
  EXPECT_EQ(f.GetSupportedTypes(), (std::vector<FrameProcessorType>{kMotionDetection, FrameProcessorType{5}}));
  EXPECT_TRUE(f.IsSupported(FrameProcessorType{5}));
  EXPECT_FALSE(f.IsSupported(kFaceDetection));
}

TEST_F(ProcessingServiceTest, RefusedAdditionsLeaveNothingBehind) {
  // In the fourth case the limit is reported although face detection could not be created anyway,
  // so the limit is checked before the factory is asked. A limit of 0 means none are allowed, not
  // that there is no limit.
  struct Case {
    int max_per_stream;
    std::vector<FrameProcessorType> before;
    FrameProcessorType type;
    std::string error;
  } cases[] = {
      {3,
       {},
       kFaceDetection,
       "failed to add processor: failed to create processor: face detection processor not implemented yet"},
      {3,
       {},
       FrameProcessorType{7},
       "failed to add processor: failed to create processor: invalid processor type: unknown"},
      {3,
       {kMotionDetection},
       kMotionDetection,
       "failed to add processor: processor type motion_detection already exists for stream s"},
      {1, {kMotionDetection}, kFaceDetection, "maximum number of processors (1) reached for stream s"},
      {0, {}, kMotionDetection, "maximum number of processors (0) reached for stream s"},
  };
  for (const Case& c : cases) {
    // Each case gets its own service, which is never started; processors can be added without a
    // captured stream as long as nothing runs.
    FrameProcessingService svc{FrameProcessorServiceConfig{.MaxProcessorsPerStream = c.max_per_stream}};
    for (auto t : c.before) ASSERT_TRUE(svc.AddStreamProcessor("s", t, {}));
    auto st = svc.AddStreamProcessor("s", c.type, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    // When the refused processor would have been the first, the stream must not be left as an
    // empty entry. Otherwise the earlier processor stays and is counted alone.
    if (c.before.empty()) {
      EXPECT_TRUE(svc.GetProcessedStreams().empty()) << c.error;
      EXPECT_EQ(svc.Subscribe("s").error().Message(), "stream s has no processors");
    } else {
      EXPECT_EQ(svc.GetStreamWorkerCounts().at("s"), 1);
    }
  }
}

// Subscribing to results works while the service is idle. The subscription to frames is made only
// by Start, which the log lines of the capture show.
TEST_F(ProcessingServiceTest, PipelinesExistOnlyWhileRunning) {
  LogCapture log;
  ASSERT_TRUE(capture_.AddStream("cam", Source{kURL}));
  ASSERT_TRUE(processing_.AddStreamProcessor("cam", kMotionDetection, {}));
  auto results = processing_.Subscribe("cam");
  ASSERT_TRUE(results);
  EXPECT_FALSE(log.Contains("New subscriber for stream cam")) << "idle: no frame subscription";
  StartBoth();
  EXPECT_EQ(log.Count("New subscriber for stream cam"), 1);

  // The moving square is reported after a few frames.
  bool detected = false;
  // The first results may report nothing, so up to 200 are read. The 5 s limit makes a stuck
  // pipeline fail the test instead of hanging it.
  for (int i = 0; i < 200 && !detected; ++i) {
    auto r = (*results)->RecvFor(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->StreamID, "cam");
    detected = (*r)->IsDetected;
  }
  EXPECT_TRUE(detected);
  EXPECT_EQ(processing_.GetStreamWorkerCounts(), (std::map<std::string, int>{{"cam", 1}}));

  // Removing the last processor ends the stream's subscriptions and its frame
  // subscription.
  ASSERT_TRUE(processing_.RemoveStreamProcessor("cam", kMotionDetection));
  EXPECT_TRUE(WaitUntil([&] { return (*results)->Closed(); }, 1s));
  EXPECT_EQ(log.Count("Removed subscriber for stream cam"), 1);
  // The channel was valid a moment ago, but the whole stream entry is gone, so the error names the
  // stream and not the subscription.
  EXPECT_EQ(processing_.Unsubscribe("cam", *results).error().Message(), "stream cam does not exist");
  const auto again = processing_.RemoveStreamProcessor("cam", kMotionDetection);
  EXPECT_EQ(again.error().Message(), "stream cam does not exist");
  // The error also matches kErrNoProcessors, so callers can recognise the case without comparing
  // text.
  EXPECT_TRUE(Is(again.error(), kErrNoProcessors));
}

// While the service runs, adding a processor subscribes to frames at once, so the capture must
// know the stream. When that fails, the new stream entry is taken back.
TEST_F(ProcessingServiceTest, AddingWhileRunningNeedsACapturedStream) {
  StartBoth();
  auto st = processing_.AddStreamProcessor("nowhere", kMotionDetection, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to start processing: failed to subscribe to frame stream: stream nowhere does not exist");
  EXPECT_TRUE(processing_.GetProcessedStreams().empty());
}

TEST_F(ProcessingServiceTest, SlowResultSubscriberLosesOnlyItsOwnResults) {
  ASSERT_TRUE(capture_.AddStream("cam", Source{kURL}));
  ASSERT_TRUE(processing_.AddStreamProcessor("cam", kMotionDetection, {}));
  // Both subscribe before the start, so both are offered the very first result; the comparison
  // with seen[0] depends on that.
  auto slow = processing_.Subscribe("cam");
  auto reader = processing_.Subscribe("cam");
  StartBoth();
  std::vector<ResultPtr> seen;
  while (seen.size() < 20) {
    auto r = (*reader)->RecvFor(5s);
    ASSERT_TRUE(r);
    seen.push_back(*r);
  }
  // After at least 20 results the unread channel holds 10 and its oldest is still the first one. A
  // full channel therefore drops the new result rather than an old one, and the reader is not held
  // up.
  EXPECT_EQ((*slow)->Size(), 10u);
  EXPECT_EQ((*slow)->TryRecv().value(), seen[0]) << "shared, not copied";
  // A channel the service never handed out is refused, even though the stream exists.
  auto stranger = std::make_shared<ResultChan>(1);
  EXPECT_EQ(processing_.Unsubscribe("cam", stranger).error().Message(), "subscription does not exist");
  ASSERT_TRUE(processing_.Unsubscribe("cam", *slow));
  EXPECT_TRUE((*slow)->Closed());
}

TEST_F(ProcessingServiceTest, SettingsAndResetsReachTheProcessors) {
  LogCapture log;
  // An unknown stream is treated differently by the two calls: applying settings succeeds with
  // nothing to do, while a reset is an error.
  EXPECT_TRUE(processing_.ApplyStreamConfig("none", {})) << "no processors: nothing to do";
  const auto unknown = processing_.ResetMotionDetection("none");
  EXPECT_EQ(unknown.error().Message(), "stream none not found");
  EXPECT_TRUE(Is(unknown.error(), kErrNoProcessors));
  EXPECT_EQ(processing_.ApplyGlobalConfig(std::nullopt).error().Message(), "config cannot be nil");

  ASSERT_TRUE(processing_.AddStreamProcessor("cam", kMotionDetection, {}));
  ASSERT_TRUE(processing_.ResetMotionDetection("cam"));
  EXPECT_TRUE(log.Contains("Reset motion detection background model for stream cam"));
  ProcessorConfig cfg;
  // Changing this parameter makes the processor rebuild its background model, which the log line
  // confirms. The service is not running, so settings reach idle processors too.
  cfg.Parameters["var_threshold"] = 30.0;
  ASSERT_TRUE(processing_.ApplyStreamConfig("cam", cfg));
  EXPECT_TRUE(log.Contains("Rebuilt background model for stream cam"));

  FrameProcessingService fake{FrameProcessorServiceConfig{}, std::make_shared<FakeFactory>()};
  ASSERT_TRUE(fake.AddStreamProcessor("s", kMotionDetection, {}));
  ASSERT_TRUE(fake.AddStreamProcessor("s", kFaceDetection, {}));
  // The first failure does not end the round: both processors are tried and their errors joined,
  // one per line.
  auto st = fake.ApplyStreamConfig("s", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "applying config to motion_detection processor of s: bad settings\n"
            "applying config to face_detection processor of s: bad settings");
  // One of two processors goes, so the stream stays. Later errors are then about the missing
  // processor, kErrNoSuchProcessor, and not about a stream without any, kErrNoProcessors.
  ASSERT_TRUE(fake.RemoveStreamProcessor("s", kMotionDetection));
  EXPECT_EQ(fake.ResetMotionDetection("s").error().Message(), "no motion detection processor found for stream s");
  const auto removed_twice = fake.RemoveStreamProcessor("s", kMotionDetection);
  EXPECT_EQ(removed_twice.error().Message(),
            "failed to remove processor: processor type motion_detection does not exist for stream s");
  EXPECT_TRUE(Is(removed_twice.error(), kErrNoSuchProcessor));
}

TEST_F(ProcessingServiceTest, StopClosesEverythingAndIsFinal) {
  LogCapture log;
  ASSERT_TRUE(capture_.AddStream("cam", Source{kURL}));
  ASSERT_TRUE(processing_.AddStreamProcessor("cam", kMotionDetection, {}));
  auto results = processing_.Subscribe("cam");
  StartBoth();
  // A second Start is refused with one message while running and with another after Stop.
  EXPECT_EQ(processing_.Start(Ctx::Background(), &capture_).error().Message(),
            "frame processing service is already running");
  // Waiting for one result proves that the pipeline was working before it is stopped.
  ASSERT_TRUE((*results)->RecvFor(5s));
  ASSERT_TRUE(processing_.Stop());
  EXPECT_TRUE((*results)->Closed());
  EXPECT_EQ(log.Count("Removed subscriber for stream cam"), 1);
  EXPECT_TRUE(processing_.GetProcessedStreams().empty());
  EXPECT_EQ(processing_.Start(Ctx::Background(), &capture_).error().Message(),
            "frame processing service has been stopped");
  // Stop is final for additions as well: a stopped service accepts no new processor.
  EXPECT_EQ(processing_.AddStreamProcessor("cam", kMotionDetection, {}).error().Message(),
            "frame processing service has been stopped");
  EXPECT_EQ(log.Count("Stopped frame processing service"), 1);
}

// Adds, removes, reconfigures and resets processors (and rebuilds captures)
// from several threads while frames flow. Meant for the tsan preset; the run
// length in seconds comes from BRISOL_STRESS_SECONDS (default 3).
TEST(ProcessingStress, ConcurrentChangesWhileFramesFlow) {
  const char* env = std::getenv("BRISOL_STRESS_SECONDS");
  // Unset gives 3 seconds. A value of 0, or text that atoi reads as 0, is raised to 1 so that the
  // threads get some time to run.
  const auto seconds = std::chrono::seconds(env != nullptr ? std::max(1, std::atoi(env)) : 3);
  (void)logger::Initialize({.console = false, .file = false, .level = logger::Level::kError});

  FrameCaptureService capture{FrameCaptureServiceConfig{}};
  capture.WithCapturerFactory(SyntheticFactory(5ms));
  FrameProcessingService processing{FrameProcessorServiceConfig{}};
  const std::vector<std::string> paths{"a/1", "b/1", "c/1"};
  for (const auto& p : paths) ASSERT_TRUE(capture.AddStream(p, Source{kURL}));
  ASSERT_TRUE(capture.Start(Ctx::Background()));
  ASSERT_TRUE(processing.Start(Ctx::Background(), &capture));

  // Counted up in one thread while the others run, and read after the join.
  std::atomic<int64_t> results{0};
  auto until = std::chrono::steady_clock::now() + seconds;
  // Starts a thread that repeats step on a random path until the common deadline. The seed and
  // step are copied because they are gone once this lambda returns; the deadline and paths are
  // used by reference and outlive the threads through the join below. Fixed seeds repeat each
  // thread's random numbers, though not the interleaving.
  auto worker = [&](int seed, auto&& step) {
    return std::thread([&, seed, step] {
      std::mt19937 rng(seed);
      while (std::chrono::steady_clock::now() < until) step(rng, paths[rng() % paths.size()]);
    });
  };
  std::vector<std::thread> threads;
  // Adds or removes with equal chance. Adding a present processor or removing a missing one fails
  // as a matter of course, so the statuses are ignored.
  threads.push_back(worker(1, [&](std::mt19937& rng, const std::string& p) {
    if (rng() % 2 == 0) {
      (void)processing.AddStreamProcessor(p, kMotionDetection, {});
    } else {
      (void)processing.RemoveStreamProcessor(p, kMotionDetection);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
  }));
  threads.push_back(worker(2, [&](std::mt19937& rng, const std::string& p) {
    ProcessorConfig cfg;
    cfg.FrameRate = 2;
    // Skip counts of 0 and 1 and thresholds of 10, 11 or 12 keep the settings changing while
    // frames are processed.
    cfg.FrameSkipCount = static_cast<int>(rng() % 2);
    cfg.Parameters["var_threshold"] = 10.0 + static_cast<double>(rng() % 3);
    cfg.Parameters["mask_zones"] = std::vector<MaskZone>{{0, 0, static_cast<int64_t>(rng() % 8), 4}};
    (void)processing.ApplyStreamConfig(p, cfg);
    (void)processing.ResetMotionDetection(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
  }));
  threads.push_back(worker(3, [&](std::mt19937& rng, const std::string& p) {
    // Fails whenever the first thread has just removed the processor. The channel may also be
    // closed during the reads, so an empty receive is not an error.
    auto sub = processing.Subscribe(p);
    if (sub) {
      for (int i = 0; i < 5; ++i) {
        if ((*sub)->RecvFor(20ms)) ++results;
      }
      (void)processing.Unsubscribe(p, *sub);
    }
    (void)processing.GetStreamWorkerCounts();
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 10));
  }));
  threads.push_back(worker(4, [&](std::mt19937& rng, const std::string& p) {
    // One time in four the stream is removed and added again under running processors; otherwise
    // its capture settings change. This thread pauses longest, 50 to 149 ms, so that frames can
    // flow in between.
    if (rng() % 4 == 0) {
      (void)capture.RemoveStream(p);
      (void)capture.AddStream(p, Source{kURL});
    } else {
      (void)capture.ApplyStreamConfig(p, 1 + static_cast<int>(rng() % 3), std::nullopt);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 100));
  }));
  // All threads must have ended before the services stop, since they use both and the locals
  // above.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(processing.Stop());
  ASSERT_TRUE(capture.Stop());
  // At least one result has to get through despite the constant changes.
  EXPECT_GT(results.load(), 0);
}

}  // namespace
}  // namespace brisol::frameprocessing
