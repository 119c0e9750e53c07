/*
 * Expands G.711 code bytes through two 256-entry tables built at compile time, so a sample costs
 * one lookup at run time.
 */
#include "lib/codecs/g711.h"

#include <array>

namespace brisol::codecs {
namespace {

// Mu-law codes travel inverted, so the bits are flipped first. The bias 0x84 goes in before the
// shift and comes out after it: 0xFF gives 0 and 0x00 gives -32124.
constexpr int16_t DecodeMulaw(uint8_t code) {
  code = static_cast<uint8_t>(~code);
  int sign = code & 0x80;
  int exponent = (code >> 4) & 7;
  int mantissa = code & 0x0F;
  int magnitude = (((mantissa << 3) + 0x84) << exponent) - 0x84;
  return static_cast<int16_t>(sign != 0 ? -magnitude : magnitude);
}

// A set sign bit means positive here: 0xD5 gives 8 and 0x55 gives -8, so no code gives 0.
constexpr int16_t DecodeAlaw(uint8_t code) {
  code ^= 0x55;
  int sign = code & 0x80;
  int exponent = (code >> 4) & 7;
  int mantissa = code & 0x0F;
  int magnitude = exponent == 0 ? (mantissa << 4) + 8 : ((mantissa << 4) + 0x108) << (exponent - 1);
  return static_cast<int16_t>(sign != 0 ? magnitude : -magnitude);
}

template <int16_t (*F)(uint8_t)>
constexpr std::array<int16_t, 256> Table() {
  std::array<int16_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[static_cast<size_t>(i)] = F(static_cast<uint8_t>(i));
  return t;
}

constexpr auto kMulaw = Table<DecodeMulaw>();
constexpr auto kAlaw = Table<DecodeAlaw>();

}  // namespace

int16_t MulawToLinear(uint8_t code) { return kMulaw[code]; }
int16_t AlawToLinear(uint8_t code) { return kAlaw[code]; }

void AppendG711AsLinearBE(Bytes codes, bool mulaw, std::vector<uint8_t>& out) {
  const auto& table = mulaw ? kMulaw : kAlaw;
  size_t pos = out.size();
  out.resize(pos + codes.size() * 2);
  // Taken after the resize, which may move the buffer.
  uint8_t* p = out.data() + pos;
  for (uint8_t c : codes) {
    auto v = static_cast<uint16_t>(table[c]);
    *p++ = static_cast<uint8_t>(v >> 8);
    *p++ = static_cast<uint8_t>(v);
  }
}

}  // namespace brisol::codecs
