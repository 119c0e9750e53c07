// H.264 (RFC 6184) and H.265 (RFC 7798). Parameter sets (H.265's VPS, the
// SPS and PPS) are taken from the packets as they pass (single NAL unit
// packets and aggregates), so the format always holds the camera's current
// ones. Key-frame access units given to readers (an IDR picture; for H.265
// an IDR or CRA picture) carry the format's parameter sets in front instead
// of the copies the camera sent in band. Packets too big for the relay start
// re-packetising, which continues the camera's SSRC and sequence numbers.
// One processor serves both codecs; what differs is in their traits.
#include <algorithm>
#include <array>
#include <span>

#include "lib/rtp/h264.h"
#include "lib/rtp/h265.h"
#include "logger/logger.h"
#include "streaming/formatprocessor/codecs.h"

namespace brisol::formatprocessor::internal {
namespace {

using rtp::Bytes;

// Parameter sets found, by slot: VPS (H.265 only), SPS, PPS. Empty when not
// found.
enum Slot { kVPS, kSPS, kPPS };
struct ParamSets {
  std::array<std::span<const uint8_t>, 3> sets;
  bool Empty() const {
    return std::ranges::all_of(sets, [](std::span<const uint8_t> s) { return s.empty(); });
  }
};

void TakeH264(ParamSets& found, std::span<const uint8_t> nalu) {
  switch (rtp::h264::TypeOf(nalu)) {
    case rtp::h264::kSPS:
      found.sets[kSPS] = nalu;
      break;
    case rtp::h264::kPPS:
      found.sets[kPPS] = nalu;
      break;
    default:
      break;
  }
}

void TakeH265(ParamSets& found, std::span<const uint8_t> nalu) {
  switch (rtp::h265::TypeOf(nalu)) {
    case rtp::h265::kVPS:
      found.sets[kVPS] = nalu;
      break;
    case rtp::h265::kSPS:
      found.sets[kSPS] = nalu;
      break;
    case rtp::h265::kPPS:
      found.sets[kPPS] = nalu;
      break;
    default:
      break;
  }
}

// The SPS and PPS a packet carries (the last of each in an aggregate). An
// aggregate whose item runs past the payload yields nothing.
ParamSets RTPH264ExtractParams(std::span<const uint8_t> payload) {
  if (payload.empty()) return {};
  switch (payload[0] & 0x1f) {
    case rtp::h264::kSPS: {
      ParamSets found;
      found.sets[kSPS] = payload;
      return found;
    }
    case rtp::h264::kPPS: {
      ParamSets found;
      found.sets[kPPS] = payload;
      return found;
    }
    case rtp::h264::kSTAPA: {
      ParamSets found;
      size_t i = 1;
      while (payload.size() - i >= 2) {
        const size_t size = static_cast<size_t>(payload[i] << 8 | payload[i + 1]);
        i += 2;
        if (size == 0) break;
        if (size > payload.size() - i) return {};
        TakeH264(found, payload.subspan(i, size));
        i += size;
      }
      return found;
    }
    default:
      return {};
  }
}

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
        TakeH265(found, joined);
      } else {
        TakeH265(found, payload);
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
        TakeH265(found, payload.subspan(i, size));
        i += size;
      }
      return found;
    }
    default:
      return {};
  }
}

struct H264Traits {
  using Format = rtp::H264Format;
  using Unit = unit::H264;
  using Decoder = rtp::H264Decoder;
  using Encoder = rtp::H264Encoder;
  static constexpr std::string_view kTag = "h264";
  static constexpr const char* kUnitName = "H264";
  static constexpr Slot kFirstSlot = kSPS;

  static ParamSets Extract(std::span<const uint8_t> payload, const Format&, Bytes&) {
    return RTPH264ExtractParams(payload);
  }
  static void Take(ParamSets& found, std::span<const uint8_t> nalu) { TakeH264(found, nalu); }
  static void NewDecoder(std::optional<Decoder>& d, const Format&) { d.emplace(); }
  static int EncoderMode(const Format& f) { return f.PacketizationMode(); }
  static std::array<Bytes, 3> Load(const Format& f) {
    auto [sps, pps] = f.SafeParams();
    return {Bytes{}, std::move(sps), std::move(pps)};
  }
  static void Store(Format& f, std::array<Bytes, 3> p) { f.SafeSetParams(std::move(p[kSPS]), std::move(p[kPPS])); }
  // In-band parameter sets and delimiters are replaced by the format's.
  static bool IsDropped(std::span<const uint8_t> nalu) {
    const auto type = rtp::h264::TypeOf(nalu);
    return type == rtp::h264::kSPS || type == rtp::h264::kPPS || type == rtp::h264::kAccessUnitDelimiter;
  }
  static bool IsKeyFrame(std::span<const uint8_t> nalu) { return rtp::h264::TypeOf(nalu) == rtp::h264::kIDR; }
};

struct H265Traits {
  using Format = rtp::H265Format;
  using Unit = unit::H265;
  using Decoder = rtp::H265Decoder;
  using Encoder = rtp::H265Encoder;
  static constexpr std::string_view kTag = "h265";
  static constexpr const char* kUnitName = "H265";
  static constexpr Slot kFirstSlot = kVPS;

