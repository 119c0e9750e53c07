/*
 * Reads the H.265 parameter set and slice fields that picture size and output order depend on. The
 * parsers skip the two-byte NAL header, strip emulation prevention and read fields in bitstream
 * order. H265SlicePPSID and ParseH265SliceHeader share ParseSliceStart: the first finds the PPS
 * id, and the second reads on once the caller has the PPS and SPS. H265POC::Next needs the headers
 * in decoding order, because it builds each count on an earlier picture.
 */
#include "lib/codecs/h265.h"

#include <algorithm>
#include <vector>

#include "lib/codecs/nalu.h"

namespace brisol::codecs {
namespace {

constexpr uint32_t kMaxPictureSide = 32768;

Error Invalid(std::string_view what) { return Error(fmt::format("invalid SPS: {}", what)); }

// Only the general profile and level are kept; sub-layer entries are skipped to reach the SPS
// fields behind them. The caller limits max_sub_layers_minus1 to 6, which keeps the array indexes
// in range. The presence flags all come before the first entry, so they have to be remembered.
void ParsePTL(BitReader& br, uint32_t max_sub_layers_minus1, H265ProfileTierLevel& ptl) {
  ptl.ProfileSpace = static_cast<uint8_t>(br.Bits(2));
  ptl.Tier = br.Flag();
  ptl.ProfileIdc = static_cast<uint8_t>(br.Bits(5));
  ptl.ProfileCompatibilityFlags = br.Bits(32);
  ptl.ConstraintIndicatorFlags = br.Bits64(48);
  ptl.LevelIdc = static_cast<uint8_t>(br.Bits(8));
  bool profile_present[8] = {};
  bool level_present[8] = {};
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    profile_present[i] = br.Flag();
    level_present[i] = br.Flag();
  }
  if (max_sub_layers_minus1 > 0) {
    // The flag pairs are padded to eight: after 2 real pairs, 6 more follow, which is 12 bits.
    for (uint32_t i = max_sub_layers_minus1; i < 8; ++i) br.Bits(2);
  }
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    // These 88 bits have the layout of the general profile fields above: 2 + 1 + 5 + 32 + 48.
    if (profile_present[i]) br.Skip(88);
    if (level_present[i]) br.Skip(8);
  }
}

}  // namespace

int H265SPS::Width() const {
  uint32_t sub_width = (!SeparateColourPlane && (ChromaFormatIdc == 1 || ChromaFormatIdc == 2)) ? 2 : 1;
  return static_cast<int>(int64_t{PicWidth} - int64_t{sub_width} * (ConfWinLeft + ConfWinRight));
}

// The window offsets count chroma rows, which are 2 luma rows high in 4:2:0: a PicHeight of 1088
// with a ConfWinBottom of 4 gives 1080.
int H265SPS::Height() const {
  uint32_t sub_height = (!SeparateColourPlane && ChromaFormatIdc == 1) ? 2 : 1;
  return static_cast<int>(int64_t{PicHeight} - int64_t{sub_height} * (ConfWinTop + ConfWinBottom));
}

