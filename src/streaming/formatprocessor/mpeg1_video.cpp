// MPEG-1/2 video (RFC 2250): one frame.
#include "lib/rtp/mpeg12.h"
#include "streaming/formatprocessor/codecs.h"

namespace brisol::formatprocessor::internal {
namespace {

struct Traits {
  using Unit = unit::MPEG1Video;
  using Decoder = rtp::MPEG1VideoDecoder;
  using Encoder = rtp::MPEG1VideoEncoder;
  static constexpr const char* kCodec = "MPEG1Video";
  // A video frame usually spans several packets, so a packet that does not complete one, or a
  // fragment that follows no start, is tolerated.
  static constexpr Benign kBenign = Benign::kBoth;
  static Decoder MakeDecoder(const rtp::Format& format) {
    (void)format;
    return {};
  }
  static Encoder MakeEncoder(const rtp::Format& format, const rtp::EncoderOptions& options) {
    (void)format;
    return Encoder(options);
  }
  // One frame per unit, unlike the audio counterpart, whose field holds a list of frames.
  static auto& Payload(Unit& u) { return u.Frame; }
};

}  // namespace

std::unique_ptr<Processor> NewMPEG1Video(Settings s) {
  return std::make_unique<DepacketisingProcessor<Traits>>(std::move(s));
}

}  // namespace brisol::formatprocessor::internal
