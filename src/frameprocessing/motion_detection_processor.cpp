/*
 * Feeds grey frames through a background-model analyzer and turns its scores into motion results
 * with boxes in frame pixels. A frame passes the skip counter and a size check, is measured under
 * the writer lock, and its score then goes through the hysteresis that decides whether motion is
 * reported. Settings, mask, model and reporting state share mu_, so a configuration change or
 * reset never lands in the middle of an analysis. Initialize must succeed before frames are
 * accepted, and Close ends that until the next Initialize.
 */
#include "frameprocessing/motion_detection_processor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "logger/logger.h"
#include "logger/stream_names.h"

namespace brisol::frameprocessing {
namespace {

constexpr std::string_view kTag = "motion_detection_processor";
// Analysed frames a new background model learns from before its scores count.
constexpr int64_t kModelWarmUpSamples = 4;

// The stored kind must match T exactly, because get_if converts nothing. An integer 16 stored
// under "var_threshold" therefore counts as absent, just like a missing key.
template <typename T>
std::optional<T> Param(const ProcessorConfig& config, const std::string& key) {
  auto it = config.Parameters.find(key);
  if (it == config.Parameters.end()) return std::nullopt;
  if (const T* v = std::get_if<T>(&it->second)) return *v;
  return std::nullopt;
}

std::optional<int64_t> PositiveInt(const ProcessorConfig& config, const std::string& key) {
  auto v = Param<int64_t>(config, key);
  if (v && *v > 0) return v;
  return std::nullopt;
}

// A cell coordinate scaled to pixels, truncated and kept within [0, limit].
int ScaleCell(int64_t cell, double scale, int limit) {
  // With 16 cells over 180 pixels the scale is 11.25, so cell 3 gives 33.75 and becomes 33.
  // Clamping in double before the cast keeps negative or huge cells within the range of int.
  double v = std::trunc(static_cast<double>(cell) * scale);
  return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(limit)));
}

}  // namespace

// History stands for a span of time, so more analysed frames per second need a longer one. 500 at
// 30 fps with skip 2 is analysed at 10 fps and gives 1667; 60 at 1 fps with skip 1 gives 10,
// raised to 50. A history or frame rate below 1 returns the history untouched, without the
// 50..5000 limits.
int64_t ScaleHistoryToSampleRate(int64_t history, int frame_rate, int frame_skip_count) {
  if (history < 1 || frame_rate < 1) return history;
  double rate = static_cast<double>(frame_rate) / (std::max(frame_skip_count, 0) + 1);
  double scaled = std::round(static_cast<double>(history) * rate / 3.0);
  return static_cast<int64_t>(std::clamp(scaled, 50.0, 5000.0));
}

// clock_ is a reference, so a clock passed in must outlive the processor.
MotionDetectionProcessor::MotionDetectionProcessor(std::string processor_type, std::string stream_id,
                                                   const Clock* clock)
    : BaseProcessor(std::move(processor_type), std::move(stream_id)), clock_(clock != nullptr ? *clock : RealClock()) {}

int64_t MotionDetectionProcessor::ElapsedMs(Clock::MonoTime start) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - start).count();
}

MotionDetectionProcessor::~MotionDetectionProcessor() = default;

// Starts from the defaults on every call, so a key missing from a new configuration goes back to
// its default instead of keeping the earlier value. It touches no guarded state and can be called
// with or without the lock.
AnalyzerConfig MotionDetectionProcessor::AnalyzerConfigFor(const ProcessorConfig& config) const {
  AnalyzerConfig cfg = DefaultAnalyzerConfig();
  if (auto h = PositiveInt(config, "history")) cfg.History = *h;
  if (auto v = Param<double>(config, "var_threshold"); v && *v > 0) cfg.VarThreshold = *v;
  int64_t scaled = ScaleHistoryToSampleRate(cfg.History, config.FrameRate, config.FrameSkipCount);
  if (scaled != cfg.History) {
    logger::Info(kTag, "History {} scaled to {} frames for {} fps (skip {}) on stream {}", cfg.History, scaled,
                 config.FrameRate, config.FrameSkipCount, logger::StreamLabel{stream_id_});
    cfg.History = scaled;
  }
  return cfg;
}