Result<H265SPS> ParseH265SPS(Bytes nalu) {
  if (nalu.size() < 3 || H265NALUType(nalu) != kH265SPS) return Unexpected(Invalid("not an SPS"));
  std::vector<uint8_t> rbsp;
  RemoveEmulationPrevention(nalu.subspan(2), rbsp);
  BitReader br(rbsp);
  H265SPS sps;
  sps.VPSID = br.Bits(4);
  uint32_t max_sub_layers_minus1 = br.Bits(3);
  if (max_sub_layers_minus1 > 6) return Unexpected(Invalid("sps_max_sub_layers_minus1 out of range"));
  sps.MaxSubLayers = max_sub_layers_minus1 + 1;
  sps.TemporalIDNesting = br.Flag();
  ParsePTL(br, max_sub_layers_minus1, sps.PTL);
  sps.ID = br.Golomb();
  sps.ChromaFormatIdc = br.Golomb();
  if (sps.ID > 15 || sps.ChromaFormatIdc > 3) return Unexpected(Invalid("value out of range"));
  if (sps.ChromaFormatIdc == 3) sps.SeparateColourPlane = br.Flag();
  sps.PicWidth = br.Golomb();
  sps.PicHeight = br.Golomb();
  if (br.Flag()) {  // conformance_window_flag
    sps.ConfWinLeft = br.Golomb();
    sps.ConfWinRight = br.Golomb();
    sps.ConfWinTop = br.Golomb();
    sps.ConfWinBottom = br.Golomb();
  }
  uint32_t luma = br.Golomb();
  uint32_t chroma = br.Golomb();
  uint32_t log2_poc = br.Golomb();
  if (luma > 8 || chroma > 8 || log2_poc > 12) return Unexpected(Invalid("value out of range"));
  sps.BitDepthLuma = luma + 8;
  sps.BitDepthChroma = chroma + 8;
  sps.Log2MaxPicOrderCntLsb = log2_poc + 4;
  bool ordering_info_present = br.Flag();
  // Without the flag, a single entry is sent for the highest sub-layer. Each pass overwrites the
  // one before, so the values kept are those of the highest sub-layer either way.
  for (uint32_t i = ordering_info_present ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1; ++i) {
    sps.MaxDecPicBuffering = br.Golomb() + 1;
    sps.MaxNumReorderPics = br.Golomb();
    br.Golomb();  // sps_max_latency_increase_plus1
  }
  if (!br.Ok()) return Unexpected(Invalid("not enough bits"));
  if (sps.PicWidth == 0 || sps.PicHeight == 0 || sps.PicWidth > kMaxPictureSide || sps.PicHeight > kMaxPictureSide) {
    return Unexpected(Invalid("picture size out of range"));
  }
  // The offsets are bounded first so that the 32-bit sums in Width() and Height() cannot wrap.
  if (sps.ConfWinLeft > kMaxPictureSide || sps.ConfWinRight > kMaxPictureSide || sps.ConfWinTop > kMaxPictureSide ||
      sps.ConfWinBottom > kMaxPictureSide || sps.Width() <= 0 || sps.Height() <= 0) {
    return Unexpected(Invalid("conformance window out of range"));
  }
  sps.MaxNumReorderPics = std::min<uint32_t>(sps.MaxNumReorderPics, 16);
  return sps;
}

Result<H265PPS> ParseH265PPS(Bytes nalu) {
  if (nalu.size() < 3 || H265NALUType(nalu) != kH265PPS) return Unexpected(Error("invalid PPS: not a PPS"));
  std::vector<uint8_t> rbsp;
  // The fields read here are at the very start of a PPS, so at most 32 bytes of it are unescaped.
  RemoveEmulationPrevention(nalu.subspan(2, std::min<size_t>(nalu.size() - 2, 32)), rbsp);
  BitReader br(rbsp);
  H265PPS pps;
  pps.ID = br.Golomb();
  pps.SPSID = br.Golomb();
  pps.DependentSliceSegmentsEnabled = br.Flag();
  pps.OutputFlagPresent = br.Flag();
  pps.NumExtraSliceHeaderBits = br.Bits(3);
  if (!br.Ok()) return Unexpected(Error("invalid PPS: not enough bits"));
  if (pps.ID > 63 || pps.SPSID > 15) return Unexpected(Error("invalid PPS: value out of range"));
  return pps;
}

namespace {

// The range takes in the reserved types 22 and 23, whose slice headers carry the same extra flag.
bool IsIRAP(uint8_t type) { return type >= kH265BLAWLP && type <= 23; }

// Reads the part of the header that needs no parameter sets. Both callers check for at least 3
// bytes first, which the access to nalu[1] relies on.
Status ParseSliceStart(Bytes nalu, BitReader& br, H265SliceHeader& sh) {
  sh.NALUType = H265NALUType(nalu);
  // The header stores the temporal id plus one; the invalid value 0 is taken as id 0.
  sh.TemporalID = static_cast<uint8_t>((nalu[1] & 7) == 0 ? 0 : (nalu[1] & 7) - 1);
  if (sh.NALUType >= kH265VPS) {
    return Unexpected(Error("invalid slice header: not a slice"));
  }
  sh.FirstSliceSegmentInPic = br.Flag();
  if (IsIRAP(sh.NALUType)) br.Flag();  // no_output_of_prior_pics_flag
  sh.PPSID = br.Golomb();
  if (!br.Ok() || sh.PPSID > 63) return Unexpected(Error("invalid slice header: not enough bits"));
  // A later segment has an address field next, whose length depends on the picture size, so the
  // reads that follow would not fit it.
  if (!sh.FirstSliceSegmentInPic) {
    return Unexpected(Error("invalid slice header: not the first slice segment of a picture"));
  }
  return brisol::Ok();
}

}  // namespace

