// hubdev clip run as a program against the moving test camera: the
// scene keeps moving, so the motion session is still open when the run
// ends, and the stop turns it into the run's one clip.
#include <gtest/gtest.h>

#include <regex>

#include "base/gotext.h"
#include "media_support/media.h"
#include "support/test_support.h"
#include "support/testcam.h"

namespace brisol::events {
namespace {

using namespace std::chrono_literals;

std::optional<SysTime> FirstTime(const std::string& text, const std::regex& re) {
  std::smatch m;
  if (!std::regex_search(text, m, re)) return std::nullopt;
  return ParseRFC3339(m[1].str());
}

TEST(ClipCommandIntegration, SessionOpenAtTheStopBecomesTheRunsClip) {
  auto cam = testing::TestCam::Start({.audio = "aac"});
  ASSERT_TRUE(cam) << cam.error().Message();
  testing::TempDir dir;
  std::string out;
  // A debounce longer than any pause of the test pattern's motion keeps the
  // whole run one session.
  int rc = testing::RunCommand(std::string(BRISOL_BINARY_DIR) + "/tools/hubdev/hubdev clip " + (*cam)->URL() +
                                   " --motion --run 20 --debounce 15 --log-level warning --dir " + dir.Path() + " 2>&1",
                               &out);
  ASSERT_EQ(rc, 0) << out;

  std::regex clip_line(R"(clip ready: (\S+) \((\S+) \.\. (\S+)\))");
  std::vector<std::smatch> clips;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), clip_line); it != std::sregex_iterator(); ++it) {
    clips.push_back(*it);
  }
  ASSERT_EQ(clips.size(), 1u) << out;
  EXPECT_NE(out.find("clips: 1;"), std::string::npos) << out;
  std::string path = clips[0][1].str();
  auto start = ParseRFC3339(clips[0][2].str());
  auto end = ParseRFC3339(clips[0][3].str());
  auto first_motion = FirstTime(out, std::regex(R"(motion at \S+ \((\S+)\))"));
  auto stopped = FirstTime(out, std::regex(R"(stopped at (\S+))"));
  ASSERT_TRUE(start && end && first_motion && stopped) << out;

  // From the pre-roll (or the first segment, when recording began less than
  // 5 s before the first motion) to the stop, within one segment. Segment
  // times run on the camera's clock from the first sample's wall time, so
  // the end may pass the stop by a little.
  EXPECT_GE(*start, *first_motion - 5s - 5ms);
  EXPECT_LE(*start, *first_motion - 3s);
  EXPECT_LE(*end, *stopped + 1s);
  EXPECT_GE(*end, *stopped - 5500ms);

  std::string probe = testing::Probe(path, "stream=codec_name,codec_tag_string:format=duration");
  EXPECT_NE(probe.find("codec_name=hevc"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_tag_string=hvc1"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
  auto at = probe.find("duration=");
  ASSERT_NE(at, std::string::npos) << probe;
  EXPECT_NEAR(std::stod(probe.substr(at + 9)), std::chrono::duration<double>(*end - *start).count(), 0.5);
  EXPECT_EQ(testing::DecodeErrors(path), "");
}

}  // namespace
}  // namespace brisol::events
