/*
 * Checks video and picture header parsers against two kinds of input: fixed byte strings with
 * known fields, and short streams encoded during the test, whose size and pixel format come from
 * the test's own arguments. A generated stream is held in a string, viewed as bytes, split into
 * units or frames where the format needs it, and then parsed and compared with the arguments. That
 * string has to outlive the views taken from it. Fixed inputs also cover refusals, such as a wrong
 * marker, a value too large for its type or data that ends early.
 */
#include <gtest/gtest.h>

#include "lib/codecs/av1.h"
#include "lib/codecs/jpeg.h"
#include "lib/codecs/mpeg_video.h"
#include "lib/codecs/vp9.h"
#include "media_support/media.h"

namespace brisol::codecs {
namespace {

using testing::AsBytes;
using testing::MakeMedia;
using testing::TempDir;

const std::vector<uint8_t> kPlaceholderAV1 = {0x08, 0x00, 0x00, 0x00, 0x42, 0xa7, 0xbf, 0xe4, 0x60, 0x0d, 0x00, 0x40};

TEST(AV1, PlaceholderSequenceHeader) {
  auto sh = ParseAV1SequenceHeader(kPlaceholderAV1);
  ASSERT_TRUE(sh) << sh.error().Message();
  EXPECT_EQ(sh->SeqProfile, 0);
  // This is AV1's level index, not the level itself: 8 stands for level 4.0.
  EXPECT_EQ(sh->SeqLevelIdx0, 8);
  EXPECT_EQ(sh->MaxFrameWidth, 1920u);
  EXPECT_EQ(sh->MaxFrameHeight, 804u);
  EXPECT_TRUE(sh->ChromaSubsamplingX && sh->ChromaSubsamplingY);
}

TEST(AV1, EncoderStreamAndLowOverheadForm) {
  TempDir dir;
  // Profile 0 covers 4:2:0, while 8-bit 4:4:4 needs profile 1, so the two rows exercise both
  // settings of the subsampling flags.
  struct Case {
    const char* pix_fmt;
    int profile;
    bool subsampled;
  } cases[] = {{"yuv420p", 0, true}, {"yuv444p", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pix_fmt);
    std::string obu = MakeMedia(dir, "a.obu",
                                std::string("-f lavfi -i testsrc=size=136x72:rate=10 -frames:v 3 -pix_fmt ") +
                                    c.pix_fmt + " -c:v libaom-av1 -cpu-used 8 -f obu");
    auto obus = SplitAV1LowOverhead(AsBytes(obu));
    ASSERT_TRUE(obus) << obus.error().Message();
    ASSERT_GE(obus->size(), 3u);
    EXPECT_EQ(ParseAV1OBUHeader((*obus)[0])->Type, kAV1OBUTemporalDelimiter);
    // Left empty if no sequence header turns up; with several, the last one is used.
    Bytes seq;
    for (Bytes o : *obus) {
      if (ParseAV1OBUHeader(o)->Type == kAV1OBUSequenceHeader) seq = o;
    }
    auto sh = ParseAV1SequenceHeader(seq);
    ASSERT_TRUE(sh) << sh.error().Message();
    EXPECT_EQ(sh->SeqProfile, c.profile);
    EXPECT_EQ(sh->MaxFrameWidth, 136u);
    EXPECT_EQ(sh->MaxFrameHeight, 72u);
    EXPECT_EQ(sh->ChromaSubsamplingX, c.subsampled);

    // Without size fields (as RTP carries them) and back: the same bytes.
    std::vector<std::vector<uint8_t>> bare;
    for (Bytes o : *obus) {
      auto h = ParseAV1OBUHeader(o);
      // Keeps the first header byte, plus the extension byte when there is one, but not the size
      // field that follows.
      std::vector<uint8_t> b(o.begin(), o.begin() + (h->HasExtension ? 2 : 1));
      // Bit 1 says that a size field is present, so it must be cleared once that field is gone:
      // 0x12 becomes 0x10.
      b[0] &= static_cast<uint8_t>(~0x02);
      // HeaderSize counts the size field too, so copying resumes at the payload.
      b.insert(b.end(), o.begin() + static_cast<ptrdiff_t>(h->HeaderSize), o.end());
      bare.push_back(std::move(b));
    }
    std::vector<Bytes> views(bare.begin(), bare.end());
    std::vector<uint8_t> out;
    ASSERT_TRUE(AppendAV1LowOverhead(views, out));
    // Comparing the whole stream also checks that sizes are written in the same LEB128 length as
    // the encoder chose.
    EXPECT_EQ(std::string(out.begin(), out.end()), obu);
  }
}

TEST(AV1, LEB128) {
  std::vector<uint8_t> out;
  AppendLEB128(0, out);
  AppendLEB128(127, out);
  AppendLEB128(128, out);
  AppendLEB128(0xFFFFFFFF, out);
  // Each byte carries seven bits, lowest first, with the top bit set when more follow. So 127 fits
  // in one byte, 128 becomes 0x80 0x01, and 0xFFFFFFFF needs four full bytes plus 0x0F for its
  // last four bits.
  EXPECT_EQ(out, (std::vector<uint8_t>{0x00, 0x7F, 0x80, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  size_t len = 0;
  // Skips the one-byte codes of 0 and 127. More bytes follow the value, so len must report only
  // the two that were used.
  EXPECT_EQ(*ReadLEB128(Bytes(out).subspan(2), &len), 128u);
  EXPECT_EQ(len, 2u);
  const std::vector<uint8_t> unterminated = {0x80, 0x80};
  EXPECT_FALSE(ReadLEB128(unterminated, &len));
  // The fifth byte adds 0x10 << 28, which is 2^32, one more than 32 bits can hold.
  const std::vector<uint8_t> too_big = {0x80, 0x80, 0x80, 0x80, 0x10};
  EXPECT_FALSE(ReadLEB128(too_big, &len));
  // An OBU whose size field runs past the data.
  const std::vector<uint8_t> obu = {0x12, 0x05, 0x00};
  // The size byte promises five payload bytes and only one follows.
  EXPECT_FALSE(ParseAV1OBUHeader(obu));
}

TEST(VP9, KeyFrameHeaders) {
  TempDir dir;
  struct Case {
    const char* pix_fmt;
    // Subsampling uses the numbering of the MP4 vpcC box: 1 for 4:2:0, 2 for 4:2:2, 3 for 4:4:4.
    // Profile 1 is 8-bit without 4:2:0, and profile 2 brings 10 bits.
    int profile, bit_depth, subsampling;
  } cases[] = {
      {"yuv420p", 0, 8, 1},
      {"yuv422p", 1, 8, 2},
      {"yuv444p", 1, 8, 3},
      {"yuv420p10le", 2, 10, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pix_fmt);
    std::string ivf = MakeMedia(dir, "a.ivf",
                                std::string("-f lavfi -i testsrc=size=200x100:rate=10 -frames:v 3 -pix_fmt ") +
                                    c.pix_fmt + " -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -f ivf");
    auto frames = testing::SplitIVF(AsBytes(ivf));
    ASSERT_EQ(frames.size(), 3u);
    auto key = ParseVP9Header(frames[0]);
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_TRUE(key->KeyFrame);
    EXPECT_EQ(key->Profile, c.profile);
    EXPECT_EQ(key->BitDepth, c.bit_depth);
    EXPECT_EQ(key->ChromaSubsampling(), c.subsampling);
    EXPECT_EQ(key->Width, 200u);
    EXPECT_EQ(key->Height, 100u);
    auto inter = ParseVP9Header(frames[1]);
    ASSERT_TRUE(inter);
    EXPECT_FALSE(inter->KeyFrame);
  }
  // A VP9 frame opens with the bits 10, which a zero byte lacks.
  const std::vector<uint8_t> bad_marker = {0x00, 0x00};
  EXPECT_FALSE(ParseVP9Header(bad_marker));
  // The first byte is a valid key frame start, but only one of the three sync code bytes follows.
  const std::vector<uint8_t> truncated_key = {0x82, 0x49};
  EXPECT_FALSE(ParseVP9Header(truncated_key));
}

TEST(MPEGVideo, ConfigurationSizes) {
  const std::vector<uint8_t> mpeg4_placeholder = {
      0x00, 0x00, 0x01, 0xb0, 0x01, 0x00, 0x00, 0x01, 0xb5, 0x89, 0x13, 0x00, 0x00, 0x01, 0x00, 0x00,
      0x00, 0x01, 0x20, 0x00, 0xc4, 0x8d, 0x88, 0x00, 0xf5, 0x3c, 0x04, 0x87, 0x14, 0x63, 0x00, 0x00,
      0x01, 0xb2, 0x4c, 0x61, 0x76, 0x63, 0x35, 0x38, 0x2e, 0x31, 0x33, 0x34, 0x2e, 0x31, 0x30, 0x30};
  const std::vector<uint8_t> mpeg1_placeholder = {0x00, 0x00, 0x01, 0xb3, 0x78, 0x04, 0x38, 0x35, 0xff, 0xff, 0xe0,
                                                  0x18, 0x00, 0x00, 0x01, 0xb5, 0x14, 0x4a, 0x00, 0x01, 0x00, 0x00};
  auto s4 = MPEG4VideoConfigSize(mpeg4_placeholder);
  ASSERT_TRUE(s4) << s4.error().Message();
  EXPECT_EQ(s4->Width, 1920);
  EXPECT_EQ(s4->Height, 1080);
  auto s1 = MPEG1VideoConfigSize(mpeg1_placeholder);
  ASSERT_TRUE(s1) << s1.error().Message();
  EXPECT_EQ(s1->Width, 1920);
  EXPECT_EQ(s1->Height, 1080);

  TempDir dir;
  std::string m4v = MakeMedia(dir, "a.m4v", "-f lavfi -i testsrc=size=352x288:rate=10 -frames:v 1 -c:v mpeg4 -f m4v");
  EXPECT_EQ(MPEG4VideoConfigSize(AsBytes(m4v))->Width, 352);
  std::string m2v =
      MakeMedia(dir, "a.m2v", "-f lavfi -i testsrc=size=720x576:rate=25 -frames:v 1 -c:v mpeg2video -f mpeg2video");
  // The whole stream is passed, so the size has to be taken from the header with picture data
  // still behind it.
  auto s2 = MPEG1VideoConfigSize(AsBytes(m2v));
  EXPECT_EQ(s2->Width, 720);
  EXPECT_EQ(s2->Height, 576);
}

// The frame header is found past the segments before it, whichever kind of
// frame it opens; a caller that takes only some markers ends the walk.
TEST(JPEG, FrameHeaderAfterOtherSegments) {
  // SOI, APP0 (2 bytes of data), SOF2 of 640 x 480, then SOS.
  const std::vector<uint8_t> progressive = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0xAA, 0xBB, 0xFF, 0xC2,
                                            0x00, 0x08, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x01, 0xFF, 0xDA};
  auto header = JPEGFrameHeader(progressive);
  ASSERT_TRUE(header) << header.error().Message();
  EXPECT_EQ(header->Marker, 0xC2);
  // The length counts its own two bytes, which leaves six for Body.
  EXPECT_EQ(header->Length, 8U);
  EXPECT_EQ(header->Body.size(), 6U);
  // Body[0] is the sample precision, then come height and width, high byte first: 0x01 0xE0 is 480
  // and 0x02 0x80 is 640.
  EXPECT_EQ(header->Body[1] << 8 | header->Body[2], 480);
  EXPECT_EQ(header->Body[3] << 8 | header->Body[4], 640);

  std::vector<uint8_t> seen;
  // The callback sees each segment's marker on the way, and an error it returns ends the walk and
  // becomes the result.
  auto refused = JPEGFrameHeader(progressive, [&](uint8_t marker) -> Status {
    seen.push_back(marker);
    if (marker == 0xC2) return Unexpected(Error("not baseline"));
    return Ok();
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "not baseline");
  // SOI is not reported, and nothing after the refused marker is visited.
  EXPECT_EQ(seen, (std::vector<uint8_t>{0xE0, 0xC2}));

  // The scan before any frame header, and a frame header cut short.
  EXPECT_EQ(JPEGFrameHeader(std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xDA}).error().Message(), "SOF not found");
  // Fourteen bytes end two bytes into the SOF body, so its length field is whole but four of the
  // six promised bytes are missing.
  const std::vector<uint8_t> cut(progressive.begin(), progressive.begin() + 14);
  EXPECT_EQ(JPEGFrameHeader(cut).error().Message(), "not enough bits");
}

}  // namespace
}  // namespace brisol::codecs
