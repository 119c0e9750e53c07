// MPEG-4 Part 2 video (RFC 6416): frames reassembled from fragments. The
// configuration (everything before the first group-of-VOP start code of a
// frame that opens with a visual object sequence) is kept in the format,
// and frames handed to readers always carry the format's configuration
// instead of their own.
#include <algorithm>
#include <array>
#include <span>

#include "lib/rtp/mpeg4.h"
#include "streaming/formatprocessor/codecs.h"

namespace brisol::formatprocessor::internal {
namespace {

constexpr std::array<uint8_t, 4> kVisualObjectSequenceStart = {0, 0, 1, 0xb0};
constexpr std::array<uint8_t, 4> kGroupOfVOPStart = {0, 0, 1, 0xb3};

// The size test must come first: std::equal takes its length from the start code and would read
// past a shorter payload.
bool StartsWithVOS(std::span<const uint8_t> data) {
  return data.size() >= 4 &&
         std::equal(kVisualObjectSequenceStart.begin(), kVisualObjectSequenceStart.end(), data.begin());
}

// Position of the first group-of-VOP start code at or after `from`; none
// when there is none.
std::optional<size_t> FindGOV(std::span<const uint8_t> data, size_t from) {
  // Keeps the iterator sum below within the data; `from` equal to the size is allowed and searches
  // an empty range.
  if (from > data.size()) return std::nullopt;
  auto it = std::search(data.begin() + static_cast<ptrdiff_t>(from), data.end(), kGroupOfVOPStart.begin(),
                        kGroupOfVOPStart.end());
  if (it == data.end()) return std::nullopt;
  // Counted from the start of the data, not from `from`: in 00 00 01 b0 01 00 00 01 b3 with `from`
  // 4 the result is 5.
  return static_cast<size_t>(it - data.begin());
}

class MPEG4VideoProcessor final : public ProcessorBase {
 public:
  // The base has already taken over `s`, so the format is read from the base's member; the cast
  // relies on New() choosing by kind.
  explicit MPEG4VideoProcessor(Settings s)
      : ProcessorBase(std::move(s)), format_(static_cast<rtp::MPEG4VideoFormat&>(*Format)) {}

  Result<unit::UnitPtr> ProcessRTPPacket(const rtp::PacketPtr& pkt, unit::NTPTime ntp, int64_t pts,
                                         bool has_non_rtsp_readers) override {
    auto u = units_.New(pkt, ntp, pts);
    // Done before the early return below, so the configuration is followed even while nobody
    // reads. It is noticed here only if one payload holds both start codes.
    UpdateTrackParameters(pkt->payload);
    if (auto st = StripPaddingAndCheckSize(*pkt); !st) return Unexpected(std::move(st.error()));
    // Once made, the decoder sees later packets even without readers, so it does not lose
    // fragments of a frame.
    if (!has_non_rtsp_readers && !decoder_) return u;
    if (!decoder_) decoder_.emplace();
    auto frame = decoder_->Decode(*pkt);
    if (!frame) {
      if (Is(frame.error(), rtp::kErrMorePacketsNeeded)) return u;
      return Unexpected(std::move(frame.error()));
    }
    u->Frame = RemuxFrame(std::move(*frame));
    return u;
  }

  Status ProcessUnit(unit::Unit& un) override {
    auto* u = dynamic_cast<unit::MPEG4Video*>(&un);
    if (u == nullptr) return Unexpected(WrongUnitError("MPEG4Video"));
    if (!encoder_) return Unexpected(NotGeneratingError());
    // Must precede the remux, which inserts the stored configuration; the other way round, a frame
    // bringing a new one would go out with the old.
    UpdateTrackParameters(u->Frame);
    u->Frame = RemuxFrame(std::move(u->Frame));
    auto pkts = encoder_->Encode(u->Frame);
    if (!pkts) return Unexpected(std::move(pkts.error()));
    OffsetTimestamps(*pkts, u->PTS);
    u->RTPPackets = std::move(*pkts);
    return Ok();
  }

 protected:
  Status Initialize() override {
    if (!GenerateRTPPackets) return Ok();
    encoder_.emplace(EncoderOptionsFor());
    return DrawRandomStart();
  }

 private:
  void UpdateTrackParameters(std::span<const uint8_t> data) {
    if (!StartsWithVOS(data)) return;
    auto end = FindGOV(data, 4);
    // Without a group-of-VOP code the end of the configuration is unknown, so the format keeps
    // what it has.
    if (!end) return;
    auto config = data.first(*end);
    if (!std::ranges::equal(config, format_.SafeConfig())) {
      format_.SafeSetConfig(rtp::Bytes(config.begin(), config.end()));
    }
  }

  // With a stored configuration of 20 bytes and a frame whose group-of-VOP code is at 18, bytes 0
  // to 17 are erased and the 20 stored bytes put in front, moving the code to 20. A frame without
  // that code comes back unchanged.
  rtp::Bytes RemuxFrame(rtp::Bytes frame) const {
    if (StartsWithVOS(frame)) {
      if (auto start = FindGOV(frame, 4)) frame.erase(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(*start));
    }
    if (FindGOV(frame, 0)) {
      rtp::Bytes config = format_.SafeConfig();
      frame.insert(frame.begin(), config.begin(), config.end());
    }
    return frame;
  }

  rtp::MPEG4VideoFormat& format_;
  Units<unit::MPEG4Video> units_;
  std::optional<rtp::MPEG4VideoDecoder> decoder_;
  // Filled by Initialize() only when generating; ProcessUnit takes an empty one as the sign to
  // refuse.
  std::optional<rtp::MPEG4VideoEncoder> encoder_;
};

}  // namespace

std::unique_ptr<Processor> NewMPEG4Video(Settings s) { return std::make_unique<MPEG4VideoProcessor>(std::move(s)); }

}  // namespace brisol::formatprocessor::internal
