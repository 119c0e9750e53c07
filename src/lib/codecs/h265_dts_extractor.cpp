#include "lib/codecs/h265_dts_extractor.h"

namespace brisol::codecs {

Result<int64_t> H265DTSExtractor::Extract(std::span<const Bytes> au, int64_t pts) {
  Bytes slice;
  bool eos = false;
  for (const Bytes& nalu : au) {
    uint8_t type = H265NALUType(nalu);
    if (type == kH265SPS) {
      auto sps = ParseH265SPS(nalu);
      if (!sps) return Unexpected(sps.error());
      sps_[sps->ID] = *sps;
    } else if (type == kH265PPS) {
      auto pps = ParseH265PPS(nalu);
      if (!pps) return Unexpected(pps.error());
      pps_[pps->ID] = *pps;
    } else if (type == kH265EOS) {
      eos = true;
    } else if (type < kH265VPS && nalu.size() >= 3 && slice.empty()) {
      slice = nalu;
    }
  }
  if (slice.empty()) {
    if (!started_) return Unexpected(Error("access unit holds no picture"));
    after_eos_ = after_eos_ || eos;
    return window_.Next(period_, 0, pts, 0, false, true);
  }
  uint8_t type = H265NALUType(slice);
  bool irap = type >= kH265BLAWLP && type <= 23;
  if (!started_ && !irap) return Unexpected(Error("the first access unit must hold a random access picture"));
  auto pps_id = H265SlicePPSID(slice);
  if (!pps_id) return Unexpected(pps_id.error());
  const auto& pps = pps_[*pps_id];
  if (!pps) return Unexpected(Errorf("PPS {} not found", *pps_id));
  const auto& sps = sps_[pps->SPSID];
  if (!sps) return Unexpected(Errorf("SPS {} not found", pps->SPSID));
  auto sh = ParseH265SliceHeader(slice, *sps, *pps);
  if (!sh) return Unexpected(sh.error());

  // IDR and BLA pictures always start a coded video sequence; a CRA picture
  // does when it is the first one or follows an end of sequence.
  bool no_rasl_output = irap && (type < kH265CRA || !started_ || after_eos_);
  started_ = true;
  after_eos_ = eos;
  bool leading = type >= kH265RADLN && type <= kH265RASLR;
  int64_t poc = poc_.Next(*sh, *sps, no_rasl_output);
  if (no_rasl_output) ++period_;
  // Leading pictures can precede their random access picture by more than
  // the spacing assumed before the window fills (and those that skip
  // pictures before the first one are never shown): they are let through
  // with a decode time after their presentation time.
  return window_.Next(period_, poc, pts, sps->MaxNumReorderPics, true, leading);
}

}  // namespace brisol::codecs
