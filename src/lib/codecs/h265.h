// H.265 (ITU-T H.265) parameter sets and slice headers, as far as recording
// needs them: picture size, the fields of the MP4 configuration record, the
// picture order count and the reordering bound.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "lib/codecs/bits.h"

namespace brisol::codecs {

inline constexpr uint8_t kH265RADLN = 6;
inline constexpr uint8_t kH265RASLR = 9;
inline constexpr uint8_t kH265BLAWLP = 16;
inline constexpr uint8_t kH265IDRWRADL = 19;
inline constexpr uint8_t kH265IDRNLP = 20;
inline constexpr uint8_t kH265CRA = 21;
inline constexpr uint8_t kH265VPS = 32;
inline constexpr uint8_t kH265SPS = 33;
inline constexpr uint8_t kH265PPS = 34;
inline constexpr uint8_t kH265AUD = 35;
inline constexpr uint8_t kH265EOS = 36;

// The type of a NAL unit (bits 1 to 6 of its first byte); 0 when shorter
// than the two-byte header.
inline uint8_t H265NALUType(Bytes nalu) { return nalu.size() < 2 ? 0 : (nalu[0] >> 1) & 0x3F; }

// The general profile, tier and level, as the MP4 configuration record
// repeats them.
struct H265ProfileTierLevel {
  uint8_t ProfileSpace = 0;
  bool Tier = false;
  uint8_t ProfileIdc = 0;
  uint32_t ProfileCompatibilityFlags = 0;
  uint64_t ConstraintIndicatorFlags = 0;  // 48 bits
  uint8_t LevelIdc = 0;
};

struct H265SPS {
  uint32_t VPSID = 0;
  uint32_t MaxSubLayers = 1;
  bool TemporalIDNesting = false;
  H265ProfileTierLevel PTL;
  uint32_t ID = 0;
  uint32_t ChromaFormatIdc = 1;
  bool SeparateColourPlane = false;
  uint32_t PicWidth = 0;  // luma samples, before the conformance window
  uint32_t PicHeight = 0;
  uint32_t ConfWinLeft = 0, ConfWinRight = 0, ConfWinTop = 0, ConfWinBottom = 0;
  uint32_t BitDepthLuma = 8;
  uint32_t BitDepthChroma = 8;
  uint32_t Log2MaxPicOrderCntLsb = 4;
  uint32_t MaxNumReorderPics = 0;  // of the highest sub-layer
  uint32_t MaxDecPicBuffering = 1;

  int Width() const;
  int Height() const;
};

Result<H265SPS> ParseH265SPS(Bytes nalu);

struct H265PPS {
  uint32_t ID = 0;
  uint32_t SPSID = 0;
  bool DependentSliceSegmentsEnabled = false;
  bool OutputFlagPresent = false;
  uint32_t NumExtraSliceHeaderBits = 0;
};

Result<H265PPS> ParseH265PPS(Bytes nalu);

// The PPS id of the first slice segment of a picture.
Result<uint32_t> H265SlicePPSID(Bytes nalu);

// The slice segment header fields that decide the picture order count.
struct H265SliceHeader {
  uint8_t NALUType = 0;
  uint8_t TemporalID = 0;
  bool FirstSliceSegmentInPic = false;
  uint32_t PPSID = 0;
  uint32_t PicOrderCntLsb = 0;
};

Result<H265SliceHeader> ParseH265SliceHeader(Bytes nalu, const H265SPS& sps, const H265PPS& pps);

// Picture order count state across pictures in decoding order.
class H265POC {
 public:
  // The picture's order count. `no_rasl_output` is true for an intra random
  // access picture that starts a coded video sequence (the first one, an
  // IDR or BLA picture, or a CRA picture after an end of sequence); order
  // counts restart there.
  int64_t Next(const H265SliceHeader& sh, const H265SPS& sps, bool no_rasl_output);

 private:
  int64_t prev_msb_ = 0;
  int64_t prev_lsb_ = 0;
};

}  // namespace brisol::codecs
