/*
 * Tests the H.264 and H.265 parameter set parsers and the extractors that rebuild decode times
 * from access units and presentation times. Sizes and profiles are checked on fixed parameter sets
 * and on fresh encodes with known settings. For decode times, one encode is kept as MP4, which
 * records the expected times, and is also copied to a raw stream, which feeds the extractor. An
 * extractor carries state from picture to picture, so each run uses a new one and feeds it in
 * decoding order from a key frame.
 */
#include <gtest/gtest.h>

#include "lib/codecs/h264.h"
#include "lib/codecs/h264_dts_extractor.h"
#include "lib/codecs/h265.h"
#include "lib/codecs/h265_dts_extractor.h"
#include "lib/codecs/nalu.h"
#include "media_support/media.h"

namespace brisol::codecs {
namespace {

using testing::AsBytes;
using testing::MakeMedia;
using testing::TempDir;

// Starts with its NAL header byte and still holds emulation prevention bytes (00 00 03), so the
// parser has to deal with both.
const std::vector<uint8_t> kPlaceholderSPS = {0x67, 0x42, 0xc0, 0x28, 0xd9, 0x00, 0x78, 0x02, 0x27,
                                              0xe5, 0x84, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00,
                                              0x03, 0x00, 0xf0, 0x3c, 0x60, 0xc9, 0x20};
// The header takes two bytes here, and the type sits in bits 1 to 6 of the first: 0x42 >> 1 is 33,
// an SPS.
const std::vector<uint8_t> kPlaceholderH265SPS = {
    0x42, 0x01, 0x01, 0x02, 0x20, 0x00, 0x00, 0x03, 0x00, 0xb0, 0x00, 0x00, 0x03, 0x00, 0x00,
    0x03, 0x00, 0x7b, 0xa0, 0x07, 0x82, 0x00, 0x88, 0x7d, 0xb6, 0x71, 0x8b, 0x92, 0x44, 0x80,
    0x53, 0x88, 0x88, 0x92, 0xcf, 0x24, 0xa6, 0x92, 0x72, 0xc9, 0x12, 0x49, 0x22, 0xdc, 0x91,
    0xaa, 0x48, 0xfc, 0xa2, 0x23, 0xff, 0x00, 0x01, 0x00, 0x01, 0x6a, 0x02, 0x02, 0x02, 0x01};

// The first parameter set of the given type in an Annex B stream.
Bytes FindNALU(Bytes stream, bool h265, uint8_t type) {
  // The two codecs keep the type in different header bits, so the matching reader must be used.
  // The result is empty when no unit has the type.
  for (Bytes n : SplitAnnexB(stream)) {
    if ((h265 ? H265NALUType(n) : H264NALUType(n)) == type) return n;
  }
  return {};
}

TEST(H264SPS, PlaceholderAndEncoderOutput) {
  auto placeholder = ParseH264SPS(kPlaceholderSPS);
  ASSERT_TRUE(placeholder) << placeholder.error().Message();
  EXPECT_EQ(placeholder->Width(), 1920);
  // 1080 is not a multiple of 16, so the height is right only once cropping is taken off the coded
  // 1088 lines.
  EXPECT_EQ(placeholder->Height(), 1080);
  EXPECT_EQ(placeholder->ProfileIdc, 66);
  EXPECT_EQ(placeholder->LevelIdc, 40);

  TempDir dir;
  struct Case {
    const char* size;
    const char* opts;
    int width, height, profile;
  } cases[] = {
      {"320x240", "-profile:v baseline", 320, 240, 66},
      {"642x362", "-profile:v high", 642, 362, 100},                          // cropped on both sides
      {"352x288", "-profile:v high444 -pix_fmt yuv444p", 352, 288, 244},      // chroma 4:4:4 cropping unit
      {"320x240", "-flags +ildct -x264-params interlaced=1", 320, 240, 100},  // field coding
  };
  // 642x362 is coded as 656x368 and cropped by 14 and 6. With field coding, rows are counted in
  // pairs of macroblocks, so 240 lines are coded as 256 and the crop is counted in steps of 4
  // lines instead of 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.size) + " " + c.opts);
    // c.opts follows the default pix_fmt because the last one given wins, which lets the 4:4:4
    // case override it.
    std::string es = MakeMedia(dir, "a.h264",
                               std::string("-f lavfi -i testsrc=size=") + c.size +
                                   ":rate=25 -frames:v 2 -pix_fmt yuv420p -c:v libx264 " + c.opts + " -f h264");
    auto sps = ParseH264SPS(FindNALU(AsBytes(es), false, kH264SPS));
    ASSERT_TRUE(sps) << sps.error().Message();
    EXPECT_EQ(sps->Width(), c.width);
    EXPECT_EQ(sps->Height(), c.height);
    EXPECT_EQ(sps->ProfileIdc, c.profile);
  }
}

TEST(H265SPS, PlaceholderAndEncoderOutput) {
  auto placeholder = ParseH265SPS(kPlaceholderH265SPS);
  ASSERT_TRUE(placeholder) << placeholder.error().Message();
  EXPECT_EQ(placeholder->Width(), 960);
  EXPECT_EQ(placeholder->Height(), 540);
  EXPECT_EQ(placeholder->PTL.ProfileIdc, 2);
  // H.265 stores 30 times the level, so 123 is level 4.1; H.264 above stores 10 times, so 40 is
  // level 4.
  EXPECT_EQ(placeholder->PTL.LevelIdc, 123);

  TempDir dir;
  std::string es = MakeMedia(dir, "a.h265",
                             "-f lavfi -i testsrc=size=642x362:rate=25 -frames:v 2 -c:v libx265 "
                             "-x265-params log-level=none -pix_fmt yuv420p10le -f hevc");
  auto sps = ParseH265SPS(FindNALU(AsBytes(es), true, kH265SPS));
  ASSERT_TRUE(sps) << sps.error().Message();
  // Neither side is a multiple of 8, the smallest coding block, so both depend on the conformance
  // window.
  EXPECT_EQ(sps->Width(), 642);
  EXPECT_EQ(sps->Height(), 362);
  EXPECT_EQ(sps->BitDepthLuma, 10u);
  EXPECT_EQ(sps->PTL.ProfileIdc, 2);  // Main 10
}

struct DTSCase {
  bool h265;
  const char* encoder;
  int start_at_key;  // index of the key frame where extraction starts
};

// Extracts decode times from ffmpeg's own stream and compares them with the
// decode times the encoder gave.
void CheckAgainstEncoder(const DTSCase& c) {
  TempDir dir;
  std::string codec_args =
      std::string("-f lavfi -i testsrc=size=192x108:rate=25 -frames:v 60 -pix_fmt yuv420p ") + c.encoder;
  // At 90000 ticks a second a frame at 25 fps lasts exactly 3600 ticks, so no time is rounded.
  MakeMedia(dir, "a.mp4", codec_args + " -video_track_timescale 90000");
  std::string mp4 = dir.Join("a.mp4");
  // Copying without encoding again keeps the pictures and their order, so access unit i belongs to
  // packet i.
  std::string es =
      MakeMedia(dir, "a.es",
                "-i " + mp4 + " -c copy -bsf:v " + (c.h265 ? "hevc_mp4toannexb -f hevc" : "h264_mp4toannexb -f h264"));
  auto aus = testing::SplitAccessUnits(AsBytes(es), c.h265);
  auto packets = testing::ProbeVideoPackets(mp4);
  ASSERT_EQ(aus.size(), packets.size());

  size_t start = 0;
  for (int keys = 0; start < packets.size(); ++start) {
    // keys advances only on key frames, so start_at_key 1 passes over the first and stops at the
    // second.
    if (packets[start].key && keys++ == c.start_at_key) break;
  }
  ASSERT_LT(start, packets.size());
  H264DTSExtractor e264;
  H265DTSExtractor e265;
  int64_t prev = INT64_MIN;
  int compared = 0;
  for (size_t i = start; i < aus.size(); ++i) {
    SCOPED_TRACE(i);
    auto dts = c.h265 ? e265.Extract(aus[i], packets[i].pts) : e264.Extract(aus[i], packets[i].pts);
    ASSERT_TRUE(dts) << dts.error().Message();
    EXPECT_GT(*dts, prev);
    prev = *dts;
    bool leading = false;
    for (Bytes n : aus[i]) {
      uint8_t t = H265NALUType(n);
      // RADL and RASL pictures are decoded after their key frame but shown before it. When
      // extraction starts at that key frame their presentation time may lie before the decode
      // time, so they are exempt from the check below.
      leading = leading || (c.h265 && t >= kH265RADLN && t <= kH265RASLR);
    }
    if (!leading) {
      EXPECT_LE(*dts, packets[i].pts);
    }
    // Once the window holds enough pictures the times are the encoder's.
    if (i >= start + 8) {
      EXPECT_EQ(*dts, packets[i].dts);
      ++compared;
    }
  }
  // Guards against a run that compares almost nothing: of 60 frames, a start at index 24 leaves
  // 36, and 28 after the first 8 are passed over.
  EXPECT_GT(compared, 25);
}

TEST(DTSExtractor, MatchesTheEncodersDecodeTimes) {
  const DTSCase cases[] = {
      {false, "-c:v libx264 -bf 3 -g 24 -x264-params aud=1", 0},                // B-pyramid, POC type 0
      {false, "-c:v libx264 -bf 3 -g 24 -x264-params aud=1", 1},                // started at a later IDR
      {false, "-c:v libx264 -bf 1 -b_strategy 0 -g 24 -x264-params aud=1", 0},  // one B-frame
      {false, "-c:v libx264 -bf 0 -g 24 -x264-params aud=1", 0},                // no reordering, POC type 2
      {true, "-c:v libx265 -x265-params log-level=none:aud=1:keyint=24", 0},
      {true, "-c:v libx265 -x265-params log-level=none:aud=1:keyint=24", 1},  // CRA with RASL pictures
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encoder) + " from key frame " + std::to_string(c.start_at_key));
    CheckAgainstEncoder(c);
  }
}