void MotionDetectionProcessor::ApplyMaskToAnalyzerLocked() {
  if (!analyzer_) return;
  // Without zones the mask is removed altogether, so a mask installed earlier does not linger in
  // the analyzer.
  if (mask_config_.Zones.empty()) {
    analyzer_->SetExclusionMask(GreyImage{});
    return;
  }
  const auto w = static_cast<int>(analyzer_->Config().AnalysisWidth);
  const auto h = static_cast<int>(analyzer_->Config().AnalysisHeight);
  // Starts fully watched at 255; each zone then paints its area 0, so overlapping zones simply
  // merge.
  cv::Mat drawn(h, w, CV_8UC1, cv::Scalar(255));
  // The divisions rely on a grid of at least 1x1. Initialize and ApplyConfig take only positive
  // sizes, and UpdateMask refuses smaller ones.
  const double sx = static_cast<double>(w) / static_cast<double>(mask_config_.GridWidth);
  const double sy = static_cast<double>(h) / static_cast<double>(mask_config_.GridHeight);
  for (const MaskZone& z : mask_config_.Zones) {
    int x0 = ScaleCell(z.X, sx, w);
    int y0 = ScaleCell(z.Y, sy, h);
    // The far edge is scaled from the cell sum, not from a scaled width, so neighbouring zones
    // share an edge despite truncation. At 11.25 pixels per cell, row 1 spans 11 to 22 and row 2
    // starts at 22.
    int x1 = ScaleCell(z.X + z.Width, sx, w);
    int y1 = ScaleCell(z.Y + z.Height, sy, h);
    // A zone of negative size ends before it starts; swapping the edges makes it cover the cells
    // on the other side of its origin.
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    // A zone that covers no pixel of the picture excludes nothing.
    if (x0 == x1 || y0 == y1) continue;
    cv::rectangle(drawn, cv::Point(x0, y0), cv::Point(x1, y1), cv::Scalar(0), -1, cv::LINE_AA, 0);
  }
  analyzer_->SetExclusionMask(GreyImage{drawn.data, w, h, drawn.step});
}

Status MotionDetectionProcessor::Initialize(const ProcessorConfig& config) {
  WriterLock lock(mu_);
  if (initialized_) return Unexpected(Error("processor already initialized"));
  config_ = config;
  // If this fails, initialized_ stays false, so frames are still refused and Initialize may be
  // called again.
  auto analyzer = MotionAnalyzer::New(AnalyzerConfigFor(config));
  if (!analyzer) return Unexpected(Wrap(analyzer.error(), "create analyzer"));
  analyzer_ = std::move(*analyzer);
  hysteresis_ = NewMotionHysteresis();

  // Starts from an empty mask so that zones from before a Close do not carry over.
  mask_config_ = MaskConfig{};
  if (auto zones = Param<std::vector<MaskZone>>(config, "mask_zones"); zones && !zones->empty()) {
    mask_config_.Zones = *zones;
  }
  if (auto gw = PositiveInt(config, "mask_grid_width")) mask_config_.GridWidth = *gw;
  if (auto gh = PositiveInt(config, "mask_grid_height")) mask_config_.GridHeight = *gh;
  has_mask_ = !mask_config_.Zones.empty();
  // Needs both the analyzer and the final grid and zones, so it comes after they are set.
  ApplyMaskToAnalyzerLocked();
  if (has_mask_) {
    logger::Info(kTag, "Mask configured with {} exclusion zone(s) on {}x{} grid (stream: {})",
                 mask_config_.Zones.size(), mask_config_.GridWidth, mask_config_.GridHeight,
                 logger::StreamLabel{stream_id_});
  } else {
    logger::Info(kTag, "No mask configured, detecting motion everywhere (stream: {})", logger::StreamLabel{stream_id_});
  }
  initialized_ = true;
  ready_ = true;
  return Ok();
}

namespace {

// The analyzer reads the frame's own bytes; it must hold exactly one byte
// per pixel so that no image operation reads past it.
Status CheckPixels(const framecapture::FramePtr& frame) {
  // The signs are checked before the casts, so no negative size turns into a huge unsigned one,
  // and the product is taken in size_t to avoid int overflow. A 320x180 frame must hold exactly
  // 57600 bytes.
  if (frame && !frame->Pixels.empty() && frame->Width > 0 && frame->Height > 0 &&
      frame->Pixels.size() == static_cast<size_t>(frame->Width) * static_cast<size_t>(frame->Height)) {
    return Ok();
  }
  // The null test comes first because the other branch reads the frame's sizes for its message.
  Error cause = !frame || frame->Pixels.empty()
                    ? Error("frame has no pixel data")
                    : Errorf("frame holds {} bytes, expected {} for {}x{}", frame->Pixels.size(),
                             static_cast<int64_t>(frame->Width) * frame->Height, frame->Width, frame->Height);
  return Unexpected(
      Wrap(Wrap(std::move(cause), "failed to create Mat from frame data"), "failed to convert frame to mat"));
}

}  // namespace

