// Leaves out the video pictures that a reader sampling a few frames a second
// never sees, before they reach its decoder.
//
// The frame capture child decodes the relay's H.264 or H.265 stream and
// keeps `fps` pictures a second through ffmpeg's filter "fps=N:round=up":
// for each sample instant k/fps (counted from the first packet the child
// received) it keeps the last picture at or before that instant, and lets
// it out when the next picture arrives. Decoding is nearly all of the
// child's work, and a picture can only be decoded after every picture since
// the last key frame. So once the picture after the last sample instant
// before the next key frame has gone out, the rest of the group of pictures
// is needed by no one: it is left out, and the child delivers the same
// pictures at the same moments (at a key frame a second and 2 fps, 11 of
// 25 pictures go).
//
// The reader starts at a key frame (its parameter sets go before it), so
// that it never decodes the tail of a group without its start. The next key
// frame is expected after the longest of the last groups; a key frame that
// comes later than that means a sample was taken from an older picture, and
// thinning pauses for a few groups. A stream that shows no key frame within
// a few seconds is passed on whole, as is any other codec. Sequence numbers
// are renumbered so that the reader sees no gap.
//
//   FrameThinner thin(rtsp::FrameThinner::Codec::kH264, 90000, 2);
//   if (auto seq = thin.Admit(pkt)) send pkt with sequence number *seq;
//
// Not thread-safe: one thinner per reader, fed by the media's writer.
#pragma once

#include <cstdint>
#include <optional>

#include "lib/rtp/packet.h"

namespace brisol::rtsp {

// Thread: its reader's, fed by the media's writer.
class FrameThinner {
 public:
  enum class Codec { kH264, kH265 };
  FrameThinner(Codec codec, int clock_rate, int fps);

  // The sequence number to send the packet with, or none to leave it out.
  std::optional<uint16_t> Admit(const rtp::Packet& pkt);

  // What a packet carries, as far as thinning goes.
  enum class Kind {
    kKey,        // a parameter set or a slice of a picture that starts a group
    kStart,      // a picture a reader can start at but that starts no group (H.265 CRA)
    kDroppable,  // a slice of another picture, or its delimiter or SEI
    kOther,      // anything else: always sent
  };
  static Kind Classify(Codec codec, const rtp::Bytes& payload);

 private:
  bool SampleIn(int64_t from, int64_t until) const;

  Codec codec_;
  int64_t clock_rate_;
  int64_t fps_;

  bool started_ = false;
  bool whole_ = false;  // thinning given up for this reader
  bool seen_any_ = false;
  uint32_t last_timestamp_ = 0;
  int64_t now_ = 0;                // the packet's time, unwrapped, in clock ticks from the first packet
  std::optional<int64_t> origin_;  // now_ of the first packet sent

  int64_t frame_time_ = 0;           // t of the picture being sent
  int64_t previous_frame_time_ = 0;  // and of the one before it
  std::optional<int64_t> group_start_;
  static constexpr int kGroupHistory = 4;
  int64_t groups_[kGroupHistory] = {};
  int group_count_ = 0;
  bool dropping_ = false;
  int pause_groups_ = 0;

  uint16_t left_out_ = 0;
};

}  // namespace brisol::rtsp
