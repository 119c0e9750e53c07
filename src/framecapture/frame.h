// Frame: one captured grey picture, made once by a capturer and then only
// read; every subscriber of a stream shares the same frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"

namespace brisol::framecapture {

struct Frame {
  std::vector<uint8_t> Pixels;  // Width x Height grey bytes, rows top to bottom
  int Width = 0;
  int Height = 0;
  std::chrono::system_clock::time_point Timestamp;  // when its last byte was read
  std::string StreamID;                             // the stream path

  // Writes the picture as an 8-bit grey JPEG (quality 90) to dir/file_name,
  // creating the directory with its parents.
  Status SaveToFile(const std::string& dir, const std::string& file_name) const;
};

using FramePtr = std::shared_ptr<const Frame>;
using FrameChan = Chan<FramePtr>;

}  // namespace brisol::framecapture
