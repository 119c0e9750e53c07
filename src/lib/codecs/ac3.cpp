/*
 * Reads the fixed start of an AC-3 frame and derives sample rate, frame size and channel count
 * from its codes. ParseAC3Frame fills both structures and rejects codes the lookups have no entry
 * for. Their contents are meaningful only when it returns success, since fields are stored before
 * they are checked.
 */
#include "lib/codecs/ac3.h"

namespace brisol::codecs {
namespace {

// Words (16 bits) per frame at 48 kHz and 32 kHz by frmsizecod / 2; 44.1 kHz
// frames take the nominal size plus the low bit of frmsizecod.
constexpr int kWords48[19] = {64,  80,  96,  112, 128, 160, 192,  224,  256, 320,
                              384, 448, 512, 640, 768, 896, 1024, 1152, 1280};
constexpr int kWords44[19] = {69,  87,  104, 121, 139, 174, 208,  243,  278, 348,
                              417, 487, 557, 696, 835, 975, 1114, 1253, 1393};
constexpr int kWords32[19] = {96,  120, 144, 168, 192,  240,  288,  336,  384, 480,
                              576, 672, 768, 960, 1152, 1344, 1536, 1728, 1920};

}  // namespace

int AC3SyncInfo::SampleRate() const {
  switch (Fscod) {
    case 0:
      return 48000;
    case 1:
      return 44100;
    default:
      return 32000;
  }
}

// At 44.1 kHz a frame is not a whole number of words, so streams mix two sizes: Frmsizecod 29
// gives (835 + 1) * 2 = 1672 bytes.
int AC3SyncInfo::FrameSize() const {
  int i = Frmsizecod / 2;
  if (i >= 19) return 0;
  switch (Fscod) {
    case 0:
      return kWords48[i] * 2;
    case 1:
      return (kWords44[i] + (Frmsizecod & 1)) * 2;
    default:
      return kWords32[i] * 2;
  }
}

int AC3BSI::ChannelCount() const {
  // Acmod 7 with LfeOn gives 5 + 1 = 6.
  static constexpr int kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
  return kChannels[Acmod & 7] + (LfeOn ? 1 : 0);
}

Status ParseAC3Frame(Bytes frame, AC3SyncInfo* si, AC3BSI* bsi) {
  // The fields read below take at most 56 bits, so 16 bytes are enough.
  BitReader br(frame.first(std::min<size_t>(frame.size(), 16)));
  if (br.Bits(16) != 0x0B77) return Unexpected(Error("invalid sync word"));
  br.Bits(16);  // crc1
  si->Fscod = static_cast<uint8_t>(br.Bits(2));
  si->Frmsizecod = static_cast<uint8_t>(br.Bits(6));
  // Failed reads return 0, which would pass as valid codes, so this test precedes the range
  // checks.
  if (!br.Ok()) return Unexpected(Error("not enough bits"));
  if (si->Fscod == 3) return Unexpected(Error("invalid fscod"));
  if (si->Frmsizecod >= 38) return Unexpected(Error("invalid frmsizecod"));
  bsi->Bsid = static_cast<uint8_t>(br.Bits(5));
  if (bsi->Bsid > 8) return Unexpected(Error("invalid bsid"));
  bsi->Bsmod = static_cast<uint8_t>(br.Bits(3));
  bsi->Acmod = static_cast<uint8_t>(br.Bits(3));
  // These optional fields move the LFE flag, so each must be skipped exactly when present.
  if ((bsi->Acmod & 1) != 0 && bsi->Acmod != 1) br.Bits(2);  // cmixlev
  if ((bsi->Acmod & 4) != 0) br.Bits(2);                     // surmixlev
  if (bsi->Acmod == 2) br.Bits(2);                           // dsurmod
  bsi->LfeOn = br.Flag();
  if (!br.Ok()) return Unexpected(Error("not enough bits"));
  return Ok();
}

}  // namespace brisol::codecs
