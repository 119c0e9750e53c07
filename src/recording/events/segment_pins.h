// Segment files that a handed-out clip render has yet to read.
//
// A stopped event recorder may leave a render in the pool while a new
// recorder takes over the same segment folder (a pipeline rebuilt after a
// settings change) and starts trimming it. Every recorder of the process
// asks this table before it deletes a segment file, so no trim removes what
// a pending render is cut from.
//
//   auto pin = PinSegments(plan.Segments);  // before the job is handed out
//   ...                                     // the render reads the files
//   pin->Release();                         // or drop the last reference
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "recording/segments/segment_info.h"

namespace brisol::events {

// Thread: any, one call at a time; the table of pinned files under its own lock.
class SegmentPin {
 public:
  explicit SegmentPin(std::vector<std::string> paths);
  ~SegmentPin();
  SegmentPin(const SegmentPin&) = delete;
  SegmentPin& operator=(const SegmentPin&) = delete;
  // Unpins the files; later calls do nothing.
  void Release();

 private:
  std::vector<std::string> paths_;
};

// Pins the files of `segments` until the pin is released or destroyed. The
// same file may be pinned by several renders at once.
std::shared_ptr<SegmentPin> PinSegments(const std::vector<segments::SegmentInfo>& segments);

// Whether a render still needs the file at `path`.
bool IsSegmentPinned(const std::string& path);

}  // namespace brisol::events
