/*
 * Tests motion detection from the on/off switching of a score up to a whole processor fed with
 * synthetic frames. The processor tests draw frames from one textured scene with light noise, with
 * or without a square on it. Still frames first teach the background, then a square that moves a
 * quarter of its side per step has to raise the score. Reporting starts at the third active frame
 * in a row, so tests that need it on feed several steps first. The processor carries its model,
 * counters and switching state from frame to frame, so the order of frames within a test matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <vector>

#include "frameprocessing/motion_detection_processor.h"
#include "frameprocessing/motion_hysteresis.h"
#include "support/log_capture.h"
#include "support/synthetic_capture.h"

namespace brisol::frameprocessing {
namespace {

using namespace std::chrono_literals;

using testing::AddNoise;
using testing::DrawSquare;
using testing::LogCapture;
using testing::MakeFrame;
using testing::TexturedScene;

TEST(MotionHysteresis, SwitchesOnAfterThreeActiveAndOffAfterTwoQuiet) {
  struct Step {
    double score;
    bool reporting;
  };
  // The scores sit on the edges of the two thresholds: 0.002 still counts as active while 0.0019
  // does not, and 0.0009 counts as quiet while 0.0015 does not. Scores between them move neither
  // count forward.
  const Step steps[] = {
      {0.002, false}, {0.01, false},  {0.0019, false},  // an in-between score clears the active count
      {0.002, false}, {0.003, false}, {0.002, true},    // third active in a row
      {0.0, true},    {0.0015, true},                   // in-between clears the quiet count
      {0.0009, true}, {0.0, false},                     // second quiet in a row
  };
  MotionHysteresis h = NewMotionHysteresis();
  int i = 0;
  for (const Step& s : steps) EXPECT_EQ(h.Update(s.score), s.reporting) << "step " << i++;
  // Two active scores leave the count one short of switching on. Without the reset the third would
  // report, so a false result shows that the count was cleared.
  h.Update(0.01);
  h.Update(0.01);
  h.Reset();
  EXPECT_FALSE(h.Update(0.01)) << "reset clears the counters";
}

TEST(MotionDetectionProcessor, ScalesHistoryToTheAnalysedFrameRate) {
  struct Case {
    int64_t history;
    int fps, skip;
    int64_t want;
  } cases[] = {{500, 2, 0, 333}, {500, 30, 0, 5000}, {500, 1, 4, 50}, {500, 0, 0, 500}, {0, 2, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(ScaleHistoryToSampleRate(c.history, c.fps, c.skip), c.want)
        << c.history << " at " << c.fps << " fps skip " << c.skip;
  }
}

// Supplies processors and frames for one stream. Googletest builds a new fixture for each test, so
// no model or noise state passes from one test to the next.
class ProcessorTest : public ::testing::Test {
 protected:
  static constexpr int kW = 320;
  static constexpr int kH = 180;

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed
  // Initialize marks the test as failed and the processor is still returned.
  std::unique_ptr<MotionDetectionProcessor> Make(ProcessorConfig cfg = {}) {
    auto p = std::make_unique<MotionDetectionProcessor>("motion_detection", "hub/cam");
    EXPECT_TRUE(p->Initialize(cfg));
    return p;
  }
  framecapture::FramePtr Still(int w = kW, int h = kH) {
    auto px = TexturedScene(w, h);
    AddNoise(px, rng_, 2);
    return MakeFrame(std::move(px), w, h, "hub/cam");
  }
  // The left edge is w / 10 + step * w / 40 and the side w / 10. At 320 x 180, step 0 covers x 32
  // to 64 and step 4 covers x 64 to 96, so neighbouring steps overlap by three quarters.
  framecapture::FramePtr Square(int step, int w = kW, int h = kH) {
    auto px = TexturedScene(w, h);
    AddNoise(px, rng_, 2);
    DrawSquare(px, w, h, w / 10 + step * w / 40, h / 3, w / 10, 250);
    return MakeFrame(std::move(px), w, h, "hub/cam");
  }
  // Returns null both for a skipped frame, which is a success without a result, and for an error,
  // which also fails the test. Callers may dereference the result directly only where no frame is
  // skipped.
  ResultPtr Process(MotionDetectionProcessor& p, const framecapture::FramePtr& f) {
    auto r = p.ProcessFrame(Ctx::Background(), f);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : nullptr;
  }
  void WarmUp(MotionDetectionProcessor& p, int frames = 40) {
    for (int i = 0; i < frames; ++i) Process(p, Still());
  }

  // The fixed seed makes the noise, and with it the scores, repeat from run to run. Adding or
  // removing a frame shifts the noise of the frames after it.
  std::mt19937 rng_{1};
};

TEST_F(ProcessorTest, ReportsAMovingSquareWithBoxesInFramePixels) {
  // Twice the fixture's width and height, so a box given in pixels of a 320 x 180 image would miss
  // the square.
  const int w = 640, h = 360;
  auto p = Make();
  for (int i = 0; i < 40; ++i) Process(*p, Still(w, h));
  std::vector<bool> detected;
  ResultPtr last;
  for (int i = 0; i < 5; ++i) {
    last = Process(*p, Square(i, w, h));
    ASSERT_TRUE(last);
    detected.push_back(last->IsDetected);
    EXPECT_GT(last->Confidence, 0.002);
    EXPECT_EQ(last->BoundingBoxes.empty(), !last->IsDetected) << "boxes only while reporting";
  }
  // All five scores are above the active threshold, so the two leading false values come from the
  // switching rule and not from weak motion.
  EXPECT_EQ(detected, (std::vector<bool>{false, false, true, true, true}));
  ASSERT_EQ(last->BoundingBoxes.size(), 1u);
  const BoundingBox& b = last->BoundingBoxes[0];
  // The place of the last square, step 4: x 128 to 192 and y 120 to 184. The box may be larger
  // than the square but has to contain it.
  const int sx = w / 10 + 4 * w / 40, sy = h / 3, size = w / 10;
  EXPECT_LE(b.X, sx);
  EXPECT_LE(b.Y, sy);
  EXPECT_GE(b.X + b.Width, sx + size);
  EXPECT_GE(b.Y + b.Height, sy + size);
  EXPECT_EQ(b.Label, "motion");
  EXPECT_DOUBLE_EQ(b.Confidence, last->Confidence);
  EXPECT_EQ(last->ProcessorType, "motion_detection");
  EXPECT_EQ(last->StreamID, "hub/cam");
  EXPECT_EQ(last->Timestamp, last->Frame->Timestamp);
  EXPECT_EQ(last->DetectionData.size(), 11u);
  // 40 still frames and 5 with the square.
  EXPECT_EQ(std::get<int64_t>(last->DetectionData.at("frame_count")), 45);
  EXPECT_EQ(std::get<int64_t>(last->DetectionData.at("objects")), 1);
  EXPECT_EQ(std::get<bool>(last->Metadata.at("mask_enabled")), false);

  // While reporting, a quiet frame still reports, with confidence 0 and no
  // boxes; the second quiet frame ends it.
  auto quiet = Process(*p, Still(w, h));
  EXPECT_TRUE(quiet->IsDetected);
  EXPECT_EQ(quiet->Confidence, 0);
  EXPECT_TRUE(quiet->BoundingBoxes.empty());
  EXPECT_FALSE(Process(*p, Still(w, h))->IsDetected);
}

// A clock on which each reading is 5 ms after the last: every frame takes
// 5 ms to process.
class SlowClock : public FakeClock {
 public:
  MonoTime Monotonic() const override { return FakeClock::Monotonic() + 5ms * readings_++; }

 private:
  // Mutable because Monotonic() is const, yet each call has to move the count on.
  mutable std::atomic<int64_t> readings_{0};
};

// What a running processor writes at info level and above stays short: the
// per-frame telemetry is a debug line, a change of the reporting state
// included; frames over the processing time limit are one warning, then a
// count once a minute.
TEST_F(ProcessorTest, TelemetryIsDebugAndSlowFramesWarnOnceThenCount) {
  LogCapture log(logger::Level::kInfo);
  auto p = Make();
  WarmUp(*p);
  bool reported = false;
  // Stops at the first reported frame, so the check below covers the change of the reporting state
  // as well as the frames before it.
  for (int i = 0; i < 8 && !reported; ++i) reported = Process(*p, Square(i))->IsDetected;
  ASSERT_TRUE(reported);
  EXPECT_FALSE(log.Contains("intensity=")) << log.Text();

  // Declared before the processor that holds a pointer to it, so it is destroyed after it.
  SlowClock clock;
  ProcessorConfig cfg;
  cfg.MaxProcessingTimeMs = 1;
  MotionDetectionProcessor slow("motion_detection", "hub/slow", &clock);
  ASSERT_TRUE(slow.Initialize(cfg));
  for (int i = 0; i < 5; ++i) Process(slow, Still());
  // Exactly 5 means that the start and end of the measured time are neighbouring readings. One
  // more reading of the clock between them would make it 10.
  EXPECT_EQ(slow.Stats().LastProcessingTimeMs, 5);
  EXPECT_EQ(log.Count("Processing time exceeded limit: "), 1) << log.Text();
  // The line break right after the limit shows that the first warning carries no count.
  EXPECT_TRUE(log.Contains("Processing time exceeded limit: 5ms > 1ms\n")) << log.Text();
  clock.Advance(1min);
  Process(slow, Still());
  EXPECT_EQ(log.Count("Processing time exceeded limit: "), 2) << log.Text();
  // Frames 2 to 5 were over the limit without a line of their own, which makes the 4. The sixth
  // frame is the one that writes this line.
  EXPECT_TRUE(log.Contains("Processing time exceeded limit: 5ms > 1ms (4 more in the last 1m0s)")) << log.Text();
}

// A new model has no background: its first frames read as foreground even in
// a still scene, so they teach it without being reported; after a reset too.
TEST_F(ProcessorTest, ANewModelLearnsItsFirstFramesWithoutReporting) {
  auto p = Make();
  // The second round runs on the model emptied by the Reset() at the end of the first.
  for (int round = 0; round < 2; ++round) {
    std::vector<double> scores;
    for (int i = 0; i < 4; ++i) {
      // Four frames go past the point where three active scores in a row would switch reporting
      // on, so the switching rule alone cannot account for the silence.
      auto r = Process(*p, Square(i));
      EXPECT_FALSE(r->IsDetected) << "round " << round << " frame " << i;
      scores.push_back(r->Confidence);
    }
    EXPECT_GT(scores[0], 0.5) << "the first frame of a model is all foreground";
    bool reported = false;
    // Leaves four more frames, enough for three active ones in a row if counting starts only after
    // the warm-up.
    for (int i = 4; i < 8 && !reported; ++i) reported = Process(*p, Square(i))->IsDetected;
    EXPECT_TRUE(reported) << "motion after the warm-up is reported";
    ASSERT_TRUE(p->Reset());
  }
}

TEST_F(ProcessorTest, SkipsFramesAndCountsThem) {
  ProcessorConfig cfg;
  cfg.FrameSkipCount = 2;
  auto p = Make(cfg);
  std::vector<int> analysed;
  for (int n = 1; n <= 7; ++n) {
    if (Process(*p, Still())) analysed.push_back(n);
  }
  // With a skip count of 2, one frame is analysed and the next two are passed over.
  EXPECT_EQ(analysed, (std::vector<int>{1, 4, 7}));
  ProcessorStats s = p->Stats();
  // Skipped frames count as processed too: of the 7, frames 2, 3, 5 and 6 were skipped.
  EXPECT_EQ(s.FramesProcessed, 7);
  EXPECT_EQ(s.FramesSkipped, 4);
  auto r = Process(*p, Still());  // frame 8: skipped
  EXPECT_FALSE(r);
  for (int i = 0; i < 2; ++i) Process(*p, Still());
  // Frames 8 and 9 are skipped and 10 is analysed, which takes the 4 skipped frames to 6.
  EXPECT_EQ(std::get<int64_t>(p->GetStats().at("frames_skipped")), 6);
}

TEST_F(ProcessorTest, ReadsParametersAndFallsBackOnWrongKinds) {
  // The kind stored in the map matters: history is read only as an integer and var_threshold only
  // as a real number. A value of the other kind, or 0, gives way to the default of 500 or 16.0
  // without an error.
  struct Case {
    const char* name;
    ValueMap params;
    int fps;
    int64_t history;
    double var_threshold;
  } cases[] = {
      {"defaults at 2 fps", {}, 2, 333, 16.0},
      {"no scaling without a frame rate", {}, 0, 500, 16.0},
      {"history as a real number", {{"history", 300.0}}, 0, 500, 16.0},
      {"history 0", {{"history", int64_t{0}}}, 0, 500, 16.0},
      {"history 900", {{"history", int64_t{900}}}, 0, 900, 16.0},
      {"var_threshold 0", {{"var_threshold", 0.0}}, 0, 500, 16.0},
      {"var_threshold as an integer", {{"var_threshold", int64_t{30}}}, 0, 500, 16.0},
      {"var_threshold 25", {{"var_threshold", 25.0}}, 0, 500, 25.0},
  };
  for (const Case& c : cases) {
    ProcessorConfig cfg;
    cfg.Parameters = c.params;
    cfg.FrameRate = c.fps;
    auto p = Make(cfg);
    auto r = Process(*p, Still());
    ASSERT_TRUE(r) << c.name;
    // The metadata shows the values in use after defaults and scaling, not the parameters as they
    // were passed.
    EXPECT_EQ(std::get<int64_t>(r->Metadata.at("history")), c.history) << c.name;
    EXPECT_EQ(std::get<double>(r->Metadata.at("var_threshold")), c.var_threshold) << c.name;
  }
}

TEST_F(ProcessorTest, ApplyConfigRebuildsTheModelOnlyWhenItsSettingsChange) {
  LogCapture log;
  auto p = Make();
  WarmUp(*p);
  for (int i = 0; i < 3; ++i) Process(*p, Square(i));
  ASSERT_TRUE(Process(*p, Square(3))->IsDetected);

  // Same history and threshold: the model and the reporting state stay.
  ASSERT_TRUE(p->ApplyConfig(ProcessorConfig{}));
  EXPECT_FALSE(log.Contains("Rebuilt background model"));
  // One frame is enough to prove that the state was kept, since a cleared one would need three
  // active frames to report again.
  EXPECT_TRUE(Process(*p, Square(4))->IsDetected);

  ProcessorConfig changed;
  changed.Parameters["var_threshold"] = 20.0;
  ASSERT_TRUE(p->ApplyConfig(changed));
  EXPECT_TRUE(
      log.Contains("Rebuilt background model for stream hub/cam (history 500 -> 500, var_threshold 16.0 -> 20.0)"));
  auto r = Process(*p, Square(5));
  EXPECT_FALSE(r->IsDetected) << "a new model starts with reporting off";
  EXPECT_EQ(std::get<double>(r->Metadata.at("var_threshold")), 20.0);
  EXPECT_TRUE(log.Contains("Updated config for stream hub/cam"));
}

TEST_F(ProcessorTest, MaskZonesExcludeMotionAndFollowApplyConfig) {
  ProcessorConfig cfg;
  // Left half of the 16 x 16 grid.
  cfg.Parameters["mask_zones"] = std::vector<MaskZone>{{0, 0, 8, 16}};
  auto p = Make(cfg);
  EXPECT_TRUE(std::get<bool>(Process(*p, Still())->Metadata.at("mask_enabled")));
  WarmUp(*p);
  for (int i = 0; i < 5; ++i) {
    auto r = Process(*p, Square(i));  // x from 32 to 112: inside the left half
    EXPECT_EQ(r->Confidence, 0) << "frame " << i;
    EXPECT_EQ(std::get<double>(r->DetectionData.at("foreground")), 0);
    EXPECT_FALSE(r->IsDetected);
  }

  // Without the key the mask stays; an empty list removes it.
  ProcessorConfig no_key;
  ASSERT_TRUE(p->ApplyConfig(no_key));
  EXPECT_EQ(p->GetMaskConfig().Zones.size(), 1u);
  ProcessorConfig empty;
  empty.Parameters["mask_zones"] = std::vector<MaskZone>{};
  ASSERT_TRUE(p->ApplyConfig(empty));
  EXPECT_TRUE(p->GetMaskConfig().Zones.empty());
  // Step 6 covers x 80 to 112, still inside the half that was masked, so a score here shows that
  // the mask is gone.
  EXPECT_GT(Process(*p, Square(6))->Confidence, 0.002);

  // A zone over the whole grid excludes every pixel.
  ASSERT_TRUE(p->UpdateMask(MaskConfig{{{0, 0, 16, 16}}, 16, 16}));
  for (int i = 7; i < 10; ++i) {
    auto r = Process(*p, Square(i));
    EXPECT_EQ(std::get<double>(r->DetectionData.at("foreground")), 0);
    EXPECT_EQ(r->Confidence, 0);
  }
  // A grid with a dimension of 0 is refused even when it has no zones.
  EXPECT_FALSE(p->UpdateMask(MaskConfig{{}, 0, 16}));
  EXPECT_TRUE(p->UpdateMask(std::nullopt));
  EXPECT_EQ(p->GetMaskConfig(), MaskConfig{});
}

TEST_F(ProcessorTest, ResetKeepsTheMaskAndClearsTheRest) {
  ProcessorConfig cfg;
  // The last cell of the grid starts at x 300, far from the squares used here, so the mask is set
  // without hiding their motion.
  cfg.Parameters["mask_zones"] = std::vector<MaskZone>{{15, 15, 1, 1}};
  auto p = Make(cfg);
  WarmUp(*p);
  for (int i = 0; i < 4; ++i) Process(*p, Square(i));
  ASSERT_TRUE(p->Reset());
  EXPECT_EQ(p->Stats().FramesProcessed, 0);
  EXPECT_EQ(p->Stats().DetectionsCount, 0);
  EXPECT_EQ(p->GetMaskConfig().Zones.size(), 1u);
  auto r = Process(*p, Still());
  EXPECT_FALSE(r->IsDetected);
  EXPECT_EQ(std::get<int64_t>(r->DetectionData.at("frame_count")), 1);
  EXPECT_TRUE(std::get<bool>(r->Metadata.at("mask_enabled")));
}

TEST_F(ProcessorTest, LifecycleErrors) {
  auto p = Make();
  EXPECT_EQ(p->Initialize({}).error().Message(), "processor already initialized");
  // Has a size but no pixel data, so the conversion fails before the frame is counted.
  auto empty = std::make_shared<framecapture::Frame>();
  empty->Width = kW;
  empty->Height = kH;
  auto r = p->ProcessFrame(Ctx::Background(), empty);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to convert frame to mat: failed to create Mat from frame data"))
      << r.error().Message();
  EXPECT_EQ(p->Stats().FramesProcessed, 0) << "not in the statistics";

  // Closing twice succeeds. After it, the calls that need the model fail with an error.
  EXPECT_TRUE(p->Close());
  EXPECT_TRUE(p->Close());
  EXPECT_FALSE(p->IsReady());
  EXPECT_EQ(p->ProcessFrame(Ctx::Background(), Still()).error().Message(), "processor not ready");
  EXPECT_EQ(p->Reset().error().Message(), "processor not initialized");
  EXPECT_EQ(p->UpdateMask(std::nullopt).error().Message(), "processor not initialized");
  EXPECT_TRUE(p->ApplyConfig({})) << "only stores the settings";
}

}  // namespace
}  // namespace brisol::frameprocessing
