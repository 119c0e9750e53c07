/*
 * Turns H.264 NAL units into the values that give a picture its size and its place in output
 * order. The parsers strip emulation prevention bytes into a buffer and read the fields in
 * bitstream order through a BitReader. A slice is handled in steps: H264SlicePPSID gives the PPS
 * id, the PPS names its SPS, and both decide which fields ParseH264SliceHeader reads.
 * H264POC::Next then turns the header into an order count; it must see pictures in decoding order,
 * because it carries state from one to the next.
 */
#include "lib/codecs/h264.h"

#include <algorithm>

#include "lib/codecs/nalu.h"

namespace brisol::codecs {
namespace {

// Largest picture the parsers accept, in macroblocks per side (32768 pixels);
// keeps every derived size far from overflow.
constexpr uint32_t kMaxMbsPerSide = 2048;

// Slice headers sit at the start of a slice; this much of it is unescaped
// first, and the whole slice only when the header runs longer.
constexpr size_t kSliceHeaderPrefix = 1024;

Error Invalid(std::string_view what) { return Error(fmt::format("invalid SPS: {}", what)); }

// Walks a list only to find its end, since its length in bits depends on its values. Once next is
// 0, no more deltas are coded and the loop goes on without reading. A first delta of -8 gives (8 -
// 8 + 256) % 256 = 0, so that one code is the whole list.
void SkipScalingList(BitReader& br, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && br.Ok(); ++j) {
    if (next != 0) {
      int32_t delta = br.SignedGolomb();
      next = (last + delta + 256) % 256;
    }
    last = (next == 0) ? last : next;
  }
}

// Nothing is kept, but each field must be consumed so that the VUI fields behind this block are
// read from the right bits.
void SkipHRD(BitReader& br) {
  uint32_t cpb_cnt = br.Golomb() + 1;
  if (cpb_cnt > 32) {
    br.Skip(SIZE_MAX);  // out of range: fail the reader
    return;
  }
  br.Bits(4);  // bit_rate_scale
  br.Bits(4);  // cpb_size_scale
  for (uint32_t i = 0; i < cpb_cnt && br.Ok(); ++i) {
    br.Golomb();  // bit_rate_value_minus1
    br.Golomb();  // cpb_size_value_minus1
    br.Flag();    // cbr_flag
  }
  br.Bits(5 * 4);  // delay and length fields
}

// Reads the VUI into `sps`; a truncated or malformed VUI leaves `sps`
// without it, since the picture size is still good.
void ParseVUI(BitReader br, H264SPS& sps) {
  if (br.Flag()) {  // aspect_ratio_info_present_flag
    // The value 255 means that an explicit aspect ratio follows, as two 16-bit numbers.
    if (br.Bits(8) == 255) br.Bits(32);
  }
  if (br.Flag()) br.Flag();  // overscan
  if (br.Flag()) {           // video_signal_type_present_flag
    br.Bits(4);
    if (br.Flag()) br.Bits(24);
  }
  if (br.Flag()) {  // chroma_loc_info_present_flag
    br.Golomb();
    br.Golomb();
  }
  // The reader came by value and the fields go into a copy, which replaces sps only after the Ok()
  // check below. A VUI that runs out halfway leaves no partial values behind.
  H264SPS v = sps;
  v.HasTiming = br.Flag();
  if (v.HasTiming) {
    v.NumUnitsInTick = br.Bits(32);
    v.TimeScale = br.Bits(32);
    br.Flag();  // fixed_frame_rate_flag
  }
  bool nal_hrd = br.Flag();
  if (nal_hrd) SkipHRD(br);
  bool vcl_hrd = br.Flag();
  if (vcl_hrd) SkipHRD(br);
  if (nal_hrd || vcl_hrd) br.Flag();  // low_delay_hrd_flag
  br.Flag();                          // pic_struct_present_flag
  v.HasBitstreamRestriction = br.Flag();
  if (v.HasBitstreamRestriction) {
    br.Flag();
    br.Golomb();
    br.Golomb();
    br.Golomb();
    br.Golomb();
    v.MaxNumReorderFrames = br.Golomb();
    v.MaxDecFrameBuffering = br.Golomb();
  }
  if (!br.Ok()) return;
  // H264DTSExtractor divides by TimeScale when HasTiming is set, so a zero must clear the flag.
  if (v.HasTiming && (v.NumUnitsInTick == 0 || v.TimeScale == 0)) v.HasTiming = false;
  sps = std::move(v);
}

// The decoded picture buffer size of a level, in macroblocks. ReorderFrames divides it by the
// frame size to get a number of frames.
uint32_t MaxDpbMbs(const H264SPS& sps) {
  switch (sps.LevelIdc) {
    case 9:
    case 10:
      return 396;
    case 11:
      // Level 11 with constraint_set3 (0x10) set means level 1b, which has the smaller buffer of
      // level 10. In profile 100 the flag does not have that meaning.
      return (sps.ConstraintFlags & 0x10) != 0 && sps.ProfileIdc != 100 ? 396 : 900;
    case 12:
    case 13:
    case 20:
      return 2376;
    case 21:
      return 4752;
    case 22:
    case 30:
      return 8100;
    case 31:
      return 18000;
    case 32:
      return 20480;
    case 40:
    case 41:
      return 32768;
    case 42:
      return 34816;
    case 50:
      return 110400;
    case 51:
    case 52:
      return 184320;
    default:
      return 696320;  // levels 6 to 6.2, and unknown levels: the largest
  }
}

}  // namespace

