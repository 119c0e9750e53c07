// The codecs whose processor does nothing of its own: it strips the
// padding, checks the size and, while the format has readers, hands the
// depacketiser's output to the unit's payload field as it is; when
// generating, the packetiser turns that field back into packets. One
// implementation, SimpleProcessor, serves them all; the table at the end
// names, per codec, what differs. Codecs that follow parameter sets or
// rewrite what they carry (H.264, H.265, MPEG-4 video) keep a file of their
// own.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/rtp/ac3.h"
#include "lib/rtp/av1.h"
#include "lib/rtp/mjpeg.h"
#include "lib/rtp/mpeg12.h"
#include "lib/rtp/mpeg4.h"
#include "lib/rtp/pcm.h"
#include "lib/rtp/vpx.h"
#include "streaming/formatprocessor/codecs.h"

namespace brisol::formatprocessor::internal {
namespace {

// The codec's name in the error of a unit of another codec, as a template
// argument.
template <size_t N>
struct CodecName {
  constexpr CodecName(const char (&name)[N]) { std::copy_n(name, N, text); }
  char text[N];
};

// Which depacketiser outcomes leave the unit without payload instead of
// failing the packet: none, only "more packets needed", or that and a
// fragment that continues no start.
enum class Benign { kNone, kMorePacketsNeeded, kBoth };

bool IsBenign(Benign policy, const Error& err) {
  switch (policy) {
    case Benign::kNone:
      return false;
    case Benign::kMorePacketsNeeded:
      return Is(err, rtp::kErrMorePacketsNeeded);
    case Benign::kBoth:
      return rtp::IsBenign(err);
  }
  return false;
}

// The depacketiser of a codec whose RTP payload is its unit (Opus): the
// payload as the one packet of the unit. It holds no state.
struct PayloadAsIs {
  static constexpr bool kStateless = true;
  Result<std::vector<rtp::Bytes>> Decode(const rtp::Packet& pkt) const { return std::vector<rtp::Bytes>{pkt.payload}; }
};

template <typename Decoder>
constexpr bool IsStateless() {
  if constexpr (requires { Decoder::kStateless; }) {
    return Decoder::kStateless;
  } else {
    return false;
  }
}

// The class of a pointer to a data member: `Unit` of `&Unit::Field`.
template <typename>
struct MemberOf;
template <typename C, typename T>
struct MemberOf<T C::*> {
  using Class = C;
};

// What the depacketiser and the packetiser take from the format besides
// the packetiser's options, as constructor arguments.
std::tuple<> NothingFromTheFormat(const rtp::Format& /*format*/) { return {}; }

// G.711 code bytes are passed on unchanged, 8 bits a sample.
std::tuple<int, int> G711Samples(const rtp::Format& format) {
  return {8, static_cast<const rtp::G711Format&>(format).channel_count};
}

std::tuple<int, int> LPCMSamples(const rtp::Format& format) {
  const auto& f = static_cast<const rtp::LPCMFormat&>(format);
  return {f.bit_depth, f.channel_count};
}

// The AU header lengths of the session description.
std::tuple<rtp::MPEG4AudioHeaderLengths> MPEG4AudioHeaders(const rtp::Format& format) {
  const auto& f = static_cast<const rtp::MPEG4AudioFormat&>(format);
  return {{.size_length = f.size_length, .index_length = f.index_length, .index_delta_length = f.index_delta_length}};
}

template <CodecName kName, auto kPayload, typename Decoder, typename Encoder, Benign kBenign, auto kFromFormat>
class SimpleProcessor final : public ProcessorBase {
  using UnitType = typename MemberOf<decltype(kPayload)>::Class;

 public:
  explicit SimpleProcessor(Settings s) : ProcessorBase(std::move(s)) {}

  Result<unit::UnitPtr> ProcessRTPPacket(const rtp::PacketPtr& pkt, unit::NTPTime ntp, int64_t pts,
                                         bool has_non_rtsp_readers) override {
    auto u = units_.New(pkt, ntp, pts);
    if (auto st = StripPaddingAndCheckSize(*pkt); !st) return Unexpected(std::move(st.error()));
    // A depacketiser is made with the first packet that has readers and
    // from then on sees every packet, so that it never misses a fragment;
    // one without state runs only while there are readers.
    constexpr bool kKeepsState = !IsStateless<Decoder>();
    if (!has_non_rtsp_readers && !(kKeepsState && decoder_)) return u;
    if (!decoder_) decoder_.emplace(std::make_from_tuple<Decoder>(kFromFormat(*Format)));
    auto out = decoder_->Decode(*pkt);
    if (!out) {
      if (IsBenign(kBenign, out.error())) return u;
      return Unexpected(std::move(out.error()));
    }
    (*u).*kPayload = std::move(*out);
    return u;
  }

