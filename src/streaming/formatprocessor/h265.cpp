// H.265 (RFC 7798). As H.264: parameter sets (VPS, SPS, PPS) are taken from
// the packets as they pass (single NAL unit packets and aggregation
// packets), key-frame access units given to readers carry the format's
// parameter sets in front, and packets too big for the relay start
// re-packetising that continues the camera's SSRC and sequence numbers.
#include <algorithm>
#include <span>

#include "lib/rtp/h265.h"
#include "logger/logger.h"
#include "streaming/formatprocessor/codecs.h"

namespace brisol::formatprocessor::internal {
namespace {

using rtp::Bytes;

struct ParamSets {
  std::span<const uint8_t> vps;  // empty when not found
  std::span<const uint8_t> sps;
  std::span<const uint8_t> pps;

  void Take(std::span<const uint8_t> nalu) {
    switch (rtp::h265::TypeOf(nalu)) {
      case rtp::h265::kVPS: vps = nalu; break;
      case rtp::h265::kSPS: sps = nalu; break;
      case rtp::h265::kPPS: pps = nalu; break;
      default: break;
    }
  }
};

// The parameter sets a packet carries (the last of each in an aggregation
// packet). An aggregation packet whose item runs past the payload yields
// nothing. With decoding order numbers (`don`: sprop-max-don-diff above 0)
// a single unit has a 2-byte DONL after its header, and an aggregation
// packet a DONL before its first item and a 1-byte DOND before each further
// one; they are not part of the units. The single unit is then put together
// in `joined`, which the result points into.
ParamSets RTPH265ExtractParams(std::span<const uint8_t> payload, bool don, Bytes& joined) {
  if (payload.size() < 2) return {};
  ParamSets found;
  switch (rtp::h265::TypeOf(payload)) {
    case rtp::h265::kVPS:
    case rtp::h265::kSPS:
    case rtp::h265::kPPS:
      if (don) {
        if (payload.size() < 5) return {};
        joined.assign(payload.begin(), payload.begin() + 2);
        joined.insert(joined.end(), payload.begin() + 4, payload.end());
        found.Take(joined);
      } else {
        found.Take(payload);
      }
      return found;
    case rtp::h265::kAggregationUnit: {
      size_t i = 2;
      for (bool first = true;; first = false) {
        if (don) i += first ? 2 : 1;
        if (i > payload.size() || payload.size() - i < 2) break;
        const size_t size = static_cast<size_t>(payload[i] << 8 | payload[i + 1]);
        i += 2;
        if (size == 0) break;
        if (size > payload.size() - i) return {};
        found.Take(payload.subspan(i, size));
        i += size;
      }
      return found;
    }
    default: return {};
  }
}

bool IsKeyFrame(rtp::h265::NALUType type) {
  return type == rtp::h265::kIDRWRADL || type == rtp::h265::kIDRNLP || type == rtp::h265::kCRA;
}

bool IsDropped(rtp::h265::NALUType type) {
  return type >= rtp::h265::kVPS && type <= rtp::h265::kAccessUnitDelimiter;
}

class H265Processor final : public ProcessorBase {
 public:
  explicit H265Processor(Settings s) : ProcessorBase(std::move(s)), format_(static_cast<rtp::H265Format&>(*Format)) {}

  Result<unit::UnitPtr> ProcessRTPPacket(const rtp::PacketPtr& pkt, unit::NTPTime ntp, int64_t pts,
                                         bool has_non_rtsp_readers) override {
    auto u = units_.New(pkt, ntp, pts);
    Bytes joined;
    UpdateTrackParameters(RTPH265ExtractParams(pkt->payload, format_.MaxDONDiff() > 0, joined));

    if (!encoder_) {
      StripPadding(*pkt);
      if (pkt->MarshalSize() > UDPMaxPayloadSize) {
        logger::Info("h265", "RTP packets are too big, remuxing them into smaller ones");
        if (auto st = CreateEncoder(pkt->header.ssrc, pkt->header.sequence_number); !st) {
          return Unexpected(std::move(st.error()));
        }
      }
    }

    if (!has_non_rtsp_readers && !decoder_ && !encoder_) return u;
    if (!decoder_) decoder_.emplace(format_.MaxDONDiff());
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
    auto* u = dynamic_cast<unit::H265*>(&un);
    if (u == nullptr) return Unexpected(WrongUnitError("H265"));
    if (!encoder_) return Unexpected(NotGeneratingError());
    ParamSets found;
    for (const Bytes& nalu : u->AU) found.Take(nalu);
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
  // Replaces the format's parameter sets together when any found one
  // differs from it; those not found keep the format's value.
  void UpdateTrackParameters(const ParamSets& found) {
    if (found.vps.empty() && found.sps.empty() && found.pps.empty()) return;
    rtp::H265Params params = format_.SafeParams();
    bool changed = false;
    auto update = [&](std::span<const uint8_t> f, Bytes& current) {
      if (f.empty() || std::ranges::equal(f, current)) return;
      current.assign(f.begin(), f.end());
      changed = true;
    };
    update(found.vps, params.vps);
    update(found.sps, params.sps);
    update(found.pps, params.pps);
    if (changed) format_.SafeSetParams(std::move(params));
  }

  Status CreateEncoder(std::optional<uint32_t> ssrc, std::optional<uint16_t> initial_sequence_number) {
    encoder_.emplace(EncoderOptionsFor(ssrc, initial_sequence_number), format_.MaxDONDiff());
    return Ok();
  }

  // Drops in-band VPS, SPS, PPS and delimiters, and puts the format's VPS,
  // SPS and PPS in front of an access unit with an IDR or CRA picture when
  // all three are known.
  std::vector<Bytes> RemuxAccessUnit(std::vector<Bytes> au) const {
    bool key = false;
    size_t kept = 0;
    for (const Bytes& nalu : au) {
      const auto type = rtp::h265::TypeOf(nalu);
      if (IsDropped(type)) continue;
      if (IsKeyFrame(type)) key = true;
      kept++;
    }
    std::vector<Bytes> out;
    if (key) {
      rtp::H265Params params = format_.SafeParams();
      if (!params.vps.empty() && !params.sps.empty() && !params.pps.empty()) {
        out.reserve(kept + 3);
        out.push_back(std::move(params.vps));
        out.push_back(std::move(params.sps));
        out.push_back(std::move(params.pps));
      }
    }
    if (kept == au.size() && out.empty()) return au;
    out.reserve(out.size() + kept);
    for (Bytes& nalu : au) {
      if (!IsDropped(rtp::h265::TypeOf(nalu))) out.push_back(std::move(nalu));
    }
    return out;
  }

  rtp::H265Format& format_;
  Units<unit::H265> units_;
  std::optional<rtp::H265Decoder> decoder_;
  std::optional<rtp::H265Encoder> encoder_;
};

}  // namespace

std::unique_ptr<Processor> NewH265(Settings s) { return std::make_unique<H265Processor>(std::move(s)); }

}  // namespace brisol::formatprocessor::internal
