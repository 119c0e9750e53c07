#include <gtest/gtest.h>
#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>

#include "framecapture/frame.h"
#include "support/test_support.h"

namespace brisol::framecapture {
namespace {

TEST(Frame, SavesAGreyJPEGCreatingItsFolder) {
  testing::TempDir dir;
  Frame f;
  f.Width = 32;
  f.Height = 16;
  for (int i = 0; i < f.Width * f.Height; ++i) f.Pixels.push_back(static_cast<uint8_t>(i % 32 < 16 ? 40 : 200));
  const std::string folder = dir.Join("a/b");
  ASSERT_TRUE(f.SaveToFile(folder, "snap.jpg"));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);

  cv::Mat back = cv::imread(folder + "/snap.jpg", cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(back.channels(), 1);
  EXPECT_EQ(back.cols, 32);
  EXPECT_EQ(back.rows, 16);
  EXPECT_NEAR(back.at<uint8_t>(8, 4), 40, 6);
  EXPECT_NEAR(back.at<uint8_t>(8, 24), 200, 6);
}

TEST(Frame, RefusesShortPixelDataAndUnwritablePlaces) {
  testing::TempDir dir;
  Frame f;
  f.Width = 4;
  f.Height = 4;
  f.Pixels.assign(15, 0);
  auto st = f.SaveToFile(dir.Path(), "x.jpg");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "insufficient pixel data: got 15 bytes, expected 16 bytes for 4x4 frame");

  f.Pixels.assign(16, 0);
  testing::WriteFile(dir.Join("file"), "x");
  st = f.SaveToFile(dir.Join("file"), "x.jpg");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to create directory: ")) << st.error().Message();
  st = f.SaveToFile(dir.Path(), "no/such/dir.jpg");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to create file " + dir.Path() + "/no/such/dir.jpg: "));
}

}  // namespace
}  // namespace brisol::framecapture
