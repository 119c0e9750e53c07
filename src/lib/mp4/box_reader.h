// Reading MP4 boxes: a tree of the boxes in a buffer, the fields of the
// boxes this library writes, and a text dump for people.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brisol::mp4 {

struct Box {
  std::string Type;                  // four characters
  uint64_t Offset = 0;               // of the box header within the data read
  uint64_t Size = 0;                 // header included
  std::span<const uint8_t> Payload;  // after the header
  std::vector<Box> Children;

  // The first descendant along a path of types ("moov/trak/mdia/mdhd").
  const Box* Find(std::string_view path) const;
  // Every descendant along the path.
  std::vector<const Box*> FindAll(std::string_view path) const;
};

// Reads the boxes of `data`, descending into the containers this library
// writes and the sample entries. Fails on a box that runs past the data or
// whose size is impossible; `max_depth` bounds the nesting.
Result<std::vector<Box>> ReadBoxes(std::span<const uint8_t> data, int max_depth = 16);

// Box fields.
struct MovieHeader {
  uint32_t TimeScale = 0;
  uint64_t Duration = 0;
};
Result<MovieHeader> ReadMvhd(const Box& mvhd);

struct TrackHeader {
  uint32_t TrackID = 0;
  uint32_t Width = 0;  // pixels (integer part)
  uint32_t Height = 0;
};
Result<TrackHeader> ReadTkhd(const Box& tkhd);

Result<uint32_t> ReadMdhdTimeScale(const Box& mdhd);
Result<uint32_t> ReadMfhdSequenceNumber(const Box& mfhd);

struct TrackFragmentHeader {
  uint32_t Flags = 0;
  uint32_t TrackID = 0;
};
Result<TrackFragmentHeader> ReadTfhd(const Box& tfhd);
Result<uint64_t> ReadTfdt(const Box& tfdt);

struct TrackRunSample {
  uint32_t Duration = 0;
  uint32_t Size = 0;
  uint32_t Flags = 0;
  int64_t CompositionOffset = 0;
};
struct TrackRun {
  uint8_t Version = 0;
  uint32_t Flags = 0;
  int32_t DataOffset = 0;
  std::vector<TrackRunSample> Samples;
};
Result<TrackRun> ReadTrun(const Box& trun);

// An indented tree of the boxes with the main fields of each.
std::string DumpBoxes(std::span<const uint8_t> data);

}  // namespace brisol::mp4
