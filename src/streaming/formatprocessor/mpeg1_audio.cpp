// MPEG-1/2 audio (RFC 2250): the frames of a packet, or one reassembled frame.
#include "lib/rtp/mpeg12.h"
#include "streaming/formatprocessor/codecs.h"

namespace brisol::formatprocessor::internal {
namespace {

struct Traits {
  using Unit = unit::MPEG1Audio;
  using Decoder = rtp::MPEG1AudioDecoder;
  using Encoder = rtp::MPEG1AudioEncoder;
  static constexpr const char* kCodec = "MPEG1Audio";
  // A frame too large for one packet comes in fragments, so waiting for the rest, or joining the
  // stream in mid-frame, does not fail the packet.
  static constexpr Benign kBenign = Benign::kBoth;
  static Decoder MakeDecoder(const rtp::Format& format) {
    (void)format;
    return {};
  }
  static Encoder MakeEncoder(const rtp::Format& format, const rtp::EncoderOptions& options) {
    (void)format;
    // The options already hold what is needed from the format, its payload type, beside the size
    // limit.
    return Encoder(options);
  }
  static auto& Payload(Unit& u) { return u.Frames; }
};

}  // namespace

std::unique_ptr<Processor> NewMPEG1Audio(Settings s) {
  return std::make_unique<DepacketisingProcessor<Traits>>(std::move(s));
}

}  // namespace brisol::formatprocessor::internal