TEST(DTSExtractor, Errors) {
  TempDir dir;
  std::string es = MakeMedia(dir, "a.h264",
                             "-f lavfi -i testsrc=size=192x108:rate=25 -frames:v 5 -pix_fmt yuv420p -c:v libx264 -bf 0 "
                             "-x264-params aud=1 -f h264");
  auto aus = testing::SplitAccessUnits(AsBytes(es), false);
  ASSERT_GE(aus.size(), 2u);
  {
    H264DTSExtractor e;
    EXPECT_EQ(e.Extract(aus[1], 3600).error().Message(), "the first access unit must hold an IDR picture");
  }
  {
    // An IDR access unit without its parameter sets.
    std::vector<Bytes> idr_only;
    for (Bytes n : aus[0]) {
      // Only the slices are kept, so the first lookup, of the PPS a slice refers to, must fail.
      if (H264NALUType(n) == kH264IDR) idr_only.push_back(n);
    }
    H264DTSExtractor e;
    EXPECT_EQ(e.Extract(idr_only, 0).error().Message(), "PPS 0 not found");
  }
  {
    // Presentation times that go backwards past the decode timeline.
    H264DTSExtractor e;
    ASSERT_TRUE(e.Extract(aus[0], 90000));
    ASSERT_TRUE(e.Extract(aus[1], 93600));
    auto dts = e.Extract(aus[2], 1000);
    ASSERT_FALSE(dts);
    // 93601 is one tick after the previous picture's 93600, the earliest time that keeps decode
    // times rising, and it is already past the requested 1000.
    EXPECT_EQ(dts.error().Message(), "DTS is greater than PTS (93601 > 1000)");
  }
}

