// H.264 (RFC 6184). Parameter sets are taken from the packets as they pass
// (single NAL unit packets and STAP-A aggregates), so the format always
// holds the camera's current SPS and PPS. Access units given to readers
// carry the format's SPS and PPS in front of every IDR picture instead of
// the copies the camera sent in band. Packets too big for the relay start
// re-packetising, which continues the camera's SSRC and sequence numbers.
#include <algorithm>
#include <span>

#include "lib/rtp/h264.h"
#include "logger/logger.h"
#include "streaming/formatprocessor/codecs.h"

namespace brisol::formatprocessor::internal {
namespace {

using rtp::Bytes;

struct ParamSets {
  std::span<const uint8_t> sps;  // empty when not found
  std::span<const uint8_t> pps;
};

// The SPS and PPS a packet carries (the last of each in an aggregate). An
// aggregate whose item runs past the payload yields nothing.
ParamSets RTPH264ExtractParams(std::span<const uint8_t> payload) {
  if (payload.empty()) return {};
  switch (payload[0] & 0x1f) {
    case rtp::h264::kSPS: return {.sps = payload};
    case rtp::h264::kPPS: return {.pps = payload};
    case rtp::h264::kSTAPA: {
      ParamSets found;
      size_t i = 1;
      while (payload.size() - i >= 2) {
        const size_t size = static_cast<size_t>(payload[i] << 8 | payload[i + 1]);
        i += 2;
        if (size == 0) break;
        if (size > payload.size() - i) return {};
        auto nalu = payload.subspan(i, size);
        switch (rtp::h264::TypeOf(nalu)) {
          case rtp::h264::kSPS: found.sps = nalu; break;
          case rtp::h264::kPPS: found.pps = nalu; break;
          default: break;
        }
        i += size;
      }
      return found;
    }
    default: return {};
  }
}

class H264Processor final : public ProcessorBase {
 public:
  explicit H264Processor(Settings s) : ProcessorBase(std::move(s)), format_(static_cast<rtp::H264Format&>(*Format)) {}

  Result<unit::UnitPtr> ProcessRTPPacket(const rtp::PacketPtr& pkt, unit::NTPTime ntp, int64_t pts,
                                         bool has_non_rtsp_readers) override {
    auto u = units_.New(pkt, ntp, pts);
    UpdateTrackParameters(RTPH264ExtractParams(pkt->payload));

    if (!encoder_) {
      StripPadding(*pkt);
      if (pkt->MarshalSize() > UDPMaxPayloadSize) {
        logger::Info("h264", "RTP packets are too big, remuxing them into smaller ones");
        if (auto st = CreateEncoder(pkt->header.ssrc, pkt->header.sequence_number); !st) {
          return Unexpected(std::move(st.error()));
        }
      }
    }

    if (!has_non_rtsp_readers && !decoder_ && !encoder_) return u;
    if (!decoder_) decoder_.emplace();
    auto au = decoder_->Decode(*pkt);
    if (encoder_) u->RTPPackets.clear();
    if (!au) {
      if (rtp::IsBenign(au.error())) return u;
      return Unexpected(std::move(au.error()));
    }
    u->AU = RemuxAccessUnit(std::move(*au));

    if (encoder_ && !u->AU.empty()) {
      auto pkts = encoder_->Encode(u->AU);
      if (!pkts) return Unexpected(std::move(pkts.error()));
      for (auto& p : *pkts) p->header.timestamp = pkt->header.timestamp;
      u->RTPPackets = std::move(*pkts);
    }
    return u;
  }

  Status ProcessUnit(unit::Unit& un) override {
    auto* u = dynamic_cast<unit::H264*>(&un);
    if (u == nullptr) return Unexpected(WrongUnitError("H264"));
    if (!encoder_) return Unexpected(NotGeneratingError());
    ParamSets found;
    for (const Bytes& nalu : u->AU) {
      switch (rtp::h264::TypeOf(nalu)) {
        case rtp::h264::kSPS: found.sps = nalu; break;
        case rtp::h264::kPPS: found.pps = nalu; break;
        default: break;
      }
    }
    UpdateTrackParameters(found);
    u->AU = RemuxAccessUnit(std::move(u->AU));
    if (u->AU.empty()) return Ok();
    auto pkts = encoder_->Encode(u->AU);
    if (!pkts) return Unexpected(std::move(pkts.error()));
    OffsetTimestamps(*pkts, u->PTS);
    u->RTPPackets = std::move(*pkts);
    return Ok();
  }

 protected:
  Status Initialize() override {
    if (!GenerateRTPPackets) return Ok();
    if (auto st = CreateEncoder(std::nullopt, std::nullopt); !st) return st;
    return DrawRandomStart();
  }

 private:
  // Replaces the format's SPS and PPS when a found one differs from it; one
  // that was not found keeps the format's value.
  void UpdateTrackParameters(const ParamSets& found) {
    if (found.sps.empty() && found.pps.empty()) return;
    auto [sps, pps] = format_.SafeParams();
    const bool sps_changed = !found.sps.empty() && !std::ranges::equal(found.sps, sps);
    const bool pps_changed = !found.pps.empty() && !std::ranges::equal(found.pps, pps);
    if (!sps_changed && !pps_changed) return;
    if (sps_changed) sps.assign(found.sps.begin(), found.sps.end());
    if (pps_changed) pps.assign(found.pps.begin(), found.pps.end());
    format_.SafeSetParams(std::move(sps), std::move(pps));
  }

  Status CreateEncoder(std::optional<uint32_t> ssrc, std::optional<uint16_t> initial_sequence_number) {
    encoder_.emplace(EncoderOptionsFor(ssrc, initial_sequence_number), format_.PacketizationMode());
    return Ok();
  }

  // Drops in-band SPS, PPS and delimiters, and puts the format's SPS and PPS
  // in front of an access unit with an IDR picture when both are known.
  std::vector<Bytes> RemuxAccessUnit(std::vector<Bytes> au) const {
    bool idr = false;
    size_t kept = 0;
    for (const Bytes& nalu : au) {
      switch (rtp::h264::TypeOf(nalu)) {
        case rtp::h264::kSPS:
        case rtp::h264::kPPS:
        case rtp::h264::kAccessUnitDelimiter: continue;
        case rtp::h264::kIDR: idr = true; [[fallthrough]];
        default: kept++;
      }
    }
    std::vector<Bytes> out;
    if (idr) {
      auto [sps, pps] = format_.SafeParams();
      if (!sps.empty() && !pps.empty()) {
        out.reserve(kept + 2);
        out.push_back(std::move(sps));
        out.push_back(std::move(pps));
      }
    }
    if (kept == au.size() && out.empty()) return au;
    out.reserve(out.size() + kept);
    for (Bytes& nalu : au) {
      switch (rtp::h264::TypeOf(nalu)) {
        case rtp::h264::kSPS:
        case rtp::h264::kPPS:
        case rtp::h264::kAccessUnitDelimiter: break;
        default: out.push_back(std::move(nalu));
      }
    }
    return out;
  }

  rtp::H264Format& format_;
  Units<unit::H264> units_;
  std::optional<rtp::H264Decoder> decoder_;
  std::optional<rtp::H264Encoder> encoder_;
};

}  // namespace

std::unique_ptr<Processor> NewH264(Settings s) { return std::make_unique<H264Processor>(std::move(s)); }

}  // namespace brisol::formatprocessor::internal