  static ParamSets Extract(std::span<const uint8_t> payload, const Format& f, Bytes& joined) {
    return RTPH265ExtractParams(payload, f.MaxDONDiff() > 0, joined);
  }
  static void Take(ParamSets& found, std::span<const uint8_t> nalu) { TakeH265(found, nalu); }
  static void NewDecoder(std::optional<Decoder>& d, const Format& f) { d.emplace(f.MaxDONDiff()); }
  static int EncoderMode(const Format& f) { return f.MaxDONDiff(); }
  static std::array<Bytes, 3> Load(const Format& f) {
    rtp::H265Params p = f.SafeParams();
    return {std::move(p.vps), std::move(p.sps), std::move(p.pps)};
  }
  static void Store(Format& f, std::array<Bytes, 3> p) {
    f.SafeSetParams({.vps = std::move(p[kVPS]), .sps = std::move(p[kSPS]), .pps = std::move(p[kPPS])});
  }
  static bool IsDropped(std::span<const uint8_t> nalu) {
    const auto type = rtp::h265::TypeOf(nalu);
    return type >= rtp::h265::kVPS && type <= rtp::h265::kAccessUnitDelimiter;
  }
  static bool IsKeyFrame(std::span<const uint8_t> nalu) {
    const auto type = rtp::h265::TypeOf(nalu);
    return type == rtp::h265::kIDRWRADL || type == rtp::h265::kIDRNLP || type == rtp::h265::kCRA;
  }
};

template <typename Codec>
class H26xProcessor final : public ProcessorBase {
 public:
  explicit H26xProcessor(Settings s)
      : ProcessorBase(std::move(s)), format_(static_cast<typename Codec::Format&>(*Format)) {}

  Result<unit::UnitPtr> ProcessRTPPacket(const rtp::PacketPtr& pkt, unit::NTPTime ntp, int64_t pts,
                                         bool has_non_rtsp_readers) override {
    auto u = units_.New(pkt, ntp, pts);
    Bytes joined;
    UpdateTrackParameters(Codec::Extract(pkt->payload, format_, joined));

    if (!encoder_) {
      StripPadding(*pkt);
      if (pkt->MarshalSize() > UDPMaxPayloadSize) {
        logger::Info(Codec::kTag, "RTP packets are too big, remuxing them into smaller ones");
        if (auto st = CreateEncoder(pkt->header.ssrc, pkt->header.sequence_number); !st) {
          return Unexpected(std::move(st.error()));
        }
      }
    }

    if (!has_non_rtsp_readers && !decoder_ && !encoder_) return u;
    if (!decoder_) Codec::NewDecoder(decoder_, format_);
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
    auto* u = dynamic_cast<typename Codec::Unit*>(&un);
    if (u == nullptr) return Unexpected(WrongUnitError(Codec::kUnitName));
    if (!encoder_) return Unexpected(NotGeneratingError());
    ParamSets found;
    for (const Bytes& nalu : u->AU) Codec::Take(found, nalu);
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
    if (found.Empty()) return;
    std::array<Bytes, 3> params = Codec::Load(format_);
    bool changed = false;
    for (size_t i = 0; i < params.size(); i++) {
      const auto& f = found.sets[i];
      if (f.empty() || std::ranges::equal(f, params[i])) continue;
      params[i].assign(f.begin(), f.end());
      changed = true;
    }
    if (changed) Codec::Store(format_, std::move(params));
  }

  Status CreateEncoder(std::optional<uint32_t> ssrc, std::optional<uint16_t> initial_sequence_number) {
    encoder_.emplace(EncoderOptionsFor(ssrc, initial_sequence_number), Codec::EncoderMode(format_));
    return Ok();
  }

  // Drops in-band parameter sets and delimiters, and puts the format's
  // parameter sets in front of a key-frame access unit when all are known.
  std::vector<Bytes> RemuxAccessUnit(std::vector<Bytes> au) const {
    bool key = false;
    size_t kept = 0;
    for (const Bytes& nalu : au) {
      if (Codec::IsDropped(nalu)) continue;
      if (Codec::IsKeyFrame(nalu)) key = true;
      kept++;
    }
    std::vector<Bytes> out;
    if (key) {
      std::array<Bytes, 3> params = Codec::Load(format_);
      const auto first = params.begin() + Codec::kFirstSlot;
      if (std::all_of(first, params.end(), [](const Bytes& p) { return !p.empty(); })) {
        out.reserve(kept + static_cast<size_t>(params.end() - first));
        for (auto it = first; it != params.end(); ++it) out.push_back(std::move(*it));
      }
    }
    if (kept == au.size() && out.empty()) return au;
    out.reserve(out.size() + kept);
    for (Bytes& nalu : au) {
      if (!Codec::IsDropped(nalu)) out.push_back(std::move(nalu));
    }
    return out;
  }

  typename Codec::Format& format_;
  Units<typename Codec::Unit> units_;
  std::optional<typename Codec::Decoder> decoder_;
  std::optional<typename Codec::Encoder> encoder_;
};

}  // namespace

std::unique_ptr<Processor> NewH264(Settings s) { return std::make_unique<H26xProcessor<H264Traits>>(std::move(s)); }
std::unique_ptr<Processor> NewH265(Settings s) { return std::make_unique<H26xProcessor<H265Traits>>(std::move(s)); }

}  // namespace brisol::formatprocessor::internal