// One analysed frame and what the processor made of it.
struct MotionDetectionProcessor::Sample {
  MotionAnalysis analysis;
  bool reporting = false;
  // Reporting changed with this frame.
  bool transition = false;
  // Analysed frames so far.
  int64_t count = 0;
  // The analyzer's settings it ran with.
  int64_t analysis_width = 0;
  int64_t analysis_height = 0;
  int64_t history = 0;
  double var_threshold = 0;
  bool has_mask = false;
};

Result<MotionDetectionProcessor::Sample> MotionDetectionProcessor::Analyze(const GreyImage& image) {
  WriterLock lock(mu_);
  // ProcessFrame drops its reader lock before calling this, so a Close may have come in between
  // and taken the analyzer away.
  if (!analyzer_) return Unexpected(Error("processor closed"));
  auto analysed = analyzer_->Analyze(image);
  if (!analysed) return Unexpected(Errorf("motion analysis failed: {}", analysed.error()));
  Sample sample{.analysis = std::move(*analysed)};
  // A new model holds no background yet: its first frames are mostly
  // foreground even in a still scene. They only teach the model, so a
  // pipeline that starts or restarts never reports motion that is not there.
  if (++model_samples_ > kModelWarmUpSamples) sample.reporting = hysteresis_.Update(sample.analysis.Score);
  sample.transition = sample.reporting != was_reporting_;
  was_reporting_ = sample.reporting;
  sample.count = ++sample_count_;
  // The settings are copied while the lock is held, since ApplyConfig may replace the analyzer
  // before MakeResult, which runs unlocked, scales the boxes.
  const AnalyzerConfig& cfg = analyzer_->Config();
  sample.analysis_width = cfg.AnalysisWidth;
  sample.analysis_height = cfg.AnalysisHeight;
  sample.history = cfg.History;
  sample.var_threshold = cfg.VarThreshold;
  sample.has_mask = has_mask_;
  return sample;
}

Result<ResultPtr> MotionDetectionProcessor::ProcessFrame(const Ctx& /*ctx*/, const framecapture::FramePtr& frame) {
  const auto start = clock_.Monotonic();
  int64_t max_ms = 0;
  int skip = 0;
  {
    // Held just long enough to copy the limits. It must be released before Analyze takes the same
    // mutex for writing.
    ReaderLock lock(mu_);
    if (!(initialized_ && ready_)) return Unexpected(Error("processor not ready"));
    max_ms = config_.MaxProcessingTimeMs;
    skip = config_.FrameSkipCount;
  }
  const int64_t n = frame_count_.fetch_add(1) + 1;
  // The first frame is always analysed, then one in every skip + 1: with skip 2, frames 1, 4 and
  // 7.
  if (skip > 0 && (n - 1) % (static_cast<int64_t>(skip) + 1) != 0) {
    UpdateStats(ElapsedMs(start), false, true);
    // A null result without an error means the frame was skipped; callers must test the pointer
    // before using it.
    return ResultPtr{};
  }

  // Runs after the skip test, so a malformed frame that is skipped raises no error.
  if (auto checked = CheckPixels(frame); !checked) return Unexpected(checked.error());
  const GreyImage image{frame->Pixels.data(), frame->Width, frame->Height, static_cast<size_t>(frame->Width)};
  auto sample = Analyze(image);
  if (!sample) return Unexpected(sample.error());
  const MotionAnalysis& analysis = sample->analysis;

  // Telemetry for whoever tunes the detector: at debug level, as a camera
  // in a busy scene changes its reporting state many times an hour.
  if (sample->transition || sample->count % 10 == 0) {
    logger::Debug(
        kTag,
        "intensity={:.4f} foreground={:.4f} accepted={:.4f} objects={} rejected_small={} rejected_sparse={} "
        "rejected_lighting={} global_reject={} gain_delta={:.4f} structure_corr={:.4f} reporting={} stream={}",
        analysis.Intensity, analysis.Foreground, analysis.Accepted, analysis.Objects, analysis.RejectedSmall,
        analysis.RejectedSparse, analysis.RejectedLighting, analysis.GlobalReject, analysis.GainDelta,
        analysis.StructureCorr, sample->reporting, logger::StreamLabel{stream_id_});
  }

  // Includes any wait for the lock, so a long configuration change can show up here as a slow
  // frame.
  const int64_t elapsed = ElapsedMs(start);
  // A limit of zero or less turns the warning off. A frame over the limit still yields its result.
  if (max_ms > 0 && elapsed > max_ms) {
    // A loaded machine makes every frame of a stream slow: the first, then
    // a count once a minute.
    if (auto v = slow_frames_.Note("processing time", clock_.Monotonic()); v.emit) {
      logger::Warning(kTag, "Processing time exceeded limit: {}ms > {}ms{}", elapsed, max_ms,
                      RepeatLimiter::Suffix(v.held_back, slow_frames_.Period()));
    }
  }
  UpdateStats(elapsed, sample->reporting, false);
  return MakeResult(frame, *sample, elapsed);
}

