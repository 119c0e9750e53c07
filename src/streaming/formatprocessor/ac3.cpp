// AC-3 (RFC 4184): the frames of a packet, or one frame reassembled from fragments.
#include "lib/rtp/ac3.h"
#include "streaming/formatprocessor/codecs.h"

namespace brisol::formatprocessor::internal {
namespace {

// Supplies the AC-3 types and factories that NewAC3 plugs into the DepacketisingProcessor
// template, which takes them as static members of its type argument.
struct Traits {
  using Unit = unit::AC3;
  using Decoder = rtp::AC3Decoder;
  using Encoder = rtp::AC3Encoder;
  static constexpr const char* kCodec = "AC3";
  static constexpr Benign kBenign = Benign::kBoth;
  static Decoder MakeDecoder(const rtp::Format& format) {
    (void)format;
    return {};
  }
  static Encoder MakeEncoder(const rtp::Format& format, const rtp::EncoderOptions& options) {
    (void)format;
    // Only the options shape the packetiser; nothing is read from the format.
    return Encoder(options);
  }
  // Returns a reference, so a write through it changes the unit itself and not a copy.
  static auto& Payload(Unit& u) { return u.Frames; }
};

}  // namespace

std::unique_ptr<Processor> NewAC3(Settings s) { return std::make_unique<DepacketisingProcessor<Traits>>(std::move(s)); }

}  // namespace brisol::formatprocessor::internal
