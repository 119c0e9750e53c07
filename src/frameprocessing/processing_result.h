// The outcome of one processed frame and the values processors exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "framecapture/frame.h"
#include "frameprocessing/mask_zone.h"

namespace brisol::frameprocessing {

// One value of a parameter, statistic, detection datum or metadata entry.
using Value = std::variant<bool, int64_t, double, std::string, std::vector<MaskZone>>;
using ValueMap = std::map<std::string, Value>;

// A detected region in pixels of the processed frame.
struct BoundingBox {
  int X = 0;
  int Y = 0;
  int Width = 0;
  int Height = 0;
  std::string Label;
  double Confidence = 0;
  bool operator==(const BoundingBox&) const = default;
};

// Lives in memory only; shared, never changed, by every result subscriber.
struct ProcessingResult {
  std::string StreamID;
  std::string ProcessorType;
  framecapture::FramePtr Frame;
  std::chrono::system_clock::time_point Timestamp;
  bool IsDetected = false;
  double Confidence = 0;
  int64_t ProcessingTimeMs = 0;
  ValueMap DetectionData;
  std::vector<BoundingBox> BoundingBoxes;
  ValueMap Metadata;
};

using ResultPtr = std::shared_ptr<const ProcessingResult>;
using ResultChan = Chan<ResultPtr>;

}  // namespace brisol::frameprocessing
