/*
 * Runs the frame processors of each stream and spreads their results to subscribers. A stream has
 * a group of registered processors and, while the service runs, a pipeline: frames come from a
 * capture subscription, one loop per processor puts results on a shared queue, and a distributor
 * task sends these to the stream's subscribers. The tables are guarded by mu_, which the
 * distributor also takes for each result. Whatever waits for a task therefore first takes the
 * pipeline out of the tables under the lock, and waits after releasing it. Stop is final: a
 * stopped service accepts neither Start nor new processors.
 */
#include "frameprocessing/frame_processing_service.h"

#include <algorithm>
#include <utility>

#include "base/task_group.h"
#include "logger/logger.h"
#include "logger/stream_names.h"

namespace brisol::frameprocessing {
namespace {

constexpr std::string_view kTag = "frame_processing_service";

// Runs a function when it goes out of scope, however the scope is left.
struct OnExit {
  CancelFunc fn;
  ~OnExit() {
    if (fn) fn();
  }
};

}  // namespace

// One running processor loop.
struct ProcessorRun {
  CancelFunc cancel;
  Ctx done = Ctx::Background();  // ends when the loop's task has finished
};

// Its runs change under the service's mu_ while it is in the table; once
// taken out, its retirer alone touches it.
struct FrameProcessingService::StreamPipeline {
  std::shared_ptr<framecapture::FrameChan> frame_chan;
  std::shared_ptr<ResultChan> result_chan;
  std::map<FrameProcessorType, ProcessorRun> processors;
  // Ends when the distributor has returned; RetirePipeline waits on it.
  Ctx distributor_done = Ctx::Background();
  // Declared last: destroyed (joined) first, while the fields above live.
  TaskGroup processor_wg;
  TaskGroup distributor_task;
};

std::unique_ptr<FrameProcessingService> NewFrameProcessingServiceWithConfig(const FrameProcessorServiceConfig& config,
                                                                            std::shared_ptr<ProcessorFactory> factory) {
  return std::make_unique<FrameProcessingService>(config, std::move(factory));
}

FrameProcessingService::FrameProcessingService(const FrameProcessorServiceConfig& config,
                                               std::shared_ptr<ProcessorFactory> factory)
    : config_(config), processor_factory_(factory ? std::move(factory) : std::make_shared<DefaultProcessorFactory>()) {
  // Parent of the processor loops' contexts and the one the distributors receive under, so a
  // single cancel in Stop reaches them all.
  std::tie(ctx_, cancel_) = WithCancel(Ctx::Background());
}

FrameProcessingService::~FrameProcessingService() { (void)Stop(); }

void FrameProcessingService::CloseSubscribersLocked(const std::string& stream_path) {
  subscribers_.CloseKey(stream_path);
}

// Registers the processor, and starts its loop if the service is running; otherwise Start does
// that later. A failure undoes what this call added, while a stream that existed before keeps its
// other processors.
Status FrameProcessingService::AddStreamProcessor(const std::string& stream_path, FrameProcessorType type,
                                                  const ProcessorConfig& config) {
  WriterLock lock(mu_);
  if (stopped_) return Unexpected(Error("frame processing service has been stopped"));
  bool created = false;
  auto& group = stream_groups_[stream_path];
  if (!group) {
    group = std::make_shared<FrameProcessorGroup>(stream_path, processor_factory_);
    subscribers_.AddKey(stream_path);
    created = true;
  }
  // A stream made by a failed call leaves nothing behind.
  auto fail = [&](Error err) REQUIRES(mu_) -> Status {
    if (created) {
      (void)group->Close();
      stream_groups_.erase(stream_path);
      CloseSubscribersLocked(stream_path);
    }
    return Unexpected(std::move(err));
  };
  // Checked before adding, so a limit of 2 lets a second processor in and refuses a third. With a
  // limit of 0 the group just created is removed again by fail.
  if (static_cast<int>(group->Size()) >= config_.MaxProcessorsPerStream) {
    return fail(
        Errorf("maximum number of processors ({}) reached for stream {}", config_.MaxProcessorsPerStream, stream_path));
  }
  if (auto st = group->AddProcessor(type, config); !st) return fail(Errorf("failed to add processor: {}", st.error()));
  if (running_) {
    if (auto st = StartStreamProcessingLocked(stream_path); !st) {
      (void)group->RemoveProcessor(type);
      return fail(Errorf("failed to start processing: {}", st.error()));
    }
  }
  return Ok();
}

// Brings a stream's loops in line with its group; the caller holds mu_ for writing. It can be
// called repeatedly: the pipeline is built once, and processors that already have a loop are
// skipped, so adding a second type starts that one alone.
Status FrameProcessingService::StartStreamProcessingLocked(const std::string& stream_path) {
  auto group_it = stream_groups_.find(stream_path);
  if (group_it == stream_groups_.end()) return Ok();
  // This inserts an empty slot for a new stream, which is why a failed subscription has to erase
  // it; later code takes an entry in the table to be a complete pipeline.
  PipelinePtr& pipeline = pipelines_[stream_path];
  if (!pipeline) {
    Result<std::shared_ptr<framecapture::FrameChan>> frames = frame_capture_service_ != nullptr
                                                                  ? frame_capture_service_->Subscribe(stream_path)
                                                                  : Unexpected(Error("no frame capture service"));
    if (!frames) {
      pipelines_.erase(stream_path);
      return Unexpected(Errorf("failed to subscribe to frame stream: {}", frames.error()));
    }
    pipeline = std::make_shared<StreamPipeline>();
    pipeline->frame_chan = std::move(*frames);
    // Twice the configured size and at least 1: a setting of 8 gives 16 places, and 0 or a
    // negative one gives 1.
    pipeline->result_chan =
        std::make_shared<ResultChan>(static_cast<size_t>(std::max(2 * config_.ChannelBufferSize, 1)));
    CancelFunc close_done;
    std::tie(pipeline->distributor_done, close_done) = WithCancel(Ctx::Background());
    pipeline->distributor_task.Go(
        [this, stream_path, results = pipeline->result_chan, close_done] {
          OnExit signal{close_done};
          for (;;) {
            // Waits without holding mu_, or an idle stream would block everyone who needs the lock
            // for writing. No result means that the queue was closed or the service stopped, and
            // the task ends.
            std::optional<ResultPtr> result = results->Recv(ctx_);
            if (!result) return;
            ReaderLock lock(mu_);
            // A full subscriber queue loses this result.
            (void)subscribers_.Send(stream_path, *result);
          }
        },
        "result distributor");
  }
  for (const auto& [type, processor] : group_it->second->GetProcessors()) {
    if (pipeline->processors.contains(type)) continue;
    // A child of the service's context: its own cancel ends this loop alone, and Stop ends it
    // together with the others.
    auto [loop_ctx, cancel] = WithCancel(ctx_);
    auto [done, close_done] = WithCancel(Ctx::Background());
    pipeline->processors[type] = ProcessorRun{cancel, done};
    pipeline->processor_wg.Go(
        [processor, loop_ctx, frames = pipeline->frame_chan, results = pipeline->result_chan, close_done] {
          OnExit signal{close_done};
          processor->StartProcessing(loop_ctx, frames, results);
        },
        "processor loop");
  }
  return Ok();
}

// Ends a pipeline that the caller has already taken out of pipelines_, so that no new loop can
// join it. It must be called without mu_: the distributor may need that lock to deliver a last
// result, and waiting for it while holding the lock would never end.
void FrameProcessingService::RetirePipeline(const std::string& stream_path, const PipelinePtr& pipeline,
                                            framecapture::FrameCaptureServiceInterface* capture) {
  if (capture != nullptr) {
    if (auto st = capture->Unsubscribe(stream_path, pipeline->frame_chan); !st) {
      logger::Debug(kTag, "Frame subscription of {} already gone: {}", logger::StreamLabel{stream_path}, st.error());
    }
  }
  for (auto& [type, run] : pipeline->processors) run.cancel();
  (void)pipeline->processor_wg.Wait();  // a processor that never ran has no results to deliver
  // Closed after the loops have ended, so none of them still has a result to put on it. While the
  // service goes on running, this close is what makes the distributor return.
  pipeline->result_chan->Close();
  pipeline->distributor_done.Wait();
}

// Detaches the processor under the lock, then waits for its loop and closes it without the lock.
// The last processor of a stream takes the group, the pipeline and the subscribers' queues with
// it; otherwise just its own loop ends and the stream carries on.
Status FrameProcessingService::RemoveStreamProcessor(const std::string& stream_path, FrameProcessorType type) {
  ProcessorPtr processor;
  PipelinePtr retire;
  std::optional<Ctx> loop_done;
  framecapture::FrameCaptureServiceInterface* capture = nullptr;
  {
    WriterLock lock(mu_);
    auto group_it = stream_groups_.find(stream_path);
    if (group_it == stream_groups_.end()) {
      return Unexpected(Error(kErrNoProcessors, fmt::format("stream {} does not exist", stream_path)));
    }
    auto detached = group_it->second->DetachProcessor(type);
    if (!detached) return Unexpected(Wrap(detached.error(), "failed to remove processor"));
    processor = std::move(*detached);
    // Copied under the lock for use after it is released.
    capture = frame_capture_service_;
    auto pipe_it = pipelines_.find(stream_path);
    if (group_it->second->IsEmpty()) {
      stream_groups_.erase(group_it);
      if (pipe_it != pipelines_.end()) {
        retire = std::move(pipe_it->second);
        pipelines_.erase(pipe_it);
      }
      CloseSubscribersLocked(stream_path);
    } else if (pipe_it != pipelines_.end()) {
      auto run_it = pipe_it->second->processors.find(type);
      // A processor registered while the service was not running has no loop, and then there is
      // nothing to wait for.
      if (run_it != pipe_it->second->processors.end()) {
        run_it->second.cancel();
        loop_done = run_it->second.done;
        pipe_it->second->processors.erase(run_it);
      }
    }
  }
  if (retire) {
    RetirePipeline(stream_path, retire, capture);
  } else if (loop_done) {
    loop_done->Wait();
  }
  // Closed only once its loop has ended.
  if (auto st = processor->Close(); !st) {
    // By now the processor is out of its group and its loop has ended, so this separate error code
    // tells the caller that the removal took place and just the closing failed.
    return Unexpected(Error(kErrProcessorNotClosed, fmt::format("failed to close {} processor of stream {}: {}",
                                                                type.String(), stream_path, st.error())));
  }
  return Ok();
}

Status FrameProcessingService::Start(const Ctx& /*ctx*/, framecapture::FrameCaptureServiceInterface* capture) {
  // Everything runs under the service's own context, which only Stop ends.
  WriterLock lock(mu_);
  if (running_) return Unexpected(Error("frame processing service is already running"));
  if (stopped_) return Unexpected(Error("frame processing service has been stopped"));
  // Set before the streams are started below, because each new pipeline subscribes through it.
  frame_capture_service_ = capture;
  running_ = true;
  for (const auto& [path, group] : stream_groups_) {
    // One stream's failure does not keep the others from starting. Its group stays registered, and
    // the next processor added to it tries the subscription again, for the whole group.
    if (auto st = StartStreamProcessingLocked(path); !st) {
      logger::Error(kTag, "Failed to start processing for stream {}: {}", logger::StreamLabel{path}, st.error());
    }
  }
  logger::Info(kTag, "Started frame processing service (each processor runs its own processing task)");
  return Ok();
}

// Empties the tables under the lock and winds the pipelines down outside it. A second call, such
// as the destructor's after an explicit Stop, finds the tables empty and has nothing left to
// retire.
Status FrameProcessingService::Stop() {
  bool was_running = false;
  std::map<std::string, std::shared_ptr<FrameProcessorGroup>> groups;
  std::map<std::string, PipelinePtr> pipelines;
  framecapture::FrameCaptureServiceInterface* capture = nullptr;
  {
    WriterLock lock(mu_);
    was_running = running_;
    running_ = false;
    stopped_ = true;
    cancel_();
    groups.swap(stream_groups_);
    pipelines.swap(pipelines_);
    // Closing the queues tells subscribers that no more results will come.
    subscribers_.CloseAll();
    capture = frame_capture_service_;
  }
  for (auto& [path, pipeline] : pipelines) RetirePipeline(path, pipeline, capture);
  pipelines.clear();
  // Groups are closed after their pipelines were retired, so no processor is closed while its loop
  // still runs.
  for (auto& [path, group] : groups) (void)group->Close();
  if (was_running) logger::Info(kTag, "Stopped frame processing service");
  return Ok();
}

Status FrameProcessingService::ApplyGlobalConfig(const std::optional<FrameProcessorServiceConfig>& config) {
  if (!config) return Unexpected(Error("config cannot be nil"));
  WriterLock lock(mu_);
  // Takes effect for what is made later: the limit at the next added processor, the buffer size at
  // the next queue. Running processors above a lowered limit stay, and existing queues keep their
  // size.
  config_ = *config;
  logger::Info(kTag, "Global config updated");
  return Ok();
}

// Copies the processor pointers under the lock and applies the config without it, so a slow
// processor does not hold up the service. A stream without processors counts as success.
Status FrameProcessingService::ApplyStreamConfig(const std::string& stream_path, const ProcessorConfig& config) {
  std::map<FrameProcessorType, ProcessorPtr> processors;
  {
    ReaderLock lock(mu_);
    auto it = stream_groups_.find(stream_path);
    if (it == stream_groups_.end()) return Ok();
    processors = it->second->GetProcessors();
  }
  std::vector<Error> failures;
  for (const auto& [type, processor] : processors) {
    if (auto st = processor->ApplyConfig(config); !st) {
      // Collected rather than returned at once, so the remaining processors still get the config;
      // an error can thus mean that some of them have already taken it.
      failures.push_back(Wrapf(st.error(), "applying config to {} processor of {}", type.String(), stream_path));
    }
  }
  if (auto joined = Join(std::move(failures))) return Unexpected(*joined);
  return Ok();
}

FrameProcessorServiceConfig FrameProcessingService::GetConfiguration() const {
  ReaderLock lock(mu_);
  return config_;
}

std::vector<std::string> FrameProcessingService::GetProcessedStreams() const {
  ReaderLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(stream_groups_.size());
  for (const auto& [path, _] : stream_groups_) out.push_back(path);
  return out;
}

std::map<std::string, int> FrameProcessingService::GetStreamWorkerCounts() const {
  ReaderLock lock(mu_);
  std::map<std::string, int> out;
  // Counts registered processors, whether or not their loops are running.
  for (const auto& [path, group] : stream_groups_) out[path] = static_cast<int>(group->Size());
  return out;
}

Status FrameProcessingService::ResetMotionDetection(const std::string& stream_path) {
  ProcessorPtr processor;
  {
    ReaderLock lock(mu_);
    auto it = stream_groups_.find(stream_path);
    if (it == stream_groups_.end()) {
      return Unexpected(Error(kErrNoProcessors, fmt::format("stream {} not found", stream_path)));
    }
    auto [p, found] = it->second->GetProcessor(kMotionDetection);
    if (!found) return Unexpected(Errorf("no motion detection processor found for stream {}", stream_path));
    // The shared pointer keeps the processor alive through the reset below, even if it is removed
    // from the stream meanwhile.
    processor = std::move(p);
  }
  if (auto st = processor->Reset(); !st) {
    return Unexpected(Errorf("failed to reset motion detection for stream {}: {}", stream_path, st.error()));
  }
  logger::Info(kTag, "Reset motion detection background model for stream {}", logger::StreamLabel{stream_path});
  return Ok();
}

Result<std::shared_ptr<ResultChan>> FrameProcessingService::Subscribe(const std::string& stream_path) {
  WriterLock lock(mu_);
  if (!stream_groups_.contains(stream_path)) {
    return Unexpected(Error(kErrNoProcessors, fmt::format("stream {} has no processors", stream_path)));
  }
  // Subscribing works before Start too, since the stream's key is added along with its first
  // processor. The queue has at least one place, even for a configured size of 0.
  return subscribers_.Subscribe(stream_path, static_cast<size_t>(std::max(config_.ChannelBufferSize, 1)));
}

Status FrameProcessingService::Unsubscribe(const std::string& stream_path, const std::shared_ptr<ResultChan>& queue) {
  WriterLock lock(mu_);
  return subscribers_.Unsubscribe(stream_path, queue);
}

}  // namespace brisol::frameprocessing