// Crop offsets count chroma samples, which are 2 luma pixels wide in 4:2:0 and 4:2:2. The 64-bit
// arithmetic lets excessive cropping come out as zero or negative, which ParseH264SPS rejects.
int H264SPS::Width() const {
  uint32_t crop_unit_x = 1;
  if (!SeparateColourPlane && ChromaFormatIdc != 0) crop_unit_x = (ChromaFormatIdc == 3) ? 1 : 2;
  int64_t w = int64_t{PicWidthInMbs} * 16 - int64_t{crop_unit_x} * (CropLeft + CropRight);
  return static_cast<int>(w);
}

// When fields are allowed, a map unit covers two macroblock rows, which doubles both the height
// and the vertical crop unit. A frame-only 4:2:0 stream with 68 map units and a CropBottom of 4
// gives 68 * 16 - 2 * 4 = 1080.
int H264SPS::Height() const {
  uint32_t sub_height = 1;
  if (!SeparateColourPlane && ChromaFormatIdc == 1) sub_height = 2;
  uint32_t crop_unit_y = sub_height * (FrameMbsOnly ? 1 : 2);
  int64_t h =
      int64_t{PicHeightInMapUnits} * (FrameMbsOnly ? 1 : 2) * 16 - int64_t{crop_unit_y} * (CropTop + CropBottom);
  return static_cast<int>(h);
}

// Takes the tightest bound available: order type 2 cannot reorder, then comes the number declared
// in the VUI, then the intra-only profiles, and last the whole picture buffer. At level 40 a
// 1920x1088 frame has 120 * 68 = 8160 macroblocks, and 32768 / 8160 gives 4 frames. No result
// exceeds 16.
uint32_t H264SPS::ReorderFrames() const {
  if (PicOrderCntType == 2) return 0;
  if (HasBitstreamRestriction) return std::min<uint32_t>(MaxNumReorderFrames, 16);
  switch (ProfileIdc) {
    case 44:
    case 86:
    case 100:
    case 110:
    case 122:
    case 244:
      if ((ConstraintFlags & 0x10) != 0) return 0;  // intra-only profiles
      break;
    default:
      break;
  }
  uint32_t frame_mbs = PicWidthInMbs * PicHeightInMapUnits * (FrameMbsOnly ? 1 : 2);
  // A default-constructed SPS has no size; the largest bound is returned instead of dividing by
  // zero.
  if (frame_mbs == 0) return 16;
  return std::min<uint32_t>(MaxDpbMbs(*this) / frame_mbs, 16);
}