ResultPtr MotionDetectionProcessor::MakeResult(const framecapture::FramePtr& frame, const Sample& sample,
                                               int64_t elapsed) const {
  const MotionAnalysis& analysis = sample.analysis;
  auto result = std::make_shared<ProcessingResult>();
  // Boxes are given only while reporting, so a warm-up frame or a brief spike has none even if the
  // analyzer accepted blobs. While the hysteresis holds the state through quiet frames, the list
  // can be empty although motion is reported.
  if (sample.reporting) {
    // Maps analysis pixels back to the frame. For 1920x1080 analysed at 320x180 both factors are
    // 6, so a box from 10 to 20 starts at 60 and is 60 wide.
    const double fx = static_cast<double>(frame->Width) / static_cast<double>(sample.analysis_width);
    const double fy = static_cast<double>(frame->Height) / static_cast<double>(sample.analysis_height);
    for (const AnalysisRect& r : analysis.Boxes) {
      result->BoundingBoxes.push_back(BoundingBox{
          .X = static_cast<int>(r.MinX * fx),
          .Y = static_cast<int>(r.MinY * fy),
          .Width = static_cast<int>((r.MaxX - r.MinX) * fx),
          .Height = static_cast<int>((r.MaxY - r.MinY) * fy),
          .Label = "motion",
          .Confidence = analysis.Score,
      });
    }
  }
  result->StreamID = stream_id_;
  result->ProcessorType = std::string(kMotionDetectionType);
  result->Frame = frame;
  result->Timestamp = frame->Timestamp;
  result->IsDetected = sample.reporting;
  // The raw score of this frame, filled in even when nothing is reported; it can be low while
  // IsDetected is still true.
  result->Confidence = analysis.Score;
  result->ProcessingTimeMs = elapsed;
  result->DetectionData = ValueMap{
      {"intensity", analysis.Intensity},
      {"foreground", analysis.Foreground},
      {"accepted", analysis.Accepted},
      {"objects", analysis.Objects},
      {"rejected_small", analysis.RejectedSmall},
      {"rejected_sparse", analysis.RejectedSparse},
      {"rejected_lighting", analysis.RejectedLighting},
      {"global_reject", analysis.GlobalReject},
      {"gain_delta", analysis.GainDelta},
      {"structure_corr", analysis.StructureCorr},
      {"frame_count", frame_count_.load()},
  };
  result->Metadata = ValueMap{
      {"history", sample.history},
      {"var_threshold", sample.var_threshold},
      {"mask_enabled", sample.has_mask},
  };
  return result;
}

void MotionDetectionProcessor::StartProcessing(const Ctx& ctx, std::shared_ptr<framecapture::FrameChan> frames,
                                               std::shared_ptr<ResultChan> results) {
  for (;;) {
    // No value ends the loop; the stop is logged only when the context is done.
    std::optional<framecapture::FramePtr> frame = frames->Recv(ctx);
    if (!frame) {
      if (ctx.Done()) logger::Info(kTag, "Stopping motion detection for stream {}", logger::StreamLabel{stream_id_});
      return;
    }
    auto result = ProcessFrame(ctx, *frame);
    if (!result) {
      logger::Error(kTag, "Processing error for stream {}: {}", logger::StreamLabel{stream_id_}, result.error());
      // One failed frame does not end the stream; the next is tried as usual.
      continue;
    }
    // Never waits: a slow consumer loses results instead of stalling capture.
    if (*result) (void)results->TrySend(std::move(*result));
  }
}

