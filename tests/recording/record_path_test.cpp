/*
 * Checks how recording paths are built from a template and read back into a start time and a path
 * name. Encoding and decoding have to be inverse to each other down to the microsecond, and a file
 * name that does not fit must leave the target as it was. The helpers for the fixed folder, the
 * extension and zero padding are tested at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "recording/segments/record_path.h"

namespace brisol::segments {
namespace {

// tm counts years from 1900 and months from 0. With tm_isdst at -1, mktime itself works out
// whether daylight saving applies, so the expected times hold in the machine's own time zone.
SysTime LocalTime(int y, int mo, int d, int h, int mi, int s, int micros) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

TEST(RecordPath, EncodeAndDecodeRoundTrip) {
  const std::string tmpl = "/r/%path/%Y-%m-%d_%H-%M-%S-%f";
  SysTime start = LocalTime(2026, 3, 1, 14, 5, 9, 42117);
  Path p{start, "a/b"};
  EXPECT_EQ(p.Encode(tmpl), "/r/a/b/2026-03-01_14-05-09-042117");

  Path back;
  ASSERT_TRUE(back.Decode(tmpl, "/r/a/b/2026-03-01_14-05-09-042117.mp4"));
  EXPECT_EQ(back.Start, start);
  EXPECT_EQ(back.PathName, "a/b");

  Path untouched{start, "keep"};
  EXPECT_FALSE(untouched.Decode(tmpl, "/r/a/b/notes.txt"));
  EXPECT_EQ(untouched.PathName, "keep");
  EXPECT_EQ(untouched.Start, start);
}

TEST(RecordPath, UnixSecondsAndRegexCharactersInTemplate) {
  // Parentheses and the dot in the template must match literally. The fraction 000250 is read as
  // 250 microseconds.
  Path p;
  ASSERT_TRUE(p.Decode("/seg (1)/%s.%f", "/seg (1)/1741000000.000250.ts"));
  EXPECT_EQ(p.Start, SysTime(std::chrono::seconds(1741000000)) + std::chrono::microseconds(250));
  Path zero;
  ASSERT_TRUE(zero.Decode("/x/%Y_%s", "/x/2025_0000000000"));
  EXPECT_EQ(zero.Start, LocalTime(2025, 1, 1, 0, 0, 0, 0));  // all-zero seconds count as absent
  Path unix_only{SysTime(std::chrono::seconds(1741000000)), ""};
  EXPECT_EQ(unix_only.Encode("%s"), "1741000000");
}

TEST(RecordPath, CommonPathAndExtension) {
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {{"/data/segments/ch/pr/%Y-%m-%d_%H-%M-%S-%f.mp4", "/data/segments/ch/pr"},
               {"%Y/x", ""},
               {"file.mp4", ""},
               {"/data/%path/%Y", "/data"},
               {"C:\\rec\\%Y", "C:\\rec"}};
  // The result ends at the last separator before the first placeholder, so a template without a
  // leading folder gives an empty string.
  for (const auto& c : cases) EXPECT_EQ(CommonPath(c.tmpl), c.want) << c.tmpl;
  EXPECT_EQ(PathAddExtension("/a/%Y", RecordFormat::kMPEGTS), "/a/%Y.ts");
  // A value outside the enum falls back to .mp4.
  EXPECT_EQ(PathAddExtension("/a/%Y", static_cast<RecordFormat>(7)), "/a/%Y.mp4");
  EXPECT_EQ(LeadingZeros(7, 3), "007");
  EXPECT_EQ(LeadingZeros(12345, 3), "12345");
}

}  // namespace
}  // namespace brisol::segments
