/*
 * Steps from segment to segment by the length fields, without decoding what lies between, until a
 * start-of-frame marker turns up. The result's Body is a view into the caller's frame, so it lives
 * only as long as those bytes do.
 */
#include "lib/codecs/jpeg.h"

namespace brisol::codecs {
namespace {

constexpr uint8_t kStartOfScan = 0xDA;

bool IsStartOfFrame(uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

}  // namespace

Result<JPEGSegment> JPEGFrameHeader(std::span<const uint8_t> frame,
                                    const std::function<Status(uint8_t marker)>& accept) {
  if (frame.size() < 2 || frame[0] != 0xFF || frame[1] != 0xD8) return Unexpected(Error("invalid header"));
  size_t i = 2;
  for (;;) {
    // `i` never passes frame.size(), because each advance is checked first, so this subtraction
    // cannot wrap.
    if (frame.size() - i < 2) return Unexpected(Error("not enough bits"));
    const uint8_t h0 = frame[i];
    const uint8_t marker = frame[i + 1];
    i += 2;
    if (h0 != 0xFF) return Unexpected(Error("invalid image"));
    if (marker == kStartOfScan) return Unexpected(Error("SOF not found"));
    if (accept) {
      // Runs before the start-of-frame test, so `accept` can also refuse the frame type itself.
      if (auto ok = accept(marker); !ok) return Unexpected(ok.error());
    }
    if (frame.size() - i < 2) return Unexpected(Error("not enough bits"));
    // The length counts its own two bytes.
    const size_t length = static_cast<size_t>(frame[i]) << 8 | frame[i + 1];
    if (frame.size() - i < length) return Unexpected(Error("not enough bits"));
    if (IsStartOfFrame(marker)) {
      // A Length of 17 gives a 15-byte body.
      return JPEGSegment{.Marker = marker, .Length = length, .Body = frame.subspan(i + 2, length < 2 ? 0 : length - 2)};
    }
    i += length;
  }
}

}  // namespace brisol::codecs
