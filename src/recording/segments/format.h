// What a format writer (fragmented MP4, MPEG-TS) is and what it is given by
// its recorder instance. Internal to the segment recorder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/rtp/format.h"
#include "lib/rtsp/description.h"
#include "recording/segments/segment_info.h"
#include "streaming/stream.h"

namespace brisol::segments {

// A format writer's view of its recorder instance.
struct WriterContext {
  // The stream path, by which log lines name the stream.
  std::string stream;
  // The record path template with %path filled in and the extension added.
  std::string path_format;
  std::chrono::nanoseconds part_duration{0};
  std::chrono::nanoseconds segment_duration{0};
  // The stream's description; none records nothing.
  const rtsp::Description* desc = nullptr;
  // Registers the handler of one format with the stream, under the
  // instance's reader identity.
  std::function<void(const rtsp::Media&, const rtp::Format&, streaming::ReadFunc)> add_reader;
  std::function<void(const std::string&)> segment_created;
  std::function<void(const SegmentInfo&)> segment_completed;
};

// Thread: its reader's deliveries, then Close on the owner's once they have stopped.
class FormatWriter {
 public:
  virtual ~FormatWriter() = default;
  // Registers one handler per recordable format; false when nothing is
  // recorded.
  virtual bool Initialize() = 0;
  // Finishes and closes the open segment, if any. Runs after the reader has
  // stopped.
  virtual void Close() = 0;
};

std::unique_ptr<FormatWriter> NewFormatFMP4(WriterContext ctx);
std::unique_ptr<FormatWriter> NewFormatMPEGTS(WriterContext ctx);

// The track summary of the log line "recording %s": "2 tracks (H264,
// MPEG-4 Audio)".
std::string FormatsInfo(const std::vector<const rtp::Format*>& formats);

// Time conversions between clocks of different rates, rounded down (and,
// for the `Ceil` form, up), exact for any time a recording reaches.
inline int64_t FloorDiv(__int128 a, __int128 b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return static_cast<int64_t>(q);
}
inline int64_t Rescale(int64_t v, int64_t from, int64_t to) { return FloorDiv(static_cast<__int128>(v) * to, from); }
inline int64_t RescaleCeil(int64_t v, int64_t from, int64_t to) {
  return -FloorDiv(-static_cast<__int128>(v) * to, from);
}
inline constexpr int64_t kNanosPerSecond = 1'000'000'000;
inline int64_t TicksToNanos(int64_t v, int64_t rate) { return Rescale(v, rate, kNanosPerSecond); }

// Creates the folders of a file path (permission bits 0755) and opens the
// file for reading and writing, created or emptied, readable by its owner
// alone (0600: a camera's pictures). The descriptor, or the error.
Result<int> CreateSegmentFile(const std::string& path);

}  // namespace brisol::segments
