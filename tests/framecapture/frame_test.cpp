/*
 * Saves small grey frames as JPEG files and checks both the file, decoded by the ffprobe and
 * ffmpeg commands, and the error text of refused saves.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "framecapture/frame.h"
#include "support/test_support.h"

namespace brisol::framecapture {
namespace {

TEST(Frame, SavesAGreyJPEGCreatingItsFolder) {
  testing::TempDir dir;
  Frame f;
  f.Width = 32;
  f.Height = 16;
  // The frame is 32 wide, so i % 32 is the column: columns 0 to 15 get 40, the rest 200.
  for (int i = 0; i < f.Width * f.Height; ++i) f.Pixels.push_back(static_cast<uint8_t>(i % 32 < 16 ? 40 : 200));
  const std::string folder = dir.Join("a/b");
  ASSERT_TRUE(f.SaveToFile(folder, "snap.jpg"));
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);

  // ffprobe and ffmpeg read what we wrote.
  std::string info;
  ASSERT_EQ(
      testing::RunCommand("ffprobe -v error -show_entries stream=codec_name,profile,pix_fmt,width,height -of csv=p=0 " +
                              folder + "/snap.jpg",
                          &info),
      0);
  EXPECT_EQ(info, "mjpeg,Baseline,32,16,gray\n");
  std::string raw;
  ASSERT_EQ(testing::RunCommand("ffmpeg -v error -i " + folder + "/snap.jpg -f rawvideo -pix_fmt gray -", &raw), 0);
  ASSERT_EQ(raw.size(), 32u * 16u);
  // Row 8, column 4 lies in the dark half and column 24 in the bright one; JPEG is lossy, hence
  // the tolerance of 6.
  EXPECT_NEAR(static_cast<uint8_t>(raw[8 * 32 + 4]), 40, 6);
  EXPECT_NEAR(static_cast<uint8_t>(raw[8 * 32 + 24]), 200, 6);
}

TEST(Frame, RefusesShortPixelDataAndUnwritablePlaces) {
  testing::TempDir dir;
  Frame f;
  f.Width = 4;
  f.Height = 4;
  // One byte short of the 4 x 4 = 16 needed.
  f.Pixels.assign(15, 0);
  auto st = f.SaveToFile(dir.Path(), "x.jpg");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "insufficient pixel data: got 15 bytes, expected 16 bytes for 4x4 frame");

  f.Pixels.assign(16, 0);
  // A regular file stands where the folder should go, so creating the folder must fail.
  testing::WriteFile(dir.Join("file"), "x");
  st = f.SaveToFile(dir.Join("file"), "x.jpg");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to create directory: ")) << st.error().Message();
  // Here the folder exists, but the name leads through subfolders that are not created for it.
  st = f.SaveToFile(dir.Path(), "no/such/dir.jpg");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to create file " + dir.Path() + "/no/such/dir.jpg: "));
}

}  // namespace
}  // namespace brisol::framecapture
