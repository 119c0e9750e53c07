/*
 * Converts RTP packets between their wire form and the Packet struct, with multi-byte fields in
 * network byte order. Marshal() sizes a buffer with MarshalSize() and has MarshalTo() fill it, so
 * those two must agree on every optional part: sources, extension and padding. ParsePacket() wraps
 * ParsePacketInto(), which checks each length before it reads the bytes concerned.
 */
#include "lib/rtp/packet.h"

#include <cstring>

#include "base/uuid.h"

namespace brisol::rtp {

size_t Header::MarshalSize() const {
  size_t n = 12 + 4 * csrc.size();
  // Four bytes of extension header, then the payload rounded up to 32-bit words: 5 bytes take 8.
  if (extension) n += 4 + (extension_payload.size() + 3) / 4 * 4;
  return n;
}

size_t Packet::MarshalSize() const {
  return header.MarshalSize() + payload.size() + (header.padding ? padding_size : 0);
}

// `out` is not checked against the size needed; the caller must provide the room.
size_t Packet::MarshalTo(std::span<uint8_t> out) const {
  uint8_t* p = out.data();
  // The count field has four bits, so `csrc` must hold at most 15 entries for this to match
  // MarshalSize().
  const size_t csrc_count = header.csrc.size() & 0x0f;
  p[0] = static_cast<uint8_t>(0x80 | (header.padding ? 0x20 : 0) | (header.extension ? 0x10 : 0) | csrc_count);
  p[1] = static_cast<uint8_t>((header.marker ? 0x80 : 0) | (header.payload_type & 0x7f));
  p[2] = static_cast<uint8_t>(header.sequence_number >> 8);
  p[3] = static_cast<uint8_t>(header.sequence_number);
  p[4] = static_cast<uint8_t>(header.timestamp >> 24);
  p[5] = static_cast<uint8_t>(header.timestamp >> 16);
  p[6] = static_cast<uint8_t>(header.timestamp >> 8);
  p[7] = static_cast<uint8_t>(header.timestamp);
  p[8] = static_cast<uint8_t>(header.ssrc >> 24);
  p[9] = static_cast<uint8_t>(header.ssrc >> 16);
  p[10] = static_cast<uint8_t>(header.ssrc >> 8);
  p[11] = static_cast<uint8_t>(header.ssrc);
  size_t n = 12;
  for (size_t i = 0; i < csrc_count; i++) {
    uint32_t c = header.csrc[i];
    p[n++] = static_cast<uint8_t>(c >> 24);
    p[n++] = static_cast<uint8_t>(c >> 16);
    p[n++] = static_cast<uint8_t>(c >> 8);
    p[n++] = static_cast<uint8_t>(c);
  }
  if (header.extension) {
    size_t words = (header.extension_payload.size() + 3) / 4;
    p[n++] = static_cast<uint8_t>(header.extension_profile >> 8);
    p[n++] = static_cast<uint8_t>(header.extension_profile);
    p[n++] = static_cast<uint8_t>(words >> 8);
    p[n++] = static_cast<uint8_t>(words);
    if (!header.extension_payload.empty()) {
      std::memcpy(p + n, header.extension_payload.data(), header.extension_payload.size());
    }
    // Zeroes fill the last extension word, so no old bytes of the caller's buffer are sent.
    std::memset(p + n + header.extension_payload.size(), 0, words * 4 - header.extension_payload.size());
    n += words * 4;
  }
  if (!payload.empty()) std::memcpy(p + n, payload.data(), payload.size());
  n += payload.size();
  if (header.padding && padding_size > 0) {
    std::memset(p + n, 0, padding_size - 1);
    n += padding_size;
    // The last byte tells the receiver how much to strip: a padding of 4 is written as 0, 0, 0, 4.
    p[n - 1] = padding_size;
  }
  return n;
}

Bytes Packet::Marshal() const {
  Bytes out(MarshalSize());
  MarshalTo(out);
  return out;
}

// Every field of `out` is replaced on success, so a packet can be reused. After an error it may
// hold a mix of old and new values.
Status ParsePacketInto(std::span<const uint8_t> data, Packet& out) {
  if (data.size() < 12) return Unexpected(Error("RTP packet is too short"));
  if (data.size() > kMaxPacketSize) return Unexpected(Error("RTP packet is too big"));
  const uint8_t* p = data.data();
  uint8_t version = p[0] >> 6;
  if (version != 2) return Unexpected(Errorf("RTP version {} is not supported", version));
  Header& h = out.header;
  h.padding = (p[0] & 0x20) != 0;
  h.extension = (p[0] & 0x10) != 0;
  size_t csrc_count = p[0] & 0x0f;
  h.marker = (p[1] & 0x80) != 0;
  h.payload_type = p[1] & 0x7f;
  h.sequence_number = static_cast<uint16_t>(p[2] << 8 | p[3]);
  // The bytes are widened before the shift, because a byte promoted to int could run into the sign
  // bit when shifted by 24.
  h.timestamp =
      static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 | static_cast<uint32_t>(p[6]) << 8 | p[7];
  h.ssrc =
      static_cast<uint32_t>(p[8]) << 24 | static_cast<uint32_t>(p[9]) << 16 | static_cast<uint32_t>(p[10]) << 8 | p[11];
  size_t n = 12;
  if (data.size() < n + 4 * csrc_count) return Unexpected(Error("RTP packet is too short"));
  h.csrc.clear();
  for (size_t i = 0; i < csrc_count; i++, n += 4) {
    h.csrc.push_back(static_cast<uint32_t>(p[n]) << 24 | static_cast<uint32_t>(p[n + 1]) << 16 |
                     static_cast<uint32_t>(p[n + 2]) << 8 | p[n + 3]);
  }
  // Reset even when the extension bit is clear, so a reused packet keeps nothing from the previous
  // one.
  h.extension_profile = 0;
  h.extension_payload.clear();
  if (h.extension) {
    if (data.size() < n + 4) return Unexpected(Error("RTP packet is too short"));
    h.extension_profile = static_cast<uint16_t>(p[n] << 8 | p[n + 1]);
    // The length counts 32-bit words after the 4-byte extension header, so 2 means 8 bytes.
    size_t words = static_cast<size_t>(p[n + 2] << 8 | p[n + 3]);
    n += 4;
    if (data.size() < n + words * 4) return Unexpected(Error("RTP packet is too short"));
    h.extension_payload.assign(p + n, p + n + words * 4);
    n += words * 4;
  }
  size_t end = data.size();
  out.padding_size = 0;
  if (h.padding) {
    if (end <= n) return Unexpected(Error("RTP packet has padding but no payload"));
    uint8_t pad = p[end - 1];
    // The count includes its own byte, so 0 is invalid, and it may not reach back into the
    // headers. Padding that fills everything after them is accepted and leaves an empty payload.
    if (pad == 0 || pad > end - n) return Unexpected(Error("RTP packet has invalid padding"));
    out.padding_size = pad;
    end -= pad;
  }
  out.payload.assign(p + n, p + end);
  return Ok();
}

Result<PacketPtr> ParsePacket(std::span<const uint8_t> data) {
  auto pkt = std::make_shared<Packet>();
  if (auto st = ParsePacketInto(data, *pkt); !st) return Unexpected(st.error());
  return pkt;
}

uint32_t RandomUint32() {
  uint8_t b[4];
  SecureRandom(b, sizeof b);
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
         b[3];
}

}  // namespace brisol::rtp
