// FrameProcessingService: runs frame processors on the captured frames of
// each stream path and hands their results to subscribers.
//
// Per stream it keeps a processor group (at most one processor of each kind)
// and, while it runs, a pipeline: one frame subscription at the capture
// service, one task per processor running the processor's own loop, one
// result queue and one result distributor offering every result to the
// stream's result subscribers. Nothing ever waits on a full queue. Single
// use: after Stop it refuses Start and AddStreamProcessor.
//
// Lock order: this service's lock may be held while it calls the capture
// service, never the reverse.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/fan_out.h"
#include "base/thread_annotations.h"
#include "framecapture/frame_capture_service.h"
#include "frameprocessing/frame_processor.h"
#include "frameprocessing/processor_factory.h"

namespace brisol::frameprocessing {

// The service settings (the stored frame processing settings record maps
// onto the first three fields).
struct FrameProcessorServiceConfig {
  int ChannelBufferSize = 10;  // each result subscriber queue; a pipeline's own holds twice as many
  int MaxProcessorsPerStream = 3;
  bool EnablePerformanceMonitoring = true;  // stored and reported only
};

// Thread-safe: implementations serve the media service and any request thread.
class FrameProcessingServiceInterface {
 public:
  virtual ~FrameProcessingServiceInterface() = default;
  virtual Status AddStreamProcessor(const std::string& stream_path, FrameProcessorType type,
                                    const ProcessorConfig& config) = 0;
  virtual Status ApplyGlobalConfig(const std::optional<FrameProcessorServiceConfig>& config) = 0;
  virtual Status ApplyStreamConfig(const std::string& stream_path, const ProcessorConfig& config) = 0;
  virtual FrameProcessorServiceConfig GetConfiguration() const = 0;
  virtual std::vector<std::string> GetProcessedStreams() const = 0;
  virtual std::map<std::string, int> GetStreamWorkerCounts() const = 0;
  virtual Status RemoveStreamProcessor(const std::string& stream_path, FrameProcessorType type) = 0;
  virtual Status ResetMotionDetection(const std::string& stream_path) = 0;
  // `capture` must outlive this service's Stop.
  virtual Status Start(const Ctx& ctx, framecapture::FrameCaptureServiceInterface* capture) = 0;
  virtual Status Stop() = 0;
  virtual Result<std::shared_ptr<ResultChan>> Subscribe(const std::string& stream_path) = 0;
  virtual Status Unsubscribe(const std::string& stream_path, const std::shared_ptr<ResultChan>& queue) = 0;
};

// A stream that has no processors (yet): the stream's pipeline has not
// started, or motion detection is off for it. Subscribe, RemoveStreamProcessor
// and ResetMotionDetection refuse such a stream with it.
inline constexpr ErrorKind kErrNoProcessors{"stream has no processors"};
// RemoveStreamProcessor removed the processor, but its Close failed.
inline constexpr ErrorKind kErrProcessorNotClosed{"processor removed but not closed"};

// Thread: any; each stream's processors run on its pipeline's task.
class FrameProcessingService final : public FrameProcessingServiceInterface {
 public:
  // Uses `factory` when given, else a new DefaultProcessorFactory.
  explicit FrameProcessingService(const FrameProcessorServiceConfig& config,
                                  std::shared_ptr<ProcessorFactory> factory = nullptr);
  ~FrameProcessingService() override;
  FrameProcessingService(const FrameProcessingService&) = delete;
  FrameProcessingService& operator=(const FrameProcessingService&) = delete;

  Status AddStreamProcessor(const std::string& stream_path, FrameProcessorType type,
                            const ProcessorConfig& config) override;
  Status ApplyGlobalConfig(const std::optional<FrameProcessorServiceConfig>& config) override;
  Status ApplyStreamConfig(const std::string& stream_path, const ProcessorConfig& config) override;
  FrameProcessorServiceConfig GetConfiguration() const override;
  std::vector<std::string> GetProcessedStreams() const override;
  std::map<std::string, int> GetStreamWorkerCounts() const override;
  Status RemoveStreamProcessor(const std::string& stream_path, FrameProcessorType type) override;
  Status ResetMotionDetection(const std::string& stream_path) override;
  Status Start(const Ctx& ctx, framecapture::FrameCaptureServiceInterface* capture) override;
  Status Stop() override;
  Result<std::shared_ptr<ResultChan>> Subscribe(const std::string& stream_path) override;
  Status Unsubscribe(const std::string& stream_path, const std::shared_ptr<ResultChan>& queue) override;

 private:
  struct StreamPipeline;
  using PipelinePtr = std::shared_ptr<StreamPipeline>;

  Status StartStreamProcessingLocked(const std::string& stream_path) REQUIRES(mu_);
  void CloseSubscribersLocked(const std::string& stream_path) REQUIRES(mu_);
  void RetirePipeline(const std::string& stream_path, const PipelinePtr& pipeline,
                      framecapture::FrameCaptureServiceInterface* capture);

  // Held while the groups' and the capture service's locks are taken.
  mutable SharedMutex mu_;
  FrameProcessorServiceConfig config_ GUARDED_BY(mu_);
  // Set by the constructor; read-only afterwards (ctx_ and cancel_ too).
  std::shared_ptr<ProcessorFactory> processor_factory_;
  std::map<std::string, std::shared_ptr<FrameProcessorGroup>> stream_groups_ GUARDED_BY(mu_);
  FanOut<ResultPtr> subscribers_ GUARDED_BY(mu_);
  std::map<std::string, PipelinePtr> pipelines_ GUARDED_BY(mu_);
  framecapture::FrameCaptureServiceInterface* frame_capture_service_ GUARDED_BY(mu_) = nullptr;
  Ctx ctx_ = Ctx::Background();
  CancelFunc cancel_;
  bool running_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
};

std::unique_ptr<FrameProcessingService> NewFrameProcessingServiceWithConfig(
    const FrameProcessorServiceConfig& config, std::shared_ptr<ProcessorFactory> factory = nullptr);

}  // namespace brisol::frameprocessing
