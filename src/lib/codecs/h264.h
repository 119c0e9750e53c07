// H.264 (ITU-T H.264) parameter sets and slice headers, as far as recording
// needs them: picture size, the fields of the MP4 configuration record, the
// picture order count and the reordering bound.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "lib/codecs/bits.h"

namespace brisol::codecs {

// NAL unit types used by the recorder and the muxers.
inline constexpr uint8_t kH264NonIDR = 1;
inline constexpr uint8_t kH264DataPartitionA = 2;
inline constexpr uint8_t kH264IDR = 5;
inline constexpr uint8_t kH264SEI = 6;
inline constexpr uint8_t kH264SPS = 7;
inline constexpr uint8_t kH264PPS = 8;
inline constexpr uint8_t kH264AUD = 9;

// The type of a NAL unit (the low five bits of its first byte); 0 when empty.
inline uint8_t H264NALUType(Bytes nalu) { return nalu.empty() ? 0 : nalu[0] & 0x1F; }

struct H264SPS {
  uint8_t ProfileIdc = 0;
  uint8_t ConstraintFlags = 0;  // constraint_set0..5 and the two reserved bits
  uint8_t LevelIdc = 0;
  uint32_t ID = 0;
  uint32_t ChromaFormatIdc = 1;
  bool SeparateColourPlane = false;
  uint32_t BitDepthLuma = 8;
  uint32_t BitDepthChroma = 8;
  uint32_t Log2MaxFrameNum = 4;
  uint32_t PicOrderCntType = 0;
  uint32_t Log2MaxPicOrderCntLsb = 4;
  bool DeltaPicOrderAlwaysZero = false;
  int32_t OffsetForNonRefPic = 0;
  int32_t OffsetForTopToBottomField = 0;
  std::vector<int32_t> OffsetForRefFrame;
  uint32_t MaxNumRefFrames = 0;
  uint32_t PicWidthInMbs = 0;
  uint32_t PicHeightInMapUnits = 0;
  bool FrameMbsOnly = true;
  uint32_t CropLeft = 0, CropRight = 0, CropTop = 0, CropBottom = 0;
  // Video usability information, when the SPS carries it and it parses.
  bool HasTiming = false;
  uint32_t NumUnitsInTick = 0;
  uint32_t TimeScale = 0;
  bool HasBitstreamRestriction = false;
  uint32_t MaxNumReorderFrames = 0;
  uint32_t MaxDecFrameBuffering = 0;

  int Width() const;
  int Height() const;
  // The most frames that can precede a frame in decoding order and follow
  // it in output order: declared in the VUI, else inferred as the standard
  // says (0 for order type 2 and intra profiles, else the level's DPB size).
  uint32_t ReorderFrames() const;
};

// Parses an SPS NAL unit (with its header byte and emulation prevention).
Result<H264SPS> ParseH264SPS(Bytes nalu);

struct H264PPS {
  uint32_t ID = 0;
  uint32_t SPSID = 0;
  bool BottomFieldPicOrderInFramePresent = false;
  uint32_t NumRefIdxL0DefaultActive = 1;
  uint32_t NumRefIdxL1DefaultActive = 1;
  bool WeightedPred = false;
  uint32_t WeightedBipredIdc = 0;
  bool RedundantPicCntPresent = false;
};

Result<H264PPS> ParseH264PPS(Bytes nalu);

// The slice header fields that decide the picture order count.
struct H264SliceHeader {
  uint8_t NALRefIdc = 0;
  bool IDR = false;
  uint32_t SliceType = 0;  // 0..4 (P, B, I, SP, SI)
  uint32_t PPSID = 0;
  uint32_t FrameNum = 0;
  bool FieldPic = false;
  bool BottomField = false;
  uint32_t PicOrderCntLsb = 0;
  int32_t DeltaPicOrderCntBottom = 0;
  int32_t DeltaPicOrderCnt[2] = {0, 0};
  bool HasMMCO5 = false;  // memory_management_control_operation 5 present
};

// Parses the header of a slice NAL unit (types 1, 2 and 5) with the SPS and
// PPS it refers to. Only the start of the NAL unit is read.
Result<H264SliceHeader> ParseH264SliceHeader(Bytes nalu, const H264SPS& sps, const H264PPS& pps);
// The PPS id of a slice, read before the parameter sets are looked up.
Result<uint32_t> H264SlicePPSID(Bytes nalu);

// Picture order count state across pictures in decoding order.
class H264POC {
 public:
  // The picture's order count (the smaller of its field counts for a frame).
  // `reset` is true when the picture starts a new order count period (an IDR
  // picture or one with memory_management_control_operation 5), after which
  // order counts restart.
  int64_t Next(const H264SliceHeader& sh, const H264SPS& sps, bool* reset);

 private:
  int64_t prev_msb_ = 0;
  int64_t prev_lsb_ = 0;
  int64_t prev_frame_num_offset_ = 0;
  uint32_t prev_frame_num_ = 0;
};

}  // namespace brisol::codecs
