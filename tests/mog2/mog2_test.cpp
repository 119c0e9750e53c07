/*
 * Exercises a background-subtraction model through its C++ wrapper and through the C-style entry
 * points. Frames go in one byte per pixel, each Apply updates the model and fills a mask of the
 * same size, and Background copies out what has been learned. A background exists only once a
 * frame has been applied, so the order of calls matters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "mog2/mog2.h"

namespace brisol::mog2 {
namespace {

constexpr int kW = 32;
constexpr int kH = 24;

TEST(MOG2, LearnsABackgroundAndFlagsWhatDiffers) {
  auto model = MOG2::New(50, 16.0, false);
  ASSERT_TRUE(model) << model.error().Message();
  std::vector<uint8_t> frame(kW * kH, 90), fg(kW * kH), bg(kW * kH);

  auto none = model->Background(bg, kW, kH);
  ASSERT_TRUE(none);
  // Having no background yet is a successful call that returns false, not an error.
  EXPECT_FALSE(*none) << "no background before the first frame";

  for (int i = 0; i < 30; ++i) ASSERT_TRUE(model->Apply(frame, kW, kH, -1, fg));
  auto copied = model->Background(bg, kW, kH);
  ASSERT_TRUE(copied);
  EXPECT_TRUE(*copied);
  EXPECT_EQ(bg[5], 90);
  EXPECT_EQ(fg[5], 0);

  // Only the pixel at column 4, row 3 (index 100) changes, so the rest of the mask must stay 0.
  frame[3 * kW + 4] = 250;
  ASSERT_TRUE(model->Apply(frame, kW, kH, -1, fg));
  EXPECT_EQ(fg[3 * kW + 4], 255) << "8-bit mask, shadows off";
  EXPECT_EQ(fg[0], 0);
}

TEST(MOG2, RefusesWrongSizesAndClosedHandles) {
  auto model = MOG2::New(10, 16.0, false);
  ASSERT_TRUE(model);
  // One byte short: 767 instead of the 768 that 32 x 24 needs.
  std::vector<uint8_t> frame(kW * kH), fg(kW * kH), small(kW * kH - 1);
  struct Case {
    std::vector<uint8_t>* in;
    std::vector<uint8_t>* out;
    int w;
    int h;
  } cases[] = {{&small, &fg, kW, kH}, {&frame, &small, kW, kH}, {&frame, &fg, 0, kH}, {&frame, &fg, kW, -1}};
  for (const Case& c : cases) {
    auto st = model->Apply(*c.in, c.w, c.h, -1, *c.out);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kBufferSizeMismatch));
    EXPECT_EQ(st.error().Message(), "mog2: buffer size mismatch");
  }
  // No frame has been applied here, yet the size error is reported rather than a plain false.
  EXPECT_TRUE(Is(model->Background(small, kW, kH).error(), kBufferSizeMismatch));

  model->Close();
  model->Close();  // harmless
  // The buffers are of the right size, so the error can come only from the closed handle.
  EXPECT_EQ(model->Apply(frame, kW, kH, -1, fg).error().Message(), "mog2: closed");
  EXPECT_EQ(model->Background(fg, kW, kH).error().Message(), "mog2: closed");
}

// Zero means different things here: success for Mog2_Apply, but nothing copied for
// Mog2_Background, which returns 1 after a copy.
TEST(MOG2, EntryPointsReportTheirStatusCodes) {
  std::vector<uint8_t> frame(kW * kH), out(kW * kH);
  EXPECT_EQ(Mog2_Apply(nullptr, frame.data(), kW, kH, out.data(), -1), -1);
  EXPECT_EQ(Mog2_Background(nullptr, out.data(), kW, kH), 0);
  Mog2_Close(nullptr);

  Mog2Handle h = Mog2_Create(20, 16.0, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Mog2_Apply(h, frame.data(), kW, kH, nullptr, -1), -1);
  EXPECT_EQ(Mog2_Apply(h, frame.data(), kW, kH, out.data(), -1), 0);
  // A background of another size than asked for is not copied.
  EXPECT_EQ(Mog2_Background(h, out.data(), kW / 2, kH), 0);
  EXPECT_EQ(Mog2_Background(h, out.data(), kW, kH), 1);
  Mog2_Close(h);
}

}  // namespace
}  // namespace brisol::mog2
