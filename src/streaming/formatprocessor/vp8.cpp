// VP8 (RFC 7741): one frame.
#include "lib/rtp/vpx.h"
#include "streaming/formatprocessor/codecs.h"

namespace brisol::formatprocessor::internal {
namespace {

// Adapts the shared DepacketisingProcessor template to VP8 by naming the unit, decoder and encoder
// types and how to make them.
struct Traits {
  using Unit = unit::VP8;
  using Decoder = rtp::VP8Decoder;
  using Encoder = rtp::VP8Encoder;
  static constexpr const char* kCodec = "VP8";
  static constexpr Benign kBenign = Benign::kBoth;
  // Nothing in the format is read, so the decoder starts value-initialised.
  static Decoder MakeDecoder(const rtp::Format& format) {
    (void)format;
    return {};
  }
  static Encoder MakeEncoder(const rtp::Format& format, const rtp::EncoderOptions& options) {
    (void)format;
    return Encoder(options);
  }
  // Returns a reference, so the caller works on the unit's own Frame, not a copy.
  static auto& Payload(Unit& u) { return u.Frame; }
};

}  // namespace

std::unique_ptr<Processor> NewVP8(Settings s) { return std::make_unique<DepacketisingProcessor<Traits>>(std::move(s)); }

}  // namespace brisol::formatprocessor::internal
