/*
 * Finds the order count and period of each access unit's picture and hands them, with the
 * presentation time, to ReorderWindow for a decode time. Parameter sets are stored before the
 * slice is parsed, so a slice can use those of its own access unit, and they stay for later ones.
 * The first slice stands for the whole picture.
 */
#include "lib/codecs/h264_dts_extractor.h"

namespace brisol::codecs {

Result<int64_t> H264DTSExtractor::Extract(std::span<const Bytes> au, int64_t pts) {
  Bytes slice;
  for (const Bytes& nalu : au) {
    switch (H264NALUType(nalu)) {
      case kH264SPS: {
        auto sps = ParseH264SPS(nalu);
        if (!sps) return Unexpected(sps.error());
        sps_[sps->ID] = std::move(*sps);
        break;
      }
      case kH264PPS: {
        auto pps = ParseH264PPS(nalu);
        if (!pps) return Unexpected(pps.error());
        pps_[pps->ID] = *pps;
        break;
      }
      case kH264NonIDR:
      case kH264DataPartitionA:
      case kH264IDR:
        if (slice.empty()) slice = nalu;
        break;
      default:
        break;
    }
  }
  if (slice.empty()) {
    // No picture (SEI only, for example): keep decoding order, nothing to
    // place in output order.
    if (!started_) return Unexpected(Error("access unit holds no picture"));
    return window_.Next(period_, 0, pts, 0, false, true);
  }
  if (!started_ && H264NALUType(slice) != kH264IDR) {
    return Unexpected(Error("the first access unit must hold an IDR picture"));
  }
  auto pps_id = H264SlicePPSID(slice);
  if (!pps_id) return Unexpected(pps_id.error());
  // The parsers limit PPS ids to 255 and SPS ids to 31, so both lookups stay inside their arrays.
  const auto& pps = pps_[*pps_id];
  if (!pps) return Unexpected(Errorf("PPS {} not found", *pps_id));
  const auto& sps = sps_[pps->SPSID];
  if (!sps) return Unexpected(Errorf("SPS {} not found", pps->SPSID));
  auto sh = ParseH264SliceHeader(slice, *sps, *pps);
  if (!sh) return Unexpected(sh.error());
  if (!started_) {
    started_ = true;
    if (sps->HasTiming) {
      // A frame lasts two ticks of the VUI clock.
      int64_t ticks = int64_t{90000} * 2 * sps->NumUnitsInTick / sps->TimeScale;
      // One unit at a time scale of 50 gives 180000 / 50 = 3600 ticks, or 25 frames a second.
      // Durations outside one tick to one second are ignored.
      if (ticks >= 1 && ticks <= 90000) window_.SetFrameTicks(ticks);
    }
  }
  bool reset = false;
  int64_t poc = poc_.Next(*sh, *sps, &reset);
  // Counts restart here, so the period must tell them from earlier ones.
  if (reset) ++period_;
  return window_.Next(period_, poc, pts, sps->ReorderFrames(), true, false);
}

}  // namespace brisol::codecs
