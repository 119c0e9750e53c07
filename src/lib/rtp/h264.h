// H.264 over RTP (RFC 6184): NAL unit types, depacketiser and packetiser.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lib/rtp/codec.h"
#include "lib/rtp/nalu_assembly.h"

namespace brisol::rtp {

namespace h264 {
enum NALUType : uint8_t {
  kNonIDR = 1,
  kIDR = 5,
  kSEI = 6,
  kSPS = 7,
  kPPS = 8,
  kAccessUnitDelimiter = 9,
  kSTAPA = 24,
  kSTAPB = 25,
  kMTAP16 = 26,
  kMTAP24 = 27,
  kFUA = 28,
  kFUB = 29,
};
inline NALUType TypeOf(std::span<const uint8_t> nalu) {
  return static_cast<NALUType>(nalu.empty() ? 0 : nalu[0] & 0x1f);
}
// Whether the access unit holds an IDR picture.
bool IsRandomAccess(const std::vector<Bytes>& au);
}  // namespace h264

// Collects NAL units into access units; an access unit ends with the packet
// that carries the marker bit.
// Thread: its owner's, one packet or unit at a time (one stream's state).
class H264Decoder {
 public:
  // The NAL units of one access unit, without start codes.
  Result<std::vector<Bytes>> Decode(const Packet& pkt);

 private:
  NALUAssembly nalus_;
};

// Thread: its owner's, one packet or unit at a time (one stream's state).
class H264Encoder {
 public:
  // Packetization mode 1 aggregates small NAL units (STAP-A) and fragments
  // big ones (FU-A); mode 0 sends one NAL unit per packet.
  H264Encoder(const EncoderOptions& options, int packetization_mode = 1);
  // Packets of one access unit (timestamp 0, marker on the last).
  Result<std::vector<PacketPtr>> Encode(const std::vector<Bytes>& au);
  uint32_t Ssrc() const { return maker_.Ssrc(); }

 private:
  void FlushBatch(std::vector<const Bytes*>& batch, bool last, std::vector<PacketPtr>& out);
  void Fragment(const Bytes& nalu, bool last, std::vector<PacketPtr>& out);

  PacketMaker maker_;
  size_t max_;
  int mode_;
};

}  // namespace brisol::rtp
