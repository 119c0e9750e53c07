// H.265 over RTP (RFC 7798): NAL unit types, depacketiser and packetiser.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lib/rtp/codec.h"
#include "lib/rtp/nalu_assembly.h"

namespace brisol::rtp {

namespace h265 {
enum NALUType : uint8_t {
  kIDRWRADL = 19,
  kIDRNLP = 20,
  kCRA = 21,
  kVPS = 32,
  kSPS = 33,
  kPPS = 34,
  kAccessUnitDelimiter = 35,
  kAggregationUnit = 48,
  kFragmentationUnit = 49,
  kPACI = 50,
};
inline NALUType TypeOf(std::span<const uint8_t> nalu) {
  return static_cast<NALUType>(nalu.empty() ? 0 : (nalu[0] >> 1) & 0x3f);
}
// Whether the access unit holds an IDR or CRA picture.
bool IsRandomAccess(const std::vector<Bytes>& au);
}  // namespace h265

// Thread: its owner's, one packet or unit at a time (one stream's state).
class H265Decoder {
 public:
  // `max_don_diff` is the session's sprop-max-don-diff: above 0, packets
  // carry decoding order numbers, which are skipped.
  explicit H265Decoder(int max_don_diff = 0) : don_(max_don_diff > 0) {}
  Result<std::vector<Bytes>> Decode(const Packet& pkt);

 private:
  // The NAL units of a fragmentation unit, an aggregation packet, or a
  // single NAL unit packet, added to the access unit.
  Status AddFragment(const Packet& pkt);
  Status AddAggregation(const Bytes& p);
  Status AddSingle(const Bytes& p);

  bool don_;
  NALUAssembly nalus_;
};

// Thread: its owner's, one packet or unit at a time (one stream's state).
class H265Encoder {
 public:
  H265Encoder(const EncoderOptions& options, int max_don_diff = 0);
  Result<std::vector<PacketPtr>> Encode(const std::vector<Bytes>& au);
  uint32_t Ssrc() const { return maker_.Ssrc(); }

 private:
  void FlushBatch(std::vector<const Bytes*>& batch, bool last, std::vector<PacketPtr>& out);
  void Fragment(const Bytes& nalu, bool last, std::vector<PacketPtr>& out);
  void PutDONL(Bytes& out) {
    out.push_back(static_cast<uint8_t>(don_counter_ >> 8));
    out.push_back(static_cast<uint8_t>(don_counter_));
  }

  PacketMaker maker_;
  size_t max_;
  bool don_;
  uint16_t don_counter_ = 0;
};

}  // namespace brisol::rtp