namespace {

// The chroma format, bit depths and scaling matrices that the high profiles
// add.
Status ReadHighProfileFields(BitReader& br, H264SPS& sps) {
  // Other profiles do not carry these fields, so sps keeps its defaults of 4:2:0 and 8 bits.
  switch (sps.ProfileIdc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      break;
    default:
      return brisol::Ok();
  }
  sps.ChromaFormatIdc = br.Golomb();
  if (sps.ChromaFormatIdc > 3) return Unexpected(Invalid("chroma_format_idc out of range"));
  if (sps.ChromaFormatIdc == 3) sps.SeparateColourPlane = br.Flag();
  uint32_t luma = br.Golomb();
  uint32_t chroma = br.Golomb();
  if (luma > 6 || chroma > 6) return Unexpected(Invalid("bit depth out of range"));
  sps.BitDepthLuma = luma + 8;
  sps.BitDepthChroma = chroma + 8;
  br.Flag();        // qpprime_y_zero_transform_bypass_flag
  if (br.Flag()) {  // seq_scaling_matrix_present_flag
    // Six 4x4 lists come first, then the 8x8 lists: two of them, or six for 4:4:4.
    int lists = (sps.ChromaFormatIdc != 3) ? 8 : 12;
    for (int i = 0; i < lists && br.Ok(); ++i) {
      if (br.Flag()) SkipScalingList(br, i < 6 ? 16 : 64);
    }
  }
  return brisol::Ok();
}

// pic_order_cnt_type and the fields of its kind.
Status ReadPicOrderCnt(BitReader& br, H264SPS& sps) {
  sps.PicOrderCntType = br.Golomb();
  if (sps.PicOrderCntType == 0) {
    uint32_t v = br.Golomb();
    // Keeps the exponent at 16 or less, which fits both the Bits() call for the slice field and
    // the shift in H264POC::Next.
    if (v > 12) return Unexpected(Invalid("log2_max_pic_order_cnt_lsb out of range"));
    sps.Log2MaxPicOrderCntLsb = v + 4;
  } else if (sps.PicOrderCntType == 1) {
    sps.DeltaPicOrderAlwaysZero = br.Flag();
    sps.OffsetForNonRefPic = br.SignedGolomb();
    sps.OffsetForTopToBottomField = br.SignedGolomb();
    uint32_t n = br.Golomb();
    // Bounds the vector, and with it the work of H264POC::Next, which sums the whole cycle for a
    // picture.
    if (n > 255) return Unexpected(Invalid("num_ref_frames_in_pic_order_cnt_cycle out of range"));
    for (uint32_t i = 0; i < n && br.Ok(); ++i) sps.OffsetForRefFrame.push_back(br.SignedGolomb());
  } else if (sps.PicOrderCntType != 2) {
    return Unexpected(Invalid("pic_order_cnt_type out of range"));
  }
  return brisol::Ok();
}

}  // namespace

