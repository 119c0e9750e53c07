#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace brisol {
namespace {

TEST(Strings, ToLowerChangesOnlyAsciiCapitals) {
  EXPECT_EQ(ToLower("RTSP://Cam.Local/Stream1"), "rtsp://cam.local/stream1");
  EXPECT_EQ(ToLower(""), "");
  // Bytes of a UTF-8 sequence and punctuation stay as they are.
  EXPECT_EQ(ToLower("\xC3\x84@[`{Z"), "\xC3\x84@[`{z");
}

TEST(Strings, EqualFoldIgnoresOnlyAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"video/H264", "VIDEO/h264", true},
      {"record", "recorder", false},
      // '[' and '{' differ from 'Z' and 'z' by the case bit: not letters.
      {"[", "{", false},
      {"@", "`", false},
      // Bytes of UTF-8 sequences are compared as they are.
      {"\xC3\x84", "\xC3\xA4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
  }
  EXPECT_TRUE(HasPrefixFold("Basic realm=x", "basic"));
  EXPECT_FALSE(HasPrefixFold("Bas", "basic"));
  EXPECT_FALSE(HasPrefixFold("Digest realm=x", "basic"));
}

TEST(Strings, Trims) {
  struct Case {
    std::string_view in;
    std::string_view chars;
    std::string_view both, left, right;
  };
  const Case cases[] = {
      {"  a b \r\n", kAsciiSpace, "a b", "a b \r\n", "  a b"},
      {"\v\fx\t", kAsciiSpace, "x", "x\t", "\v\fx"},
      {" \t\r\n", kAsciiSpace, "", "", ""},
      {"", kAsciiSpace, "", "", ""},
      {"\tvalue \r", " \t\r", "value", "value \r", "\tvalue"},
      {"\nvalue\n", " \t", "\nvalue\n", "\nvalue\n", "\nvalue\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trim(c.in, c.chars), c.both) << c.in;
    EXPECT_EQ(TrimLeft(c.in, c.chars), c.left) << c.in;
    EXPECT_EQ(TrimRight(c.in, c.chars), c.right) << c.in;
  }
  EXPECT_EQ(TrimSpace("\t key = value \v"), "key = value");
  EXPECT_EQ(TrimHeaderValue(" \t Digest realm=\"x\" \r"), "Digest realm=\"x\"");
  EXPECT_EQ(TrimHeaderValue("\rvalue\n"), "\rvalue\n");
}

}  // namespace
}  // namespace brisol
