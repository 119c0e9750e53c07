// What a camera says about its pictures: parameter sets, slice headers and
// codec configurations. The input is a series of units, each preceded by its
// 16-bit length. Every unit goes to every reader; the H.264 and H.265 slice
// headers are read with the parameter sets last accepted, and each run of up
// to four units is also one access unit for the decode-time extractors, so
// they see parameter sets, slices and order counts in sequences.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/codecs/av1.h"
#include "lib/codecs/h264.h"
#include "lib/codecs/h264_dts_extractor.h"
#include "lib/codecs/h265.h"
#include "lib/codecs/h265_dts_extractor.h"
#include "lib/codecs/mpeg4_audio.h"
#include "lib/codecs/vp9.h"

using namespace brisol::codecs;

namespace {

void ReadH264(Bytes unit, std::optional<H264SPS>& sps, std::optional<H264PPS>& pps, H264POC& poc) {
  if (auto s = ParseH264SPS(unit)) {
    (void)s->Width();
    (void)s->Height();
    (void)s->ReorderFrames();
    sps = *s;
  }
  if (auto p = ParseH264PPS(unit)) pps = *p;
  (void)H264SlicePPSID(unit);
  if (sps && pps) {
    if (auto sh = ParseH264SliceHeader(unit, *sps, *pps)) {
      bool reset = false;
      (void)poc.Next(*sh, *sps, &reset);
    }
  }
}

void ReadH265(Bytes unit, std::optional<H265SPS>& sps, std::optional<H265PPS>& pps, H265POC& poc) {
  if (auto s = ParseH265SPS(unit)) {
    (void)s->Width();
    (void)s->Height();
    sps = *s;
  }
  if (auto p = ParseH265PPS(unit)) pps = *p;
  (void)H265SlicePPSID(unit);
  if (sps && pps) {
    if (auto sh = ParseH265SliceHeader(unit, *sps, *pps)) (void)poc.Next(*sh, *sps, H265NALUType(unit) >= 16);
  }
}

void ReadOthers(Bytes unit) {
  (void)ParseAV1OBUHeader(unit);
  (void)ParseAV1SequenceHeader(unit);
  (void)SplitAV1LowOverhead(unit);
  size_t length = 0;
  (void)ReadLEB128(unit, &length);
  (void)ParseVP9Header(unit);
  if (auto config = ParseAudioSpecificConfig(unit)) (void)MarshalAudioSpecificConfig(*config);
  (void)SplitADTS(unit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<H264SPS> sps264;
  std::optional<H264PPS> pps264;
  std::optional<H265SPS> sps265;
  std::optional<H265PPS> pps265;
  H264POC poc264;
  H265POC poc265;
  H264DTSExtractor dts264;
  H265DTSExtractor dts265;
  std::vector<Bytes> au;
  int64_t pts = 0;
  auto flush = [&] {
    if (au.empty()) return;
    (void)dts264.Extract(au, pts);
    (void)dts265.Extract(au, pts);
    pts += 3600;
    au.clear();
  };

  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t length = (size_t(data[pos]) << 8) | data[pos + 1];
    pos += 2;
    if (length > size - pos) length = size - pos;
    Bytes unit(data + pos, length);
    pos += length;
    ReadH264(unit, sps264, pps264, poc264);
    ReadH265(unit, sps265, pps265, poc265);
    ReadOthers(unit);
    if (!unit.empty()) au.push_back(unit);
    if (au.size() == 4) flush();
  }
  flush();
  return 0;
}
