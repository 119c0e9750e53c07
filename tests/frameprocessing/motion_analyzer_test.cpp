/*
 * Feeds sequences of grey pictures to the motion analyzer and checks its score, boxes and reject
 * counters. The analyzer learns a background from the frames it sees, so most tests first warm it
 * up on a still, noisy scene and then change the picture. The fixture keeps the scene and the
 * random generator, so that test frames continue the scene the model has learnt. The changes are
 * moving squares, light on part or all of the picture, excluded areas and blobs near the filter
 * limits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "frameprocessing/motion_analyzer.h"
#include "support/synthetic_capture.h"

namespace brisol::frameprocessing {
namespace {

using testing::AddNoise;
using testing::AddOffset;
using testing::DrawSquare;
using testing::TexturedScene;

// Frames of this size are analysed one to one, so boxes can be compared directly with the drawn
// coordinates.
constexpr int kW = 320;
constexpr int kH = 180;

class AnalyzerTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(DefaultAnalyzerConfig()); }
  // Replaces the analyzer, and with it all that was learnt; a test that calls this has to warm up
  // again.
  void Build(const AnalyzerConfig& cfg) {
    auto a = MotionAnalyzer::New(cfg);
    ASSERT_TRUE(a) << a.error().Message();
    analyzer_ = std::move(*a);
  }
  // A failed analysis is recorded as a test failure and gives an empty result, so the caller can
  // go on.
  MotionAnalysis Feed(const std::vector<uint8_t>& px, int w = kW, int h = kH) {
    auto r = analyzer_->Analyze(GreyImage{px.data(), w, h, 0});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : MotionAnalysis{};
  }
  // The still scene with fresh noise.
  std::vector<uint8_t> Still(int w = kW, int h = kH) {
    // Reuses the stored scene when the width matches and otherwise builds one for the size asked
    // for.
    auto px = scene_w_ == w ? scene_ : TexturedScene(w, h);
    AddNoise(px, rng_, 2);
    return px;
  }
  // Stores the scene for this size, so later calls of Still with the same size continue what the
  // model learnt here.
  void WarmUp(int frames = 40, int w = kW, int h = kH) {
    scene_ = TexturedScene(w, h);
    scene_w_ = w;
    for (int i = 0; i < frames; ++i) Feed(Still(w, h), w, h);
  }

  std::unique_ptr<MotionAnalyzer> analyzer_;
  // A fixed seed, and a new fixture for each test, make the noise repeatable.
  std::mt19937 rng_{42};
  std::vector<uint8_t> scene_ = TexturedScene(kW, kH);
  int scene_w_ = kW;
};

TEST_F(AnalyzerTest, StillNoisySceneGivesNoMotionAfterWarmUp) {
  WarmUp();
  for (int i = 0; i < 30; ++i) {
    MotionAnalysis a = Feed(Still());
    EXPECT_EQ(a.Score, 0) << "frame " << i;
    EXPECT_TRUE(a.Boxes.empty());
    EXPECT_FALSE(a.GlobalReject);
  }
}

TEST_F(AnalyzerTest, MovingSquareGivesOneBoxThatContainsIt) {
  // Frames twice the analysis size: boxes are in analysis pixels.
  const int w = 2 * kW, h = 2 * kH;
  WarmUp(40, w, h);
  for (int i = 0; i < 10; ++i) {
    auto px = Still(w, h);
    // The square moves 24 pixels per frame, 12 in analysis pixels. In frame 1 it starts at x = 64,
    // so the box must cover 32 to 52 and may be at most 20 + 8 = 28 wide.
    const int x = 40 + 24 * i, y = 120, size = 40;
    DrawSquare(px, w, h, x, y, size, 250);
    MotionAnalysis a = Feed(px, w, h);
    ASSERT_EQ(a.Boxes.size(), 1u) << "frame " << i;
    const AnalysisRect& b = a.Boxes[0];
    EXPECT_LE(b.MinX, x / 2);
    EXPECT_LE(b.MinY, y / 2);
    EXPECT_GE(b.MaxX, (x + size) / 2);
    EXPECT_GE(b.MaxY, (y + size) / 2);
    EXPECT_LE(b.MaxX - b.MinX, size / 2 + 8) << "the box hugs the square";
    EXPECT_EQ(a.Objects, 1);
    EXPECT_GT(a.Score, 0.002);
    // With one accepted object and nothing suppressed, the three values agree.
    EXPECT_DOUBLE_EQ(a.Score, a.Intensity);
    EXPECT_DOUBLE_EQ(a.Score, a.Accepted);
  }
}

TEST_F(AnalyzerTest, GlobalBrightnessStepIsCompensated) {
  WarmUp();
  for (int i = 0; i < 5; ++i) {
    auto px = Still();
    AddOffset(px, 25);
    MotionAnalysis a = Feed(px);
    EXPECT_EQ(a.Score, 0) << "frame " << i;
    EXPECT_TRUE(a.Boxes.empty());
    // The delta is the correction, not the change: 25 levels brighter gives about -25.
    EXPECT_NEAR(a.GainDelta, -25, 1) << "frame " << i;
  }
}

TEST_F(AnalyzerTest, LitPatchIsRejectedAsLighting) {
  WarmUp();
  // A patch brightening by a few levels per frame, its texture kept: the
  // background model flags it, but it is only light.
  int rejected = 0;
  for (int level = 6; level <= 60; level += 6) {
    auto px = Still();
    // The patch has 100 x 60 = 6000 of 57600 pixels, about 10 %. That is too few to move the
    // median, so gain compensation does not hide it.
    for (int y = 60; y < 120; ++y) {
      for (int x = 100; x < 200; ++x) {
        auto& p = px[static_cast<size_t>(y) * kW + x];
        p = static_cast<uint8_t>(std::min(255, p + level));
      }
    }
    MotionAnalysis a = Feed(px);
    EXPECT_TRUE(a.Boxes.empty()) << "level " << level;
    EXPECT_EQ(a.Score, 0);
    // Not every frame has to count a rejected blob; only the sum over the ten levels must be above
    // 0.
    rejected += static_cast<int>(a.RejectedLighting);
  }
  EXPECT_GT(rejected, 0) << "the patch was seen and judged to be lighting";
}

TEST_F(AnalyzerTest, ChangeOverMuchOfThePictureKeepingItsStructureIsGlobalLighting) {
  WarmUp();
  auto px = Still();
  // Light falls on the upper part of the picture, fading out towards its
  // middle: under half the pixels change, so the median difference stays 0
  // and gain compensation leaves it to the global lighting test.
  for (int y = 0; y < 80; ++y) {
    // Full strength down to row 49, then a linear fade: row 65 gets 60 * 15 / 30 = 30 and row 79
    // gets 2. The 80 rows are 44 % of the 180.
    const int offset = y < 50 ? 60 : 60 * (80 - y) / 30;
    for (int x = 0; x < kW; ++x) {
      auto& p = px[static_cast<size_t>(y) * kW + x];
      p = static_cast<uint8_t>(std::min(255, p + offset));
    }
  }
  MotionAnalysis a = Feed(px);
  EXPECT_TRUE(a.GlobalReject);
  EXPECT_GT(a.Foreground, 0.3);
  EXPECT_GE(a.StructureCorr, 0.6);
  EXPECT_EQ(a.Score, 0);
  EXPECT_TRUE(a.Boxes.empty());
}

TEST_F(AnalyzerTest, ExcludedPixelsCountNowhere) {
  // 0 excludes a pixel and 255 keeps it; here the left half is excluded.
  std::vector<uint8_t> mask(kW * kH, 255);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW / 2; ++x) mask[y * kW + x] = 0;
  }
  // The mask is scaled to the analysis size: a half-size mask works alike.
  std::vector<uint8_t> half(kW / 2 * kH / 2, 255);
  for (int y = 0; y < kH / 2; ++y) {
    for (int x = 0; x < kW / 4; ++x) half[y * (kW / 2) + x] = 0;
  }
  for (auto* m : {&mask, &half}) {
    // Builds a fresh analyzer, so the second mask does not profit from what was learnt under the
    // first.
    SetUp();
    const int mw = m == &mask ? kW : kW / 2;
    const int mh = m == &mask ? kH : kH / 2;
    analyzer_->SetExclusionMask(GreyImage{m->data(), mw, mh, 0});
    WarmUp();
    for (int i = 0; i < 6; ++i) {
      auto px = Still();
      // The last square ends at 10 + 60 + 30 = 100, well inside the excluded 160 columns.
      DrawSquare(px, kW, kH, 10 + 12 * i, 60, 30, 250);
      MotionAnalysis a = Feed(px);
      EXPECT_EQ(a.Foreground, 0) << "frame " << i;
      EXPECT_EQ(a.Score, 0);
    }
    // Outside the excluded half the same square is seen.
    auto px = Still();
    DrawSquare(px, kW, kH, 220, 60, 30, 250);
    EXPECT_EQ(Feed(px).Boxes.size(), 1u);
  }
  // An empty image removes the mask, and the next frame already sees a square on the left, without
  // a new warm-up.
  analyzer_->SetExclusionMask(GreyImage{});
  auto px = Still();
  DrawSquare(px, kW, kH, 20, 60, 30, 250);
  EXPECT_EQ(Feed(px).Boxes.size(), 1u) << "mask removed";
}

TEST_F(AnalyzerTest, BlobFiltersRejectSmallAndSparseBlobs) {
  struct Case {
    const char* name;
    double min_area_ratio;
    bool diagonal;  // a thin diagonal band instead of a 5 x 7 block
    int64_t small, sparse, objects;
  } cases[] = {
      {"35 pixels at the default minimum (ceil 34.56 = 35)", 0.0006, false, 0, 0, 1},
      {"35 pixels below a minimum of 36", 35.5 / (kW * kH), false, 1, 0, 0},
      {"a diagonal band fills under 8 % of its box", 0.0006, true, 0, 1, 0},
  };
  for (const Case& c : cases) {
    AnalyzerConfig cfg = DefaultAnalyzerConfig();
    // The ratio becomes a pixel count by rounding up: 0.0006 * 57600 = 34.56 needs 35 pixels,
    // which the 5 x 7 block just has, while 35.5 / 57600 needs 36.
    cfg.MinimumObjectAreaRatio = c.min_area_ratio;
    Build(cfg);
    WarmUp();
    auto px = Still();
    if (c.diagonal) {
      // 120 rows of 5 pixels make 600 in a box of 124 x 120 = 14880, about 4 %. The band is large
      // enough to pass the area filter and falls to the fill test alone.
      for (int i = 0; i < 120; ++i) {
        for (int t = -2; t <= 2; ++t) px[static_cast<size_t>(30 + i) * kW + 100 + i + t] = 250;
      }
    } else {
      for (int y = 80; y < 87; ++y) {
        for (int x = 150; x < 155; ++x) px[y * kW + x] = 250;
      }
    }
    MotionAnalysis a = Feed(px);
    EXPECT_EQ(a.RejectedSmall, c.small) << c.name;
    EXPECT_EQ(a.RejectedSparse, c.sparse) << c.name;
    EXPECT_EQ(a.Objects, c.objects) << c.name;
    if (c.objects == 1) {
      EXPECT_DOUBLE_EQ(a.Score, 35.0 / (kW * kH)) << c.name;
      ASSERT_EQ(a.Boxes.size(), 1u);
      // The block covers columns 150 to 154 and rows 80 to 86.
      EXPECT_EQ(a.Boxes[0], (AnalysisRect{150, 80, 155, 87})) << "maximum corner exclusive";
    }
  }
}

TEST_F(AnalyzerTest, ForegroundCapSuppressesTheScoreOnly) {
  AnalyzerConfig cfg = DefaultAnalyzerConfig();
  cfg.MaximumForegroundAreaRatio = 0.5;
  Build(cfg);
  WarmUp();
  // Another scene altogether: no structure in common with the background.
  std::vector<uint8_t> other(kW * kH);
  std::mt19937 rng(3);
  // Random pixels do not correlate with the scene, so the global lighting test does not apply and
  // the area cap alone empties the score and boxes. The foreground share is still reported.
  for (auto& p : other) p = static_cast<uint8_t>(rng() % 256);
  MotionAnalysis a = Feed(other);
  EXPECT_FALSE(a.GlobalReject);
  EXPECT_GT(a.Foreground, 0.5);
  EXPECT_EQ(a.Score, 0);
  EXPECT_TRUE(a.Boxes.empty());
}

TEST_F(AnalyzerTest, FirstFrameAfterCreationOrResetRunsWithoutBackground) {
  // Round 0 meets a new analyzer, round 1 one that was warmed up and then reset. Both must take a
  // brighter first frame without comparing it to anything.
  for (int round = 0; round < 2; ++round) {
    auto px = Still();
    AddOffset(px, 30);
    MotionAnalysis a = Feed(px);
    EXPECT_EQ(a.GainDelta, 0) << "round " << round;
    EXPECT_EQ(a.RejectedLighting, 0);
    EXPECT_FALSE(a.GlobalReject);
    WarmUp();
    ASSERT_TRUE(analyzer_->Reset());
  }
}

// A mature model learns slowly and its background is read only every few
// frames; between readings brightness steps are still compensated and
// objects anywhere in the picture, its corners included, still found.
TEST_F(AnalyzerTest, MatureModelCompensatesAndFindsObjectsEverywhere) {
  AnalyzerConfig cfg = DefaultAnalyzerConfig();
  cfg.History = 120;  // mature after 60 frames; the background read every third
  Build(cfg);
  WarmUp(80);
  // Six frames span two cycles of three, so frames with and without a background reading are both
  // covered.
  for (int i = 0; i < 6; ++i) {
    auto px = Still();
    AddOffset(px, 25);
    MotionAnalysis a = Feed(px);
    EXPECT_EQ(a.Score, 0) << "frame " << i;
    EXPECT_NEAR(a.GainDelta, -25, 1) << "frame " << i;
  }
  WarmUp(80);
  // The corner squares stand still for all six frames; the slowly learning model must not absorb
  // them into the background.
  for (int i = 0; i < 6; ++i) {
    auto px = Still();
    DrawSquare(px, kW, kH, 0, 0, 20, 250);              // top left corner
    DrawSquare(px, kW, kH, kW - 20, kH - 20, 20, 250);  // bottom right corner
    DrawSquare(px, kW, kH, 140 + 4 * i, 80, 20, 250);   // the middle
    MotionAnalysis a = Feed(px);
    ASSERT_EQ(a.Boxes.size(), 3u) << "frame " << i;
    EXPECT_EQ(a.Boxes[0], (AnalysisRect{0, 0, 20, 20})) << "frame " << i;
    EXPECT_EQ(a.Boxes[2], (AnalysisRect{kW - 20, kH - 20, kW, kH})) << "frame " << i;
  }
}

TEST_F(AnalyzerTest, ReportsBadFramesAndAClosedModel) {
  // An empty image already fails at the resize, before the model is touched; after Close a good
  // frame gets as far as the model and fails there.
  auto r = analyzer_->Analyze(GreyImage{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("resize: ")) << r.error().Message();
  analyzer_->Close();
  auto px = Still();
  r = analyzer_->Analyze(GreyImage{px.data(), kW, kH, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mog2 apply: mog2: closed");
}

}  // namespace
}  // namespace brisol::frameprocessing
