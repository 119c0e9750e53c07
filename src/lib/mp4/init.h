// The initialisation of a fragmented MP4 file: the file type box and the
// movie box with one track per codec, empty sample tables and the movie
// extends box.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "lib/mp4/codec.h"

namespace brisol::mp4 {

struct InitTrack {
  uint32_t ID = 0;
  uint32_t TimeScale = 0;  // ticks a second
  mp4::Codec Codec;
  // Bit rates for the btrt box and the decoder configuration; 0 takes the
  // defaults (1,000,000 for video, 128,825 for audio).
  uint32_t MaxBitrate = 0;
  uint32_t AvgBitrate = 0;
};

struct Init {
  std::vector<InitTrack> Tracks;

  // Appends ftyp and moov to `out`. Fails when a track's parameters cannot
  // be written (an unparsable parameter set, an audio configuration
  // without a channel count).
  Status Marshal(std::vector<uint8_t>& out) const;
};

// Movie time scale: durations in the movie header are milliseconds.
inline constexpr uint32_t kMovieTimeScale = 1000;

}  // namespace brisol::mp4