// Values that steer later reads are checked as they are read; the picture size and cropping wait
// until the reader is known to be good. The VUI comes last and cannot fail the parse.
Result<H264SPS> ParseH264SPS(Bytes nalu) {
  if (nalu.size() < 4 || H264NALUType(nalu) != kH264SPS) return Unexpected(Invalid("not an SPS"));
  std::vector<uint8_t> rbsp;
  RemoveEmulationPrevention(nalu.subspan(1), rbsp);
  BitReader br(rbsp);
  H264SPS sps;
  sps.ProfileIdc = static_cast<uint8_t>(br.Bits(8));
  sps.ConstraintFlags = static_cast<uint8_t>(br.Bits(8));
  sps.LevelIdc = static_cast<uint8_t>(br.Bits(8));
  sps.ID = br.Golomb();
  if (sps.ID > 31) return Unexpected(Invalid("seq_parameter_set_id out of range"));
  if (auto st = ReadHighProfileFields(br, sps); !st) return Unexpected(st.error());
  uint32_t log2_max_frame_num = br.Golomb();
  if (log2_max_frame_num > 12) return Unexpected(Invalid("log2_max_frame_num out of range"));
  sps.Log2MaxFrameNum = log2_max_frame_num + 4;
  if (auto st = ReadPicOrderCnt(br, sps); !st) return Unexpected(st.error());
  sps.MaxNumRefFrames = br.Golomb();
  br.Flag();  // gaps_in_frame_num_value_allowed_flag
  // Sizes are coded minus one. Golomb() accepts at most 2^32 - 2, so adding 1 to a value it
  // accepts cannot wrap to 0.
  sps.PicWidthInMbs = br.Golomb() + 1;
  sps.PicHeightInMapUnits = br.Golomb() + 1;
  sps.FrameMbsOnly = br.Flag();
  if (!sps.FrameMbsOnly) br.Flag();  // mb_adaptive_frame_field_flag
  br.Flag();                         // direct_8x8_inference_flag
  if (br.Flag()) {                   // frame_cropping_flag
    sps.CropLeft = br.Golomb();
    sps.CropRight = br.Golomb();
    sps.CropTop = br.Golomb();
    sps.CropBottom = br.Golomb();
  }
  bool vui = br.Flag();
  // Must come before the checks below, since a short read yields zeros that could pass for real
  // values.
  if (!br.Ok()) return Unexpected(Invalid("not enough bits"));
  if (sps.PicWidthInMbs > kMaxMbsPerSide || sps.PicHeightInMapUnits > kMaxMbsPerSide) {
    return Unexpected(Invalid("picture too large"));
  }
  // Each offset is bounded before Width() and Height() are called, so their 32-bit sums cannot
  // wrap: two offsets of at most 32768 add up to at most 65536.
  if (sps.CropLeft > kMaxMbsPerSide * 16 || sps.CropRight > kMaxMbsPerSide * 16 || sps.CropTop > kMaxMbsPerSide * 16 ||
      sps.CropBottom > kMaxMbsPerSide * 16 || sps.Width() <= 0 || sps.Height() <= 0) {
    return Unexpected(Invalid("cropping out of range"));
  }
  if (vui) ParseVUI(br, sps);
  return sps;
}

Result<H264PPS> ParseH264PPS(Bytes nalu) {
  if (nalu.size() < 2 || H264NALUType(nalu) != kH264PPS) return Unexpected(Error("invalid PPS: not a PPS"));
  std::vector<uint8_t> rbsp;
  RemoveEmulationPrevention(nalu.subspan(1), rbsp);
  BitReader br(rbsp);
  H264PPS pps;
  pps.ID = br.Golomb();
  pps.SPSID = br.Golomb();
  br.Flag();  // entropy_coding_mode_flag
  pps.BottomFieldPicOrderInFramePresent = br.Flag();
  uint32_t slice_groups = br.Golomb() + 1;
  if (pps.ID > 255 || pps.SPSID > 31 || slice_groups > 8) return Unexpected(Error("invalid PPS: value out of range"));
  // With several slice groups a map follows whose layout depends on its type. It is not kept, but
  // it has to be skipped exactly to reach the fields behind it. Type 1 has no further data and so
  // needs no branch.
  if (slice_groups > 1) {
    uint32_t map_type = br.Golomb();
    if (map_type == 0) {
      for (uint32_t i = 0; i < slice_groups; ++i) br.Golomb();
    } else if (map_type == 2) {
      for (uint32_t i = 0; i + 1 < slice_groups; ++i) {
        br.Golomb();
        br.Golomb();
      }
    } else if (map_type >= 3 && map_type <= 5) {
      br.Flag();
      br.Golomb();
    } else if (map_type == 6) {
      uint32_t units = br.Golomb() + 1;
      // A map entry takes just enough bits to number the groups: 2 bits for 3 groups, 3 bits for
      // 8.
      int bits = 0;
      while ((1u << bits) < slice_groups) ++bits;
      br.Skip(size_t{units} * static_cast<size_t>(bits));
    }
  }
  pps.NumRefIdxL0DefaultActive = br.Golomb() + 1;
  pps.NumRefIdxL1DefaultActive = br.Golomb() + 1;
  pps.WeightedPred = br.Flag();
  pps.WeightedBipredIdc = br.Bits(2);
  br.SignedGolomb();  // pic_init_qp_minus26
  br.SignedGolomb();  // pic_init_qs_minus26
  br.SignedGolomb();  // chroma_qp_index_offset
  br.Flag();          // deblocking_filter_control_present_flag
  br.Flag();          // constrained_intra_pred_flag
  pps.RedundantPicCntPresent = br.Flag();
  if (!br.Ok()) return Unexpected(Error("invalid PPS: not enough bits"));
  if (pps.NumRefIdxL0DefaultActive > 32 || pps.NumRefIdxL1DefaultActive > 32) {
    return Unexpected(Error("invalid PPS: value out of range"));
  }
  return pps;
}