  Status ProcessUnit(unit::Unit& un) override {
    auto* u = dynamic_cast<UnitType*>(&un);
    if (u == nullptr) return Unexpected(WrongUnitError(kName.text));
    if (!encoder_) return Unexpected(NotGeneratingError());
    auto pkts = encoder_->Encode(u->*kPayload);
    if (!pkts) return Unexpected(std::move(pkts.error()));
    OffsetTimestamps(*pkts, u->PTS);
    u->RTPPackets = std::move(*pkts);
    return Ok();
  }

 protected:
  Status Initialize() override {
    if (!GenerateRTPPackets) return Ok();
    std::apply([&](auto&&... args) { encoder_.emplace(EncoderOptionsFor(), args...); }, kFromFormat(*Format));
    return DrawRandomStart();
  }

 private:
  Units<UnitType> units_;
  std::optional<Decoder> decoder_;
  std::optional<Encoder> encoder_;
};

// The table. Per codec: its name, the unit's payload field (which names the
// unit record), the depacketiser and the packetiser, which depacketiser
// outcomes are no error, and what both take from the format.
// clang-format off
//                     name          payload field                depacketiser             packetiser               no error on                  from the format
using AC3        = SimpleProcessor<"AC3",        &unit::AC3::Frames,         rtp::AC3Decoder,         rtp::AC3Encoder,         Benign::kBoth,               NothingFromTheFormat>;
using AV1        = SimpleProcessor<"AV1",        &unit::AV1::TU,             rtp::AV1Decoder,         rtp::AV1Encoder,         Benign::kBoth,               NothingFromTheFormat>;
using G711       = SimpleProcessor<"G711",       &unit::G711::Samples,       rtp::LPCMDecoder,        rtp::LPCMEncoder,        Benign::kNone,               G711Samples>;
using LPCM       = SimpleProcessor<"LPCM",       &unit::LPCM::Samples,       rtp::LPCMDecoder,        rtp::LPCMEncoder,        Benign::kNone,               LPCMSamples>;
using MJPEG      = SimpleProcessor<"MJPEG",      &unit::MJPEG::Frame,        rtp::MJPEGDecoder,       rtp::MJPEGEncoder,       Benign::kBoth,               NothingFromTheFormat>;
using MPEG1Audio = SimpleProcessor<"MPEG1Audio", &unit::MPEG1Audio::Frames,  rtp::MPEG1AudioDecoder,  rtp::MPEG1AudioEncoder,  Benign::kBoth,               NothingFromTheFormat>;
using MPEG1Video = SimpleProcessor<"MPEG1Video", &unit::MPEG1Video::Frame,   rtp::MPEG1VideoDecoder,  rtp::MPEG1VideoEncoder,  Benign::kBoth,               NothingFromTheFormat>;
using MPEG4Audio = SimpleProcessor<"MPEG4Audio", &unit::MPEG4Audio::AUs,     rtp::MPEG4AudioDecoder,  rtp::MPEG4AudioEncoder,  Benign::kMorePacketsNeeded,  MPEG4AudioHeaders>;
using Opus       = SimpleProcessor<"Opus",       &unit::Opus::Packets,       PayloadAsIs,             rtp::OpusEncoder,        Benign::kNone,               NothingFromTheFormat>;
using VP8        = SimpleProcessor<"VP8",        &unit::VP8::Frame,          rtp::VP8Decoder,         rtp::VP8Encoder,         Benign::kBoth,               NothingFromTheFormat>;
using VP9        = SimpleProcessor<"VP9",        &unit::VP9::Frame,          rtp::VP9Decoder,         rtp::VP9Encoder,         Benign::kBoth,               NothingFromTheFormat>;
// clang-format on

template <typename P>
std::unique_ptr<Processor> Make(Settings s) {
  return std::make_unique<P>(std::move(s));
}

}  // namespace

std::unique_ptr<Processor> NewAC3(Settings s) { return Make<AC3>(std::move(s)); }
std::unique_ptr<Processor> NewAV1(Settings s) { return Make<AV1>(std::move(s)); }
std::unique_ptr<Processor> NewG711(Settings s) { return Make<G711>(std::move(s)); }
std::unique_ptr<Processor> NewLPCM(Settings s) { return Make<LPCM>(std::move(s)); }
std::unique_ptr<Processor> NewMJPEG(Settings s) { return Make<MJPEG>(std::move(s)); }
std::unique_ptr<Processor> NewMPEG1Audio(Settings s) { return Make<MPEG1Audio>(std::move(s)); }
std::unique_ptr<Processor> NewMPEG1Video(Settings s) { return Make<MPEG1Video>(std::move(s)); }
std::unique_ptr<Processor> NewMPEG4Audio(Settings s) { return Make<MPEG4Audio>(std::move(s)); }
std::unique_ptr<Processor> NewOpus(Settings s) { return Make<Opus>(std::move(s)); }
std::unique_ptr<Processor> NewVP8(Settings s) { return Make<VP8>(std::move(s)); }
std::unique_ptr<Processor> NewVP9(Settings s) { return Make<VP9>(std::move(s)); }

}  // namespace brisol::formatprocessor::internal