Result<uint32_t> H265SlicePPSID(Bytes nalu) {
  if (nalu.size() < 3) return Unexpected(Error("invalid slice header: not enough bits"));
  uint8_t rbsp[16];
  BitReader br({rbsp, RemoveEmulationPrevention(nalu.subspan(2), rbsp, sizeof rbsp)});
  H265SliceHeader sh;
  auto st = ParseSliceStart(nalu, br, sh);
  if (!st) return Unexpected(st.error());
  return sh.PPSID;
}

Result<H265SliceHeader> ParseH265SliceHeader(Bytes nalu, const H265SPS& sps, const H265PPS& pps) {
  if (nalu.size() < 3) return Unexpected(Error("invalid slice header: not enough bits"));
  // The fields needed come within the first bytes: a few flags, a few
  // exp-Golomb codes and the order count bits.
  uint8_t rbsp[64];
  BitReader br({rbsp, RemoveEmulationPrevention(nalu.subspan(2), rbsp, sizeof rbsp)});
  H265SliceHeader sh;
  auto st = ParseSliceStart(nalu, br, sh);
  if (!st) return Unexpected(st.error());
  if (sh.PPSID != pps.ID) return Unexpected(Error("invalid slice header: PPS mismatch"));
  br.Skip(pps.NumExtraSliceHeaderBits);
  if (br.Golomb() > 2) return Unexpected(Error("invalid slice header: slice_type out of range"));
  if (pps.OutputFlagPresent) br.Flag();
  if (sps.SeparateColourPlane) br.Bits(2);
  // IDR pictures send no order count bits.
  if (sh.NALUType != kH265IDRWRADL && sh.NALUType != kH265IDRNLP) {
    sh.PicOrderCntLsb = br.Bits(static_cast<int>(sps.Log2MaxPicOrderCntLsb));
  }
  if (!br.Ok()) return Unexpected(Error("invalid slice header: not enough bits"));
  return sh;
}

// A random access picture with no_rasl_output set starts a new sequence: its msb is 0 and its
// count is just the low bits. Other pictures extend the low bits from the stored base.
int64_t H265POC::Next(const H265SliceHeader& sh, const H265SPS& sps, bool no_rasl_output) {
  int64_t lsb = sh.PicOrderCntLsb;
  int64_t msb = 0;
  if (!(IsIRAP(sh.NALUType) && no_rasl_output)) {
    int64_t max_lsb = int64_t{1} << sps.Log2MaxPicOrderCntLsb;
    msb = prev_msb_;
    // A drop of half the range or more is a wrap: with 8 bits, 250 followed by 4 drops by 246, so
    // msb grows by 256 and the count is 260.
    if (lsb < prev_lsb_ && prev_lsb_ - lsb >= max_lsb / 2) {
      msb = prev_msb_ + max_lsb;
    } else if (lsb > prev_lsb_ && lsb - prev_lsb_ > max_lsb / 2) {
      msb = prev_msb_ - max_lsb;
    }
  }
  // Up to type 14, even numbers mark pictures that others of the same sub-layer do not refer to.
  bool sub_layer_non_ref = sh.NALUType <= 14 && sh.NALUType % 2 == 0;
  bool leading = sh.NALUType >= kH265RADLN && sh.NALUType <= kH265RASLR;
  // Only a picture of the lowest temporal layer that is neither leading nor such a non-reference
  // picture becomes the base. Dropping higher layers or leading pictures therefore leaves later
  // counts unchanged.
  if (sh.TemporalID == 0 && !leading && !sub_layer_non_ref) {
    prev_msb_ = msb;
    prev_lsb_ = lsb;
  }
  return msb + lsb;
}

}  // namespace brisol::codecs
