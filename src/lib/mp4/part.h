// One fragment of a fragmented MP4 file (a "part"): a movie fragment box
// with one track fragment per track that has samples, and the media data
// box with the samples' payloads.
//
// A Part is reused from fragment to fragment: Clear keeps every buffer's
// capacity, payloads are copied once (into their track's buffer) and the
// whole fragment goes to the file in one writev.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace brisol::mp4 {

struct PartSample {
  uint32_t Duration = 0;  // track ticks
  int32_t PTSOffset = 0;  // presentation minus decode time, track ticks
  bool IsNonSyncSample = false;
  uint32_t Size = 0;  // payload bytes
};

// Thread: the writer filling its part.
struct PartTrack {
  uint32_t ID = 0;
  uint64_t BaseTime = 0;  // decode time of the first sample, track ticks
  std::vector<PartSample> Samples;
  std::vector<uint8_t> Payload;  // the samples' payloads back to back

  // Appends a sample with its payload.
  void Add(const PartSample& sample, std::span<const uint8_t> payload);
  // Appends a sample whose payload the caller appended to Payload since it
  // held `payload_start` bytes (for payloads built in place, such as
  // length-prefixed NAL units).
  void AddBuilt(PartSample sample, size_t payload_start);
  void Clear();
};

// Thread: the writer filling it, then the one marshalling it.
class Part {
 public:
  uint32_t SequenceNumber = 0;
  // Tracks in fragment order; those without samples are left out of it.
  std::vector<PartTrack> Tracks;

  // Whether any track has samples.
  bool Empty() const;
  void Clear();

  // Appends moof and the mdat header to `out`; the tracks' payloads, in
  // order, follow them in the file.
  Status MarshalHeader(std::vector<uint8_t>& out) const;
  // Writes the fragment at the file's current offset with one writev;
  // `scratch` holds the header.
  Status Write(int fd, std::vector<uint8_t>& scratch) const;
};

}  // namespace brisol::mp4
