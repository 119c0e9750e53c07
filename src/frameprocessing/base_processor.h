// The part every frame processor shares: its identity, readiness and
// processing statistics.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/thread_annotations.h"
#include "frameprocessing/frame_processor.h"

namespace brisol::frameprocessing {

struct ProcessorStats {
  int64_t FramesProcessed = 0;  // skipped frames included
  int64_t DetectionsCount = 0;
  double AverageProcessingTimeMs = 0;
  int64_t LastProcessingTimeMs = 0;
  int64_t ErrorCount = 0;
  int64_t FramesSkipped = 0;
  int64_t LastFrameTimestamp = 0;  // Unix milliseconds
};

// Thread-safe: the stats under `stats_mu_`, readiness atomic; the config under the derived processor's lock.
class BaseProcessor : public FrameProcessor {
 public:
  BaseProcessor(std::string processor_type, std::string stream_id);

  std::string GetType() const override { return processor_type_; }
  bool IsReady() const override { return ready_.load(); }
  ValueMap GetStats() const override;
  ProcessorStats Stats() const;

 protected:
  void ResetStats();
  void UpdateStats(int64_t ms, bool detected, bool skipped);

  const std::string processor_type_;
  const std::string stream_id_;
  ProcessorConfig config_;  // written under the derived processor's lock
  std::atomic<bool> ready_{false};

 private:
  mutable Mutex stats_mu_;
  ProcessorStats stats_ GUARDED_BY(stats_mu_);
};

}  // namespace brisol::frameprocessing
