// RTP packets (RFC 3550): parsing, marshalling and padding.
//
//   auto pkt = rtp::ParsePacket(bytes);          // Result<PacketPtr>
//   pkt->header.sequence_number ...
//   std::vector<uint8_t> wire = pkt->Marshal();
//
// Packets travel as shared, reference-counted objects (`PacketPtr`) so that a
// packet read from one camera can be handed to many consumers without copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace brisol::rtp {

using Bytes = std::vector<uint8_t>;

struct Header {
  bool padding = false;
  bool extension = false;
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrc;
  // The header extension as written (profile and its 32-bit words).
  uint16_t extension_profile = 0;
  Bytes extension_payload;

  // Bytes the header takes when marshalled.
  size_t MarshalSize() const;
};

struct Packet {
  Header header;
  Bytes payload;
  // Bytes of padding after the payload (the last counts itself); only
  // written when header.padding is set.
  uint8_t padding_size = 0;

  size_t MarshalSize() const;
  // Writes the packet into `out`, which holds at least MarshalSize() bytes;
  // returns the bytes written.
  size_t MarshalTo(std::span<uint8_t> out) const;
  Bytes Marshal() const;
};

using PacketPtr = std::shared_ptr<Packet>;

// The largest packet any parser accepts (an RTSP interleaved frame's limit).
inline constexpr size_t kMaxPacketSize = 65535;

// Parses one RTP packet. Errors name what is wrong ("RTP version 1 is not
// supported", "RTP packet is too short").
Result<PacketPtr> ParsePacket(std::span<const uint8_t> data);
// The same into an existing packet (reused buffers).
Status ParsePacketInto(std::span<const uint8_t> data, Packet& out);

// A random 32-bit number from the system's secure source (SSRCs, initial
// sequence numbers and timestamp offsets).
uint32_t RandomUint32();

}  // namespace brisol::rtp
