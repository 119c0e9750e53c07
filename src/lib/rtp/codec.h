// What every RTP depacketiser and packetiser shares.
//
// A depacketiser (`Decode`) answers a payload, or one of two benign
// outcomes that callers tell apart from real errors with Is():
//   kErrMorePacketsNeeded: the packet was taken, the unit is not complete yet;
//   kErrNonStartingPacketAndNoPrevious: a fragment arrived whose start was
//     never seen (typical right after joining a stream); it was discarded.
// Any other error means the packet was malformed; the depacketiser has reset
// itself and the next packet is processed normally.
//
// A packetiser (`Encode`) answers packets whose timestamps are relative to
// the unit (0 for video; the sample offset for audio split over several
// packets): the caller adds the unit's own timestamp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "lib/rtp/packet.h"

namespace brisol::rtp {

inline constexpr ErrorKind kErrMorePacketsNeeded{"need more packets"};
inline constexpr ErrorKind kErrNonStartingPacketAndNoPrevious{
    "received a non-starting fragment without any previous starting fragment"};

// Whether `err` is one of the two benign outcomes.
inline bool IsBenign(const Error& err) {
  return Is(err, kErrMorePacketsNeeded) || Is(err, kErrNonStartingPacketAndNoPrevious);
}

// The largest payload of a packet that fits a 1472-byte UDP datagram.
inline constexpr size_t kDefaultPayloadMaxSize = 1460;

// Settings shared by every packetiser.
struct EncoderOptions {
  uint8_t payload_type = 96;
  // Random when absent.
  std::optional<uint32_t> ssrc;
  std::optional<uint16_t> initial_sequence_number;
  // Largest RTP payload (header not counted).
  size_t payload_max_size = kDefaultPayloadMaxSize;
};

// Sequence numbering and packet making shared by the packetisers.
class PacketMaker {
 public:
  explicit PacketMaker(const EncoderOptions& options);
  PacketPtr Make(bool marker, uint32_t timestamp, Bytes payload);
  uint32_t Ssrc() const { return ssrc_; }
  uint8_t PayloadType() const { return payload_type_; }

 private:
  uint8_t payload_type_;
  uint32_t ssrc_;
  uint16_t seq_;
};

// Limits that protect depacketisers from hostile streams.
inline constexpr size_t kMaxUnitSize = 8 * 1024 * 1024;
inline constexpr size_t kMaxNALUsPerAccessUnit = 1024;

// A frame whose payload is cut over consecutive packets, the last one
// marked: a depacketiser starts it on a packet that begins a frame, adds
// each following packet and ends every packet with End.
// Thread: its depacketiser's, one packet at a time.
class FrameAssembly {
 public:
  bool Started() const { return started_; }
  // Drops what was gathered.
  void Reset() { started_ = false; }
  // A new frame from the payload of `pkt` after its first `skip` bytes.
  void Start(const Packet& pkt, size_t skip);
  // Adds the payload of `pkt` after its first `skip` bytes. Refused (and the
  // frame dropped) when no frame was started, a packet is missing or the
  // frame grows too big.
  Status Add(const Packet& pkt, size_t skip);
  // The frame when `pkt` was its last packet, else kErrMorePacketsNeeded.
  // An empty frame is "empty frame" unless `empty_ok`.
  Result<Bytes> End(const Packet& pkt, bool empty_ok);

 private:
  bool started_ = false;
  Bytes frame_;
  uint16_t next_seq_ = 0;
};

}  // namespace brisol::rtp
