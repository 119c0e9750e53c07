// What a finished segment file is, and what readers of a segment recorder
// see of it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/gotext.h"

namespace brisol::segments {

// 0: fragmented MP4 (".mp4"); 1: MPEG-TS (".ts"); any other value counts as 0.
enum class RecordFormat : int { kFMP4 = 0, kMPEGTS = 1 };

// One finished segment file.
struct SegmentInfo {
  std::string Path;
  SysTime StartTime{};                   // wall-clock time of the first sample
  SysTime EndTime{};                     // StartTime + Duration
  std::chrono::nanoseconds Duration{0};  // decode time of the end minus that of the first sample
};

using SegmentCompleteHook = std::function<void(const SegmentInfo&)>;

// What the event clip recorder needs of a segment recorder: its path
// template and format, and the completion hook it chains into.
// Thread-safe: implementations are called from any thread; hooks run outside their locks.
class SegmentRecorderInterface {
 public:
  virtual ~SegmentRecorderInterface() = default;
  // The record path template, without extension.
  virtual std::string GetPathFormat() const = 0;
  virtual RecordFormat GetFormat() const = 0;
  // Replaces the completion hook and returns the one it replaced. Hooks are
  // never called while the recorder's hook lock is held.
  virtual SegmentCompleteHook SetOnSegmentComplete(SegmentCompleteHook hook) = 0;
};

}  // namespace brisol::segments
