// Every parser reads camera data: random and damaged input must give an
// error or a value, never a crash or a read past the data (run under the
// asan preset to see the latter).
#include <gtest/gtest.h>

#include <random>

#include "lib/codecs/ac3.h"
#include "lib/codecs/av1.h"
#include "lib/codecs/h264.h"
#include "lib/codecs/h264_dts_extractor.h"
#include "lib/codecs/h265.h"
#include "lib/codecs/h265_dts_extractor.h"
#include "lib/codecs/mpeg1_audio.h"
#include "lib/codecs/mpeg4_audio.h"
#include "lib/codecs/mpeg_video.h"
#include "lib/codecs/opus.h"
#include "lib/codecs/vp9.h"

namespace brisol::codecs {
namespace {

// Order matters: FeedAll takes entries 0 and 1 as the H.264 SPS and PPS and entries 3 and 4 as the
// H.265 pair, so new seeds go at the end. No seed may be empty, since the test reads element 0 and
// divides by the size.
const std::vector<uint8_t> kSeeds[] = {
    // H.264 SPS, PPS
    {0x67, 0x42, 0xc0, 0x28, 0xd9, 0x00, 0x78, 0x02, 0x27, 0xe5, 0x84, 0x00, 0x00,
     0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xf0, 0x3c, 0x60, 0xc9, 0x20},
    {0x68, 0xce, 0x3c, 0x80},
    // H.264 IDR slice header start
    {0x65, 0x88, 0x84, 0x00, 0x33, 0xff},
    // H.265 SPS
    {0x42, 0x01, 0x01, 0x02, 0x20, 0x00, 0x00, 0x03, 0x00, 0xb0, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x7b,
     0xa0, 0x07, 0x82, 0x00, 0x88, 0x7d, 0xb6, 0x71, 0x8b, 0x92, 0x44, 0x80, 0x53, 0x88, 0x88, 0x92, 0xcf, 0x24},
    {0x44, 0x01, 0xc0, 0x25, 0x2f, 0x05, 0x32, 0x40},
    // AV1 sequence header, VP9 key frame start, AC-3, MPEG audio, AAC
    {0x08, 0x00, 0x00, 0x00, 0x42, 0xa7, 0xbf, 0xe4, 0x60, 0x0d, 0x00, 0x40},
    {0x82, 0x49, 0x83, 0x42, 0x00, 0x0c, 0x70, 0x05, 0x9f},
    {0x0b, 0x77, 0x12, 0x34, 0x14, 0x40, 0xe1, 0xff},
    {0xff, 0xfd, 0x94, 0x00},
    {0x2b, 0x92, 0x08, 0x00},
    {0x00, 0x00, 0x01, 0xb3, 0x78, 0x04, 0x38, 0x35, 0x00, 0x00, 0x01, 0x20, 0x00, 0xc4, 0x8d, 0x88, 0x00, 0xf5},
};

// Results are thrown away, as only a crash or a sanitizer report counts. The extractors come in by
// reference, so state left by one damaged input meets the next.
void FeedAll(const std::vector<uint8_t>& d, H264DTSExtractor& e264, H265DTSExtractor& e265, int64_t pts) {
  Bytes b(d);
  (void)ParseH264SPS(b);
  (void)ParseH264PPS(b);
  (void)H264SlicePPSID(b);
  // Parsed once, on the first call, and dereferenced unchecked, so these seeds must stay valid.
  // Good parameter sets let the slice parser get into the damaged bytes.
  static const H264SPS sps264 = *ParseH264SPS(kSeeds[0]);
  static const H264PPS pps264 = *ParseH264PPS(kSeeds[1]);
  (void)ParseH264SliceHeader(b, sps264, pps264);
  (void)ParseH265SPS(b);
  (void)ParseH265PPS(b);
  (void)H265SlicePPSID(b);
  static const H265SPS sps265 = *ParseH265SPS(kSeeds[3]);
  static const H265PPS pps265 = *ParseH265PPS(kSeeds[4]);
  (void)ParseH265SliceHeader(b, sps265, pps265);
  // The intact SPS and PPS come first, giving the extractor parameters before it meets the damaged
  // unit.
  const Bytes au[] = {Bytes(kSeeds[0]), Bytes(kSeeds[1]), b};
  (void)e264.Extract(au, pts);
  const Bytes au265[] = {Bytes(kSeeds[3]), Bytes(kSeeds[4]), b};
  (void)e265.Extract(au265, pts);
  (void)ParseAV1OBUHeader(b);
  (void)ParseAV1SequenceHeader(b);
  (void)SplitAV1LowOverhead(b);
  std::vector<uint8_t> out;
  const Bytes obus[] = {b};
  (void)AppendAV1LowOverhead(obus, out);
  (void)ParseVP9Header(b);
  AC3SyncInfo si;
  AC3BSI bsi;
  (void)ParseAC3Frame(b, &si, &bsi);
  // A header that parses may still hold odd values, so the calculation on it is run too.
  if (auto h = ParseMPEG1AudioFrameHeader(b)) (void)h->FrameLength();
  if (auto c = ParseAudioSpecificConfig(b)) (void)MarshalAudioSpecificConfig(*c);
  (void)SplitADTS(b);
  (void)MPEG4VideoConfigSize(b);
  (void)MPEG1VideoConfigSize(b);
  (void)OpusPacketDuration(b);
}

TEST(HostileInput, RandomAndDamagedData) {
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  H264DTSExtractor e264;
  H265DTSExtractor e265;
  int64_t pts = 0;
  for (int i = 0; i < 4000; ++i) {
    std::vector<uint8_t> d;
    if (i % 2 == 0) {
      // Lengths run from 0 to 47, so empty input is covered.
      d.resize(rng() % 48);
      for (auto& b : d) b = static_cast<uint8_t>(rng());
      if (!d.empty() && i % 4 == 0) d[0] = kSeeds[rng() % std::size(kSeeds)][0];  // a plausible type byte
    } else {
      d = kSeeds[rng() % std::size(kSeeds)];
      // One to four single-bit flips; two may hit the same bit and cancel out.
      for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips) {
        d[rng() % d.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      }
      // Cuts to anything from nothing to the full length: a 4-byte seed keeps 0 to 4 bytes.
      d.resize(rng() % (d.size() + 1));
    }
    FeedAll(d, e264, e265, pts += 3000);
  }
}

}  // namespace
}  // namespace brisol::codecs
