/*
 * Checks the arithmetic behind the motion analysis on small arrays whose results can be worked out
 * by hand. It covers correlation with and without a shift, statistics under a mask, cropping,
 * brightness compensation between a background and a current image, and the limits put on the
 * analyzer settings. The cases lean towards the edges: flat or empty input, masks that select
 * nothing, ties and saturation.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "frameprocessing/motion_analyzer.h"
#include "frameprocessing/motion_math.h"

namespace brisol::frameprocessing {
namespace {

TEST(MotionMath, PearsonTreatsFlatInputsByTheFloor) {
  const double floor = 0.001;
  std::vector<float> flat(10, 3.0f), flat2(10, 9.0f), ramp, neg;
  for (int i = 0; i < 10; ++i) {
    ramp.push_back(static_cast<float>(i));
    neg.push_back(static_cast<float>(-2 * i));
  }
  // A list whose spread is below the floor has no usable correlation. Two such lists count as
  // alike and score 1, while one beside a varying list scores 0, which avoids a division by almost
  // zero.
  EXPECT_DOUBLE_EQ(PearsonF32(flat, flat2, floor), 1.0) << "flat in both";
  EXPECT_DOUBLE_EQ(PearsonF32(flat, ramp, floor), 0.0) << "flat in one";
  EXPECT_DOUBLE_EQ(PearsonF32(ramp, flat, floor), 0.0) << "flat in the other";
  EXPECT_NEAR(PearsonF32(ramp, ramp, floor), 1.0, 1e-12);
  EXPECT_NEAR(PearsonF32(ramp, neg, floor), -1.0, 1e-12);
  // Sums over no pairs score 0, unlike two flat lists.
  EXPECT_DOUBLE_EQ(PearsonFromSums(0, 0, 0, 0, 0, 0, floor), 0.0);
  // Pairs beyond the shorter list are ignored.
  std::vector<float> longer = ramp;
  longer.push_back(-1000);
  EXPECT_NEAR(PearsonF32(ramp, longer, floor), 1.0, 1e-12);
}

TEST(MotionMath, ShiftedCorrelationFindsAShiftedCopyUnderTheMask) {
  const int w = 20, h = 16;
  std::vector<float> b(w * h), a(w * h, 0.0f);
  for (int i = 0; i < w * h; ++i) b[i] = static_cast<float>((i * 37) % 23);
  // a is b moved right by 2 and down by 1: a(x, y) = b(x - 2, y - 1).
  for (int y = 1; y < h; ++y) {
    for (int x = 2; x < w; ++x) a[y * w + x] = b[(y - 1) * w + (x - 2)];
  }
  std::vector<uint8_t> mask(w * h, 1);
  // The shift of 2 and 1 lies within a reach of 3. The top row and the two left columns of a stay
  // 0, so a full score also needs pixels without a partner in b to be left out.
  EXPECT_NEAR(ShiftedMaskedPearsonBest(a, b, mask, w, h, 3, 0.001), 1.0, 1e-9);
  EXPECT_LT(ShiftedMaskedPearsonBest(a, b, mask, w, h, 1, 0.001), 0.9) << "shift out of reach";
  std::vector<uint8_t> none(w * h, 0);
  EXPECT_DOUBLE_EQ(ShiftedMaskedPearsonBest(a, b, none, w, h, 2, 0.001), 0.0) << "no masked pixel scores 0";
}

TEST(MotionMath, MaskedStatisticsAndCrops) {
  std::vector<int16_t> v{10, -10, 4, 100};
  std::vector<uint8_t> m{1, 1, 0, 0};
  MaskedStats s = MaskedMeanStdDev(v, m);
  EXPECT_EQ(s.count, 2);
  EXPECT_DOUBLE_EQ(s.mean, 0);
  // The mask selects 10 and -10, and the squares are averaged over the count: sqrt(200 / 2) = 10.
  // Dividing by count - 1 would give about 14.1.
  EXPECT_DOUBLE_EQ(s.std_dev, 10);
  EXPECT_EQ(MaskedMeanStdDev(v, std::vector<uint8_t>(4, 0)).count, 0);
  EXPECT_DOUBLE_EQ(StdDevF32({}), 0);

  std::vector<uint8_t> img{0, 1, 2,  3,  //
                           4, 5, 6,  7,  //
                           8, 9, 10, 11};
  // The last two arguments are an exclusive end, not a size: columns 1 and 2 of rows 1 and 2.
  EXPECT_EQ(CropBytes(img, 4, 1, 1, 3, 3), (std::vector<uint8_t>{5, 6, 9, 10}));
}

TEST(MotionMath, GainCompensationShiftsByTheLimitedMedian) {
  struct Case {
    int offset;  // current = background + offset
    double max_delta;
    double want_delta;
    int want_pixel;  // a pixel after compensation (background 100)
  } cases[] = {
      {0, 40, 0, 100},     // no difference: unchanged
      {-5, 0.3, 0.3, 95},  // limited below half a level: unchanged
      {60, 40, -40, 120},  // limited to -40 and shifted
      {-30, 40, 30, 100},  // fully compensated
  };
  for (const Case& c : cases) {
    // Built anew for each case because the current image is changed in place.
    std::vector<uint8_t> bg(100, 100), cur(100, static_cast<uint8_t>(100 + c.offset));
    // The delta is the median of background minus current, held within plus or minus the limit and
    // added to the pixels. For offset 60, -60 becomes -40 and 160 drops to 120.
    double delta = CompensateGain(bg, cur, c.max_delta);
    EXPECT_DOUBLE_EQ(delta, c.want_delta) << "offset " << c.offset;
    EXPECT_EQ(cur[0], c.want_pixel) << "offset " << c.offset;
  }
  // Shifting down saturates at 0.
  std::vector<uint8_t> bg(100, 0), cur(100, 60);
  cur[0] = 10;
  // The one pixel at 10 does not move the median from -60, so it gets the same -40 as the rest.
  EXPECT_DOUBLE_EQ(CompensateGain(bg, cur, 40), -40);
  EXPECT_EQ(cur[0], 0);
  EXPECT_EQ(cur[1], 20);
}

TEST(MotionMath, MedianIsTheFirstValueReachingHalf) {
  std::vector<uint8_t> bg{10, 10, 10, 10}, cur{0, 0, 10, 10};
  EXPECT_EQ(MedianOfDiffInt16(bg, cur), 0) << "half the pixels at 0, half at 10: the lower one";
  cur = {0, 0, 0, 10};
  // The differences are 10, 10, 10 and 0. The 0 covers one pixel of four, short of half, so the
  // next value is taken.
  EXPECT_EQ(MedianOfDiffInt16(bg, cur), 10);
}

TEST(AnalyzerConfig, ClampsIntoUsableRanges) {
  AnalyzerConfig c;
  c.AnalysisWidth = 0;
  c.AnalysisHeight = -3;
  c.History = 0;
  c.MaskCleanupKernelSize = 4;
  c.MaskMergeKernelSize = 0;
  c.GlobalLightChangedRatio = 1.5;
  c.MinimumObjectFillRatio = -1;
  c.CropMinDimension = 0;
  c.GainCompensationMaxDelta = -2;
  // Unusable sizes return to 320 x 180, kernel sizes become odd (4 to 5, 0 to 1) and ratios are
  // held within 0 to 1.
  AnalyzerConfig k = c.Clamped();
  EXPECT_EQ(k.AnalysisWidth, 320);
  EXPECT_EQ(k.AnalysisHeight, 180);
  EXPECT_EQ(k.History, 1);
  EXPECT_EQ(k.MaskCleanupKernelSize, 5);
  EXPECT_EQ(k.MaskMergeKernelSize, 1);
  EXPECT_EQ(k.GlobalLightChangedRatio, 1.0);
  EXPECT_EQ(k.MinimumObjectFillRatio, 0.0);
  EXPECT_EQ(k.CropMinDimension, 1);
  EXPECT_EQ(k.GainCompensationMaxDelta, 0.0);
}

}  // namespace
}  // namespace brisol::frameprocessing