// The id sits behind two exp-Golomb codes that need no parameter sets, which is what lets a caller
// find the PPS before the full parse. The buffer's 128 bits are more than the three codes take for
// valid values.
Result<uint32_t> H264SlicePPSID(Bytes nalu) {
  if (nalu.size() < 2) return Unexpected(Error("invalid slice header: not enough bits"));
  uint8_t rbsp[16];
  BitReader br({rbsp, RemoveEmulationPrevention(nalu.subspan(1), rbsp, sizeof rbsp)});
  br.Golomb();  // first_mb_in_slice
  br.Golomb();  // slice_type
  uint32_t id = br.Golomb();
  if (!br.Ok() || id > 255) return Unexpected(Error("invalid slice header: not enough bits"));
  return id;
}

namespace {

// pred_weight_table(): skipped.
void SkipPredWeightTable(BitReader& br, uint32_t chroma_array_type, bool is_b, uint32_t l0, uint32_t l1) {
  br.Golomb();
  // A chroma_array_type of 0 means monochrome or separately coded planes, and then neither the
  // denominator nor the weights for chroma are sent.
  if (chroma_array_type != 0) br.Golomb();
  for (int list = 0; list < (is_b ? 2 : 1); ++list) {
    uint32_t n = list == 0 ? l0 : l1;
    for (uint32_t i = 0; i < n && br.Ok(); ++i) {
      if (br.Flag()) {
        br.SignedGolomb();
        br.SignedGolomb();
      }
      if (chroma_array_type != 0 && br.Flag()) {
        // A weight and an offset for each of the two chroma components.
        for (int j = 0; j < 4; ++j) br.SignedGolomb();
      }
    }
  }
}

// dec_ref_pic_marking(): notes a memory management operation 5.
Status ReadDecRefPicMarking(BitReader& br, H264SliceHeader& sh) {
  if (sh.IDR) {
    // An IDR picture has two flags here in place of a list of operations.
    br.Bits(2);
  } else if (br.Flag()) {
    // Operation 0 ends the list; the cap bounds a list that never ends.
    for (int i = 0; i < 100 && br.Ok(); ++i) {
      uint32_t op = br.Golomb();
      if (op == 0) break;
      if (op > 6) return Unexpected(Error("invalid slice header: bad memory management operation"));
      if (op == 5) sh.HasMMCO5 = true;
      // The operand count depends on the operation: 3 takes two and so passes both this read and
      // the one for 3 and 6, while 5 takes none.
      if (op == 1 || op == 3) br.Golomb();
      if (op == 2) br.Golomb();
      if (op == 3 || op == 6) br.Golomb();
      if (op == 4) br.Golomb();
    }
  }
  return brisol::Ok();
}

// Parses the header from `rbsp`; false when the data ran out.
Status ParseSlice(BitReader& br, const H264SPS& sps, const H264PPS& pps, H264SliceHeader& sh) {
  // The caller sets NALRefIdc and IDR in sh first, because they decide which fields are present.
  // Success does not mean that the data sufficed: reads past the end yield zeros, so the caller
  // must also check br.Ok().
  auto invalid = [](std::string_view what) { return Unexpected(Error(fmt::format("invalid slice header: {}", what))); };
  br.Golomb();  // first_mb_in_slice
  uint32_t slice_type = br.Golomb();
  if (slice_type > 9) return invalid("slice_type out of range");
  sh.SliceType = slice_type % 5;
  sh.PPSID = br.Golomb();
  if (sps.SeparateColourPlane) br.Bits(2);
  sh.FrameNum = br.Bits(static_cast<int>(sps.Log2MaxFrameNum));
  if (!sps.FrameMbsOnly) {
    sh.FieldPic = br.Flag();
    if (sh.FieldPic) sh.BottomField = br.Flag();
  }
  if (sh.IDR) br.Golomb();  // idr_pic_id
  if (sps.PicOrderCntType == 0) {
    sh.PicOrderCntLsb = br.Bits(static_cast<int>(sps.Log2MaxPicOrderCntLsb));
    if (pps.BottomFieldPicOrderInFramePresent && !sh.FieldPic) sh.DeltaPicOrderCntBottom = br.SignedGolomb();
  }
  if (sps.PicOrderCntType == 1 && !sps.DeltaPicOrderAlwaysZero) {
    sh.DeltaPicOrderCnt[0] = br.SignedGolomb();
    if (pps.BottomFieldPicOrderInFramePresent && !sh.FieldPic) sh.DeltaPicOrderCnt[1] = br.SignedGolomb();
  }
  // Of the fields H264POC reads, just HasMMCO5 is still unset here, and a non-reference picture
  // cannot carry that operation.
  if (sh.NALRefIdc == 0) return brisol::Ok();  // the rest only matters for reference pictures
  if (pps.RedundantPicCntPresent) br.Golomb();
  bool is_b = sh.SliceType == 1;
  bool is_p = sh.SliceType == 0 || sh.SliceType == 3;
  if (is_b) br.Flag();  // direct_spatial_mv_pred_flag
  uint32_t l0 = pps.NumRefIdxL0DefaultActive;
  uint32_t l1 = pps.NumRefIdxL1DefaultActive;
  if (is_p || is_b) {
    // A slice may override the PPS defaults. The counts matter because they set how many entries
    // SkipPredWeightTable reads.
    if (br.Flag()) {
      l0 = br.Golomb() + 1;
      if (is_b) l1 = br.Golomb() + 1;
    }
  }
  if (l0 > 32 || l1 > 32) return invalid("num_ref_idx out of range");
  // Skips the commands for one reference list: pairs of an idc and an operand, up to idc 3, which
  // has no operand.
  auto modification = [&br]() -> bool {
    if (!br.Flag()) return true;
    for (int i = 0; i < 100 && br.Ok(); ++i) {
      uint32_t idc = br.Golomb();
      if (idc == 3) return true;
      if (idc > 5) return false;
      br.Golomb();
    }
    return false;
  };
  if (sh.SliceType != 2 && sh.SliceType != 4) {
    if (!modification()) return invalid("bad reference list modification");
    if (is_b && !modification()) return invalid("bad reference list modification");
  }
  // Separate planes are each coded like a monochrome picture, so chroma weights are absent
  // although ChromaFormatIdc is 3.
  uint32_t chroma_array_type = sps.SeparateColourPlane ? 0 : sps.ChromaFormatIdc;
  // Only explicit weighting sends a table. For B slices that is idc 1; idc 2 derives the weights
  // and sends none.
  if ((pps.WeightedPred && is_p) || (pps.WeightedBipredIdc == 1 && is_b)) {
    SkipPredWeightTable(br, chroma_array_type, is_b, l0, l1);
  }
  return ReadDecRefPicMarking(br, sh);
}

}  // namespace

