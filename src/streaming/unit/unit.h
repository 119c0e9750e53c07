// Media units: what the stream bus hands to its readers, one per RTP packet
// written into a stream.
//
// Every unit carries the RTP packets it stands for (the packet that came in,
// the packets made by re-packetising it, or none while a re-packetised
// access unit is still incomplete), its wall-clock time and its
// presentation time in ticks of its format's clock. The codec's payload
// field is filled only when the packet was depacketised, that is while the
// format has readers:
//
//   Status OnUnit(const unit::UnitPtr& u) {        // a reader of an H.264 format
//     const auto& h = static_cast<const unit::H264&>(*u);
//     if (h.AU.empty()) return Ok();               // nothing decoded yet
//     ...h.AU (NAL units without start codes), h.GetPTS(), h.GetNTP()
//
// A reader of a format receives the record of that format's codec (the
// table below); formats of any other kind give `Generic`. A unit is shared
// by every reader and must not be changed once made.
//
//   H264, H265: AU (NAL units)         AV1: TU (OBUs)
//   VP8, VP9, MJPEG, MPEG1Video, MPEG4Video: Frame
//   AC3, MPEG1Audio: Frames            MPEG4Audio: AUs
//   Opus: Packets                      G711, LPCM: Samples
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/rtp/packet.h"

namespace brisol::unit {

using Bytes = rtp::Bytes;
using NTPTime = std::chrono::system_clock::time_point;

// Thread-safe: read-only once shared (a UnitPtr is const).
class Unit {
 public:
  virtual ~Unit();
  // The unit's wall-clock time.
  virtual NTPTime GetNTP() const = 0;
  // The presentation time in ticks of the format's clock.
  virtual int64_t GetPTS() const = 0;
  // The unit's RTP packets, possibly none.
  virtual const std::vector<rtp::PacketPtr>& GetRTPPackets() const = 0;
};

using UnitPtr = std::shared_ptr<const Unit>;

// The part every unit record shares.
struct Base : Unit {
  std::vector<rtp::PacketPtr> RTPPackets;
  NTPTime NTP{};
  int64_t PTS = 0;

  NTPTime GetNTP() const override { return NTP; }
  int64_t GetPTS() const override { return PTS; }
  const std::vector<rtp::PacketPtr>& GetRTPPackets() const override { return RTPPackets; }
};

// AC-3 frames.
struct AC3 : Base {
  std::vector<Bytes> Frames;
};

// One AV1 temporal unit: its OBUs.
struct AV1 : Base {
  std::vector<Bytes> TU;
};

// The G.711 code bytes of the packet, 8 bits a sample, not converted to
// linear PCM.
struct G711 : Base {
  Bytes Samples;
};

// A format without a codec record: only the packets.
struct Generic : Base {};

// One H.264 access unit: NAL units without start codes.
struct H264 : Base {
  std::vector<Bytes> AU;
};

// One H.265 access unit: NAL units without start codes.
struct H265 : Base {
  std::vector<Bytes> AU;
};

// Raw PCM bytes.
struct LPCM : Base {
  Bytes Samples;
};

// One JPEG image.
struct MJPEG : Base {
  Bytes Frame;
};

// MPEG-1/2 audio frames.
struct MPEG1Audio : Base {
  std::vector<Bytes> Frames;
};

// One MPEG-1/2 video frame.
struct MPEG1Video : Base {
  Bytes Frame;
};

// MPEG-4 audio access units.
struct MPEG4Audio : Base {
  std::vector<Bytes> AUs;
};

// One MPEG-4 Part 2 video frame.
struct MPEG4Video : Base {
  Bytes Frame;
};

// Opus packets.
struct Opus : Base {
  std::vector<Bytes> Packets;
};

// One VP8 frame.
struct VP8 : Base {
  Bytes Frame;
};

// One VP9 frame.
struct VP9 : Base {
  Bytes Frame;
};

}  // namespace brisol::unit