TEST(H264POC, OrderTypeTwoFollowsFrameNum) {
  // POC type 2: output order is decoding order; non-reference pictures sit
  // one below the reference picture of the same frame_num.
  H264SPS sps;
  sps.PicOrderCntType = 2;
  // frame_num has 4 bits and wraps at 16. The order is twice the unwrapped frame_num, less one for
  // a non-reference picture: frame_num 2 gives 3 or 4, and 0 after 15 counts as 16, giving 32.
  sps.Log2MaxFrameNum = 4;
  H264POC poc;
  bool reset = false;
  struct Pic {
    bool idr;
    uint8_t ref;
    uint32_t frame_num;
    int64_t want;
  } pics[] = {{true, 3, 0, 0},  {false, 2, 1, 2},   {false, 0, 2, 3},
              {false, 2, 2, 4}, {false, 2, 15, 30}, {false, 2, 0, 32}};  // frame_num wraps at 16
  for (const auto& p : pics) {
    H264SliceHeader sh;
    sh.IDR = p.idr;
    sh.NALRefIdc = p.ref;
    sh.FrameNum = p.frame_num;
    // poc remembers the previous frame_num and its wraps, so the pictures must be passed in this
    // order.
    EXPECT_EQ(poc.Next(sh, sps, &reset), p.want);
    // Only an IDR picture restarts the count, and the flag must be cleared again on the next
    // picture.
    EXPECT_EQ(reset, p.idr);
  }
}

}  // namespace
}  // namespace brisol::codecs