Result<H264SliceHeader> ParseH264SliceHeader(Bytes nalu, const H264SPS& sps, const H264PPS& pps) {
  uint8_t type = H264NALUType(nalu);
  if (nalu.size() < 2 || (type != kH264NonIDR && type != kH264DataPartitionA && type != kH264IDR)) {
    return Unexpected(Error("invalid slice header: not a slice"));
  }
  // Kept per thread so that its capacity is reused from slice to slice.
  thread_local std::vector<uint8_t> rbsp;
  H264SliceHeader sh;
  sh.NALRefIdc = (nalu[0] >> 5) & 3;
  sh.IDR = type == kH264IDR;
  Bytes body = nalu.subspan(1);
  bool whole = body.size() <= kSliceHeaderPrefix;
  RemoveEmulationPrevention(whole ? body : body.first(kSliceHeaderPrefix), rbsp);
  BitReader br(rbsp);
  auto st = ParseSlice(br, sps, pps, sh);
  // Success with a failed reader means that some fields are zeros from beyond the prefix, so the
  // parse is repeated on the whole slice.
  if (st && !br.Ok() && !whole) {
    // Drops what the first pass set, such as HasMMCO5, and keeps only the two values that come
    // from outside ParseSlice.
    sh = H264SliceHeader{.NALRefIdc = sh.NALRefIdc, .IDR = sh.IDR};
    RemoveEmulationPrevention(body, rbsp);
    BitReader full(rbsp);
    st = ParseSlice(full, sps, pps, sh);
    if (st && !full.Ok()) return Unexpected(Error("invalid slice header: not enough bits"));
  } else if (st && !br.Ok()) {
    return Unexpected(Error("invalid slice header: not enough bits"));
  }
  if (!st) return Unexpected(st.error());
  // With another PPS the fields would have been read by the wrong layout, so the result cannot be
  // used.
  if (sh.PPSID != pps.ID) return Unexpected(Error("invalid slice header: PPS mismatch"));
  return sh;
}