Status MotionDetectionProcessor::ApplyConfig(const ProcessorConfig& config) {
  {
    WriterLock lock(mu_);
    config_ = config;
    if (initialized_ && analyzer_) {
      // The running analyzer holds clamped values, so the new ones are clamped before comparing.
      // Otherwise an out-of-range setting would look changed each time and throw the learnt
      // background away.
      AnalyzerConfig next = AnalyzerConfigFor(config).Clamped();
      // A copy, because the analyzer it comes from is replaced before the log line below reads it.
      const AnalyzerConfig old = analyzer_->Config();
      if (next.History != old.History || next.VarThreshold != old.VarThreshold) {
        // Built before the old one is closed, so a failure leaves the current model running.
        auto fresh = MotionAnalyzer::New(next);
        if (!fresh) return Unexpected(Wrapf(fresh.error(), "rebuild analyzer for stream {}", stream_id_));
        analyzer_->Close();
        analyzer_ = std::move(*fresh);
        // The new analyzer has no mask yet, so the current one is installed again; zones in the
        // new configuration follow further down.
        ApplyMaskToAnalyzerLocked();
        // The old reporting state came from the old model. Clearing it together with
        // model_samples_ makes the new model go through its warm-up before motion can be reported.
        hysteresis_.Reset();
        model_samples_ = 0;
        was_reporting_ = false;
        logger::Info(kTag, "Rebuilt background model for stream {} (history {} -> {}, var_threshold {:.1f} -> {:.1f})",
                     logger::StreamLabel{stream_id_}, old.History, next.History, old.VarThreshold, next.VarThreshold);
      }
    }
  }
  // UpdateMask locks mu_ itself, so the block above must have ended first. A missing key keeps the
  // current mask, while an empty list clears it. A refused mask is only logged and the call still
  // succeeds.
  if (auto zones = Param<std::vector<MaskZone>>(config, "mask_zones")) {
    MaskConfig mask;
    mask.Zones = *zones;
    if (auto gw = PositiveInt(config, "mask_grid_width")) mask.GridWidth = *gw;
    if (auto gh = PositiveInt(config, "mask_grid_height")) mask.GridHeight = *gh;
    if (auto st = UpdateMask(mask); !st) {
      logger::Warning(kTag, "Failed to update mask for stream {}: {}", logger::StreamLabel{stream_id_}, st.error());
    } else {
      logger::Info(kTag, "Updated mask for stream {}: {} zones", logger::StreamLabel{stream_id_}, mask.Zones.size());
    }
  }
  logger::Info(kTag, "Updated config for stream {}", logger::StreamLabel{stream_id_});
  return Ok();
}

Status MotionDetectionProcessor::UpdateMask(const std::optional<MaskConfig>& mask) {
  WriterLock lock(mu_);
  if (!initialized_) return Unexpected(Error("processor not initialized"));
  MaskConfig next = mask.value_or(MaskConfig{});
  // Checked before anything is stored, so a refused grid leaves the old mask in force.
  if (next.GridWidth < 1 || next.GridHeight < 1) {
    return Unexpected(Errorf("mask grid must be at least 1x1, got {}x{}", next.GridWidth, next.GridHeight));
  }
  mask_config_ = std::move(next);
  has_mask_ = !mask_config_.Zones.empty();
  ApplyMaskToAnalyzerLocked();
  logger::Debug(kTag, "Mask updated with {} exclusion zone(s) (stream: {})", mask_config_.Zones.size(),
                logger::StreamLabel{stream_id_});
  return Ok();
}

MaskConfig MotionDetectionProcessor::GetMaskConfig() const {
  ReaderLock lock(mu_);
  return mask_config_;
}

Status MotionDetectionProcessor::Reset() {
  WriterLock lock(mu_);
  if (!initialized_ || !analyzer_) return Unexpected(Error("processor not initialized"));
  // Comes first so that a failure returns with the counters and reporting state still matching the
  // old model.
  if (auto st = analyzer_->Reset(); !st) return st;
  hysteresis_.Reset();
  model_samples_ = 0;
  was_reporting_ = false;
  // Restarting the count makes the next frame number 1, which is analysed whatever the skip.
  frame_count_ = 0;
  sample_count_ = 0;
  ResetStats();
  return Ok();
}

Status MotionDetectionProcessor::Close() {
  WriterLock lock(mu_);
  // A repeated Close does nothing and still succeeds. Clearing initialized_ lets Initialize be
  // called again.
  if (initialized_) {
    if (analyzer_) analyzer_->Close();
    analyzer_.reset();
    initialized_ = false;
    ready_ = false;
    has_mask_ = false;
  }
  return Ok();
}

}  // namespace brisol::frameprocessing
