// The contract between frame processors, the frame processing service and
// the consumers of processing results.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "framecapture/frame.h"
#include "frameprocessing/processing_result.h"

namespace brisol::frameprocessing {

// The kinds of processor: 0 motion detection, 1 face detection.
struct FrameProcessorType {
  int value = 0;
  // "motion_detection", "face_detection", or "unknown".
  std::string_view String() const;
  bool IsValid() const { return value == 0 || value == 1; }
  auto operator<=>(const FrameProcessorType&) const = default;
};

inline constexpr FrameProcessorType kMotionDetection{0};
inline constexpr FrameProcessorType kFaceDetection{1};

// The settings handed to a stream's processors.
struct ProcessorConfig {
  ValueMap Parameters;              // processor-specific keys
  int64_t MaxProcessingTimeMs = 0;  // warn above this processing time
  int FrameSkipCount = 0;           // frames skipped after each processed one
  int FrameRate = 0;                // the stream's capture frame rate
  bool UseGPU = false;              // carried along; no processor acts on it
};

// Thread-safe: frames on its processing task; settings, stats and Reset from any thread.
class FrameProcessor {
 public:
  virtual ~FrameProcessor() = default;
  // Takes new settings in place; may run while the processing loop runs.
  virtual Status ApplyConfig(const ProcessorConfig& config) = 0;
  // Releases resources; called only once the processing loop has ended.
  virtual Status Close() = 0;
  virtual ValueMap GetStats() const = 0;
  virtual std::string GetType() const = 0;
  // Called once by the factory before the processor is handed out.
  virtual Status Initialize(const ProcessorConfig& config) = 0;
  virtual bool IsReady() const = 0;
  // A null result without an error means the frame was skipped.
  virtual Result<ResultPtr> ProcessFrame(const Ctx& ctx, const framecapture::FramePtr& frame) = 0;
  // Forgets what was learned (for motion: the background model).
  virtual Status Reset() = 0;
  // Takes frames until the context ends or the frame queue closes; offers
  // each result without waiting (a full result queue loses it).
  virtual void StartProcessing(const Ctx& ctx, std::shared_ptr<framecapture::FrameChan> frames,
                               std::shared_ptr<ResultChan> results) = 0;
};

using ProcessorPtr = std::shared_ptr<FrameProcessor>;

// Thread-safe: implementations make processors for any thread.
class ProcessorFactory {
 public:
  virtual ~ProcessorFactory() = default;
  virtual Result<ProcessorPtr> CreateProcessor(FrameProcessorType type, const std::string& stream_path,
                                               const ProcessorConfig& config) = 0;
  virtual std::vector<FrameProcessorType> GetSupportedTypes() const = 0;
};

}  // namespace brisol::frameprocessing
