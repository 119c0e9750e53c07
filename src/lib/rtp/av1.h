// AV1 over RTP (the AOM RTP payload format): OBU aggregation and
// fragmentation.
#pragma once

#include <span>
#include <vector>

#include "lib/rtp/codec.h"

namespace brisol::rtp {

namespace av1 {
enum OBUType : uint8_t { kSequenceHeader = 1, kTemporalDelimiter = 2, kFrameHeader = 3, kFrame = 6 };
inline OBUType TypeOf(const Bytes& obu) { return static_cast<OBUType>(obu.empty() ? 0 : (obu[0] >> 3) & 0x0f); }
// LEB128 as used by AV1; none when invalid or longer than 8 bytes.
std::optional<std::pair<uint64_t, size_t>> ReadLEB128(std::span<const uint8_t> data);
void WriteLEB128(Bytes& out, uint64_t v);
}  // namespace av1

// Thread: its owner's, one packet or unit at a time (one stream's state).
class AV1Decoder {
 public:
  // The OBUs of one temporal unit, as carried (normally without size
  // fields).
  Result<std::vector<Bytes>> Decode(const Packet& pkt);

 private:
  void Reset() {
    fragment_.clear();
    fragmenting_ = false;
  }
  // Drops the temporal unit gathered too.
  void ResetUnit() {
    Reset();
    tu_.clear();
    tu_size_ = 0;
  }
  // Adds a packet's OBU elements to the temporal unit, the fragment it
  // started or ends included (Z and Y of the aggregation header).
  Status AddElements(std::span<const std::span<const uint8_t>> elements, bool z, bool y);

  bool fragmenting_ = false;
  Bytes fragment_;
  uint16_t next_seq_ = 0;
  std::vector<Bytes> tu_;
  size_t tu_size_ = 0;
};

// Thread: its owner's, one packet or unit at a time (one stream's state).
class AV1Encoder {
 public:
  explicit AV1Encoder(const EncoderOptions& options) : maker_(options), max_(options.payload_max_size) {}
  // Temporal delimiters are dropped and size fields removed, as the payload
  // format asks.
  Result<std::vector<PacketPtr>> Encode(const std::vector<Bytes>& tu);

 private:
  PacketMaker maker_;
  size_t max_;
};

}  // namespace brisol::rtp
