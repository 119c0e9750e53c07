/*
 * Keeps a processor's running statistics under one lock. UpdateStats records a finished frame, and
 * GetStats turns a copy of the numbers, plus the processor's identity, into a map for reporting.
 */
#include "frameprocessing/base_processor.h"

#include <chrono>
#include <utility>

namespace brisol::frameprocessing {

BaseProcessor::BaseProcessor(std::string processor_type, std::string stream_id)
    : processor_type_(std::move(processor_type)), stream_id_(std::move(stream_id)) {}

ProcessorStats BaseProcessor::Stats() const {
  MutexLock lock(stats_mu_);
  return stats_;
}

ValueMap BaseProcessor::GetStats() const {
  // One copy taken under the lock, so the values in the map belong to the same moment.
  ProcessorStats s = Stats();
  return ValueMap{
      {"frames_processed", s.FramesProcessed},
      {"detections_count", s.DetectionsCount},
      {"average_processing_time_ms", s.AverageProcessingTimeMs},
      {"last_processing_time_ms", s.LastProcessingTimeMs},
      {"error_count", s.ErrorCount},
      {"frames_skipped", s.FramesSkipped},
      {"last_frame_timestamp", s.LastFrameTimestamp},
      {"processor_type", processor_type_},
      {"stream_id", stream_id_},
  };
}

void BaseProcessor::ResetStats() {
  MutexLock lock(stats_mu_);
  stats_ = ProcessorStats{};
}

void BaseProcessor::UpdateStats(int64_t ms, bool detected, bool skipped) {
  using namespace std::chrono;
  MutexLock lock(stats_mu_);
  ++stats_.FramesProcessed;
  stats_.LastProcessingTimeMs = ms;
  stats_.LastFrameTimestamp = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  if (detected) ++stats_.DetectionsCount;
  if (skipped) ++stats_.FramesSkipped;
  const auto v = static_cast<double>(ms);
  // An exponential moving average, seeded by the first frame: times of 10 and then 20 ms give 10,
  // then 0.9 * 10 + 0.1 * 20 = 11. After ResetStats the next frame seeds it again.
  stats_.AverageProcessingTimeMs = stats_.FramesProcessed == 1 ? v : 0.9 * stats_.AverageProcessingTimeMs + 0.1 * v;
}

}  // namespace brisol::frameprocessing
