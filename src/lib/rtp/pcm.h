// Linear PCM and G.711 (RFC 3551) and Opus (RFC 7587) over RTP.
#pragma once

#include "lib/rtp/codec.h"

namespace brisol::rtp {

// LPCM of 8, 16 or 24 bits, and G.711 as 8-bit samples.
// Thread: its owner's, one packet or unit at a time (one stream's state).
class LPCMDecoder {
 public:
  LPCMDecoder(int bit_depth, int channel_count) : frame_size_(static_cast<size_t>(bit_depth / 8 * channel_count)) {}
  // The packet's samples as they are.
  Result<Bytes> Decode(const Packet& pkt);

 private:
  size_t frame_size_;
};

// Thread: its owner's, one packet or unit at a time (one stream's state).
class LPCMEncoder {
 public:
  LPCMEncoder(const EncoderOptions& options, int bit_depth, int channel_count)
      : maker_(options),
        max_(options.payload_max_size),
        frame_size_(static_cast<size_t>(bit_depth / 8 * channel_count)) {}
  // Timestamps advance by the samples of each packet.
  Result<std::vector<PacketPtr>> Encode(const Bytes& samples);

 private:
  PacketMaker maker_;
  size_t max_;
  size_t frame_size_;
};

namespace opus {
// Duration of an Opus packet in 48 kHz samples from its table-of-contents
// byte (RFC 6716); 0 for an empty packet.
int PacketDuration(std::span<const uint8_t> packet);
}  // namespace opus

// One RTP packet per Opus packet; timestamps advance by each packet's
// duration.
// Thread: its owner's, one packet or unit at a time (one stream's state).
class OpusEncoder {
 public:
  explicit OpusEncoder(const EncoderOptions& options) : maker_(options) {}
  Result<std::vector<PacketPtr>> Encode(const std::vector<Bytes>& packets);

 private:
  PacketMaker maker_;
};

}  // namespace brisol::rtp