// Order type 0 sends the low bits of the count in the slice, type 1 adds up offsets from the SPS,
// and type 2 derives the count from frame_num. Counts restart at a reset, so they compare only
// within one period.
int64_t H264POC::Next(const H264SliceHeader& sh, const H264SPS& sps, bool* reset) {
  int64_t top = 0, bottom = 0;
  int64_t frame_num_offset = 0;
  if (sps.PicOrderCntType == 0) {
    if (sh.IDR) {
      prev_msb_ = 0;
      prev_lsb_ = 0;
    }
    int64_t max_lsb = int64_t{1} << sps.Log2MaxPicOrderCntLsb;
    int64_t lsb = sh.PicOrderCntLsb;
    int64_t msb = prev_msb_;
    // The low bits wrap at max_lsb, and a drop of half the range or more is taken as a wrap. With
    // 4 bits, going from 14 to 2 drops by 12, which is at least 8, so msb grows by 16 and the
    // count goes from 14 to 18.
    if (lsb < prev_lsb_ && prev_lsb_ - lsb >= max_lsb / 2) {
      msb = prev_msb_ + max_lsb;
    } else if (lsb > prev_lsb_ && lsb - prev_lsb_ > max_lsb / 2) {
      // A large jump upwards is a picture from before the last wrap: after msb 16 and lsb 1, an
      // lsb of 15 gives 0 + 15.
      msb = prev_msb_ - max_lsb;
    }
    top = msb + lsb;
    bottom = sh.FieldPic ? top : top + sh.DeltaPicOrderCntBottom;
    // Only reference pictures become the base for the next count, so a dropped non-reference
    // picture does not disturb later ones.
    if (sh.NALRefIdc != 0) {
      prev_msb_ = msb;
      prev_lsb_ = lsb;
    }
  } else {
    int64_t max_frame_num = int64_t{1} << sps.Log2MaxFrameNum;
    if (sh.IDR) {
      frame_num_offset = 0;
    } else if (prev_frame_num_ > sh.FrameNum) {
      // frame_num fell without an IDR picture, so it wrapped: with 4 bits, 15 followed by 0 adds
      // 16.
      frame_num_offset = prev_frame_num_offset_ + max_frame_num;
    } else {
      frame_num_offset = prev_frame_num_offset_;
    }
    if (sps.PicOrderCntType == 1) {
      int64_t cycle = static_cast<int64_t>(sps.OffsetForRefFrame.size());
      // An empty cycle keeps this at 0, which also skips the division by cycle below.
      int64_t abs_frame_num = cycle != 0 ? frame_num_offset + sh.FrameNum : 0;
      if (sh.NALRefIdc == 0 && abs_frame_num > 0) --abs_frame_num;
      int64_t expected = 0;
      if (abs_frame_num > 0) {
        int64_t delta_per_cycle = 0;
        for (int32_t o : sps.OffsetForRefFrame) delta_per_cycle += o;
        // Whole cycles are multiplied and the started one is summed. With offsets {2, 4} and
        // abs_frame_num 5, two cycles of 6 plus the first offset give 14.
        int64_t cycle_cnt = (abs_frame_num - 1) / cycle;
        int64_t in_cycle = (abs_frame_num - 1) % cycle;
        // Wrapping arithmetic: absurd offsets over a long stream give absurd
        // counts, never undefined behaviour.
        expected = static_cast<int64_t>(static_cast<uint64_t>(cycle_cnt) * static_cast<uint64_t>(delta_per_cycle));
        for (int64_t i = 0; i <= in_cycle; ++i) expected += sps.OffsetForRefFrame[static_cast<size_t>(i)];
      }
      if (sh.NALRefIdc == 0) expected += sps.OffsetForNonRefPic;
      if (!sh.FieldPic) {
        top = expected + sh.DeltaPicOrderCnt[0];
        bottom = top + sps.OffsetForTopToBottomField + sh.DeltaPicOrderCnt[1];
      } else if (!sh.BottomField) {
        top = bottom = expected + sh.DeltaPicOrderCnt[0];
      } else {
        top = bottom = expected + sps.OffsetForTopToBottomField + sh.DeltaPicOrderCnt[0];
      }
    } else {
      int64_t temp = 0;
      // Doubling leaves odd numbers for non-reference pictures: frame_num 3 gives 6 for a
      // reference picture and 5 for another.
      if (!sh.IDR) temp = 2 * (frame_num_offset + sh.FrameNum) - (sh.NALRefIdc == 0 ? 1 : 0);
      top = bottom = temp;
    }
    // Unlike in type 0, non-reference pictures update this state too, since a wrap shows against
    // the picture just before.
    prev_frame_num_offset_ = frame_num_offset;
    prev_frame_num_ = sh.FrameNum;
  }
  int64_t poc = sh.FieldPic ? (sh.BottomField ? bottom : top) : std::min(top, bottom);
  *reset = sh.IDR;
  if (sh.HasMMCO5) {
    // The picture's order counts are rebased to start the new period; the
    // next picture continues from them.
    *reset = true;
    // For a frame, poc is the smaller field count, so a top of 10 and a bottom of 9 leave a top of
    // 1, which becomes the base for the next low bits.
    int64_t rebased_top = sh.FieldPic ? 0 : top - poc;
    prev_msb_ = 0;
    prev_lsb_ = (sh.FieldPic && sh.BottomField) ? 0 : rebased_top;
    prev_frame_num_offset_ = 0;
    prev_frame_num_ = 0;
    poc = 0;
  }
  return poc;
}

}  // namespace brisol::codecs
