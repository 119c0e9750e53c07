// MotionDetectionProcessor: turns the grey frames of one stream into motion
// results. It chooses which frames to analyse (frame skip), scales the
// background history to the analysed frame rate, excludes the stream's mask
// zones, measures each analysed frame with a MotionAnalyzer and smooths the
// scores into a reporting state with a hysteresis.
//
// Parameters read from ProcessorConfig::Parameters (other kinds or
// out-of-range values leave the default): "history" (int64, > 0),
// "var_threshold" (double, > 0), "mask_zones" (list of MaskZone),
// "mask_grid_width" and "mask_grid_height" (int64, > 0).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/repeat_limiter.h"
#include "base/thread_annotations.h"
#include "frameprocessing/base_processor.h"
#include "frameprocessing/mask_zone.h"
#include "frameprocessing/motion_analyzer.h"
#include "frameprocessing/motion_hysteresis.h"

namespace brisol::frameprocessing {

inline constexpr std::string_view kMotionDetectionType = "motion_detection";

// The configured history is counted at 3 analysed frames per second; this
// scales it to the rate at which frames are analysed, within 50..5000.
int64_t ScaleHistoryToSampleRate(int64_t history, int frame_rate, int frame_skip_count);

// Thread-safe: the model, mask and hysteresis under `mu_`; frames on its processing task.
class MotionDetectionProcessor final : public BaseProcessor {
 public:
  // `clock` times the processing of each frame (the system's when null).
  MotionDetectionProcessor(std::string processor_type, std::string stream_id, const Clock* clock = nullptr);
  ~MotionDetectionProcessor() override;

  Status Initialize(const ProcessorConfig& config) override;
  Status ApplyConfig(const ProcessorConfig& config) override;
  Result<ResultPtr> ProcessFrame(const Ctx& ctx, const framecapture::FramePtr& frame) override;
  void StartProcessing(const Ctx& ctx, std::shared_ptr<framecapture::FrameChan> frames,
                       std::shared_ptr<ResultChan> results) override;
  Status Reset() override;
  Status Close() override;

  // Replaces the exclusion mask; none means no zones on the 16 x 16 grid.
  Status UpdateMask(const std::optional<MaskConfig>& mask);
  MaskConfig GetMaskConfig() const;

 private:
  struct Sample;
  AnalyzerConfig AnalyzerConfigFor(const ProcessorConfig& config) const;
  // Analyses the picture and updates the reporting state.
  Result<Sample> Analyze(const GreyImage& image);
  ResultPtr MakeResult(const framecapture::FramePtr& frame, const Sample& sample, int64_t elapsed) const;
  int64_t ElapsedMs(Clock::MonoTime start) const;
  void ApplyMaskToAnalyzerLocked() REQUIRES(mu_);

  const Clock& clock_;
  mutable SharedMutex mu_;
  std::unique_ptr<MotionAnalyzer> analyzer_ GUARDED_BY(mu_);
  MotionHysteresis hysteresis_ GUARDED_BY(mu_);
  MaskConfig mask_config_ GUARDED_BY(mu_);
  bool has_mask_ GUARDED_BY(mu_) = false;
  bool initialized_ GUARDED_BY(mu_) = false;
  std::atomic<int64_t> frame_count_{0};
  int64_t sample_count_ GUARDED_BY(mu_) = 0;
  // Analysed frames the current background model has learnt from.
  int64_t model_samples_ GUARDED_BY(mu_) = 0;
  bool was_reporting_ GUARDED_BY(mu_) = false;
  // Frames over the processing time limit.
  RepeatLimiter slow_frames_;
};

}  // namespace brisol::frameprocessing
