/*
 * Uploads recorded event clips from a fixed set of worker threads. Clips arrive through the queue
 * that GetUploadQueue hands out; a worker takes one at a time, and Process checks the file and the
 * channel, gets an upload URL, sends the file, runs the workflow and may delete the local copy.
 * Service and threads share one State object, with separate locks for the settings, the active
 * uploads and the thread bookkeeping. Start succeeds at most once; Stop cancels the context,
 * closes the queue and waits for the workers only for a limited time.
 */
#include "services/event_uploader_service.h"

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "base/task_group.h"
#include "base/worker_pool.h"
#include "logger/logger.h"
#include "logger/redact.h"
#include "services/presigned_upload.h"
#include "services/workflow_asset_service.h"

namespace brisol::services {
namespace {

constexpr std::string_view kTag = "event_uploader_service";
namespace fs = std::filesystem;
using eventmanager::RecordedEvent;

std::string BaseName(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

std::string ClipMetadata(const std::string& hub_channel_id, SysTime start) {
  // Hub channel ids come from the cloud: written as a JSON string, so no id
  // can change the record's shape (a UUID reads the same either way).
  const std::string id = nlohmann::json(hub_channel_id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // `id` already carries its quotes from dump, so its placeholder has none: cam-1 gives
  // {"cameraId":"cam-1", ...}. Doubled braces print as single ones.
  return fmt::format(R"({{"cameraId":{}, "recordingStartTime":"{}"}})", id, FormatRFC3339UTC(start));
}

// Everything the workers touch; they keep it alive, so a worker that
// outlives Stop's wait does no harm.
struct EventUploaderService::State {
  // Not owned. It must stay valid until the last worker has ended, which can be after Stop
  // returned.
  WorkflowAssetServiceInterface* assets = nullptr;
  middleware::HTTPClientOptions transfer;
  eventmanager::UploadQueue queue = std::make_shared<Chan<RecordedEvent>>(kUploadQueueSize);

  // Guards `config` and `hub_id`, which may change while clips are uploading.
  mutable std::mutex config_mu;
  eventmanager::RuntimeEventRecordingConfig config;
  std::string hub_id;

  // Guards `active`. Readers share it; a worker holds it alone just long enough to add or remove
  // its entry.
  mutable std::shared_mutex active_mu;
  std::map<std::string, RecordedEvent> active;

  // Passed to the queue, the asset service and the upload, so one cancel in Stop reaches each of
  // these waits.
  Ctx ctx;
  CancelFunc cancel;

  // Guards the fields from `started` to `stop_wait`. A worker takes it when it ends, so it must
  // not be held while joining one.
  std::mutex mu;
  std::condition_variable workers_done;
  bool started = false;
  bool stopped = false;
  // Workers counted in by Start that have not yet left Worker; Stop waits for it to reach 0.
  int running = 0;
  std::vector<std::thread> workers;
  std::chrono::milliseconds stop_wait{std::chrono::seconds(10)};

  void Worker(int n);
  RecordedEvent Process(RecordedEvent event);
  Status UploadFileToURL(const std::string& path, const std::string& url, const std::string& content_type,
                         const std::string& metadata);
  void SetActive(const RecordedEvent& event) {
    std::unique_lock lock(active_mu);
    active[event.ID] = event;
  }
  // Sets the final status on the caller's record and drops the entry from `active`, so finished
  // clips no longer show in GetActiveUploads. Each way out of Process must pass through here once,
  // or the entry would stay.
  void Finish(RecordedEvent& event, const char* status) {
    event.UploadStatus = status;
    std::unique_lock lock(active_mu);
    active.erase(event.ID);
  }
};

EventUploaderService::EventUploaderService(WorkflowAssetServiceInterface* assets,
                                           eventmanager::RuntimeEventRecordingConfig config, std::string hub_id,
                                           middleware::HTTPClientOptions transfer)
    : state_(std::make_shared<State>()) {
  state_->assets = assets;
  state_->transfer = std::move(transfer);
  state_->config = std::move(config);
  state_->hub_id = std::move(hub_id);
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  state_->ctx = ctx;
  state_->cancel = cancel;
}

// Does nothing more when Stop was already called.
EventUploaderService::~EventUploaderService() { (void)Stop(); }

std::shared_ptr<EventUploaderService> NewEventUploaderService(WorkflowAssetServiceInterface* assets,
                                                              eventmanager::RuntimeEventRecordingConfig config,
                                                              std::string hub_id,
                                                              middleware::HTTPClientOptions transfer) {
  return std::make_shared<EventUploaderService>(assets, std::move(config), std::move(hub_id), std::move(transfer));
}

void EventUploaderService::ApplyConfig(const eventmanager::RuntimeEventRecordingConfig& config) {
  {
    std::lock_guard lock(state_->config_mu);
    state_->config = config;
  }
  // Logs from the argument, not the shared copy, so the lock is not needed here.
  logger::Info(kTag, "Updated uploader config: deleteAfterUpload={}", config.DeleteAfterUpload);
}

eventmanager::RuntimeEventRecordingConfig EventUploaderService::GetConfig() const {
  std::lock_guard lock(state_->config_mu);
  return state_->config;
}

eventmanager::UploadQueue EventUploaderService::GetUploadQueue() { return state_->queue; }

void EventUploaderService::SetHubID(const std::string& hub_id) {
  {
    std::lock_guard lock(state_->config_mu);
    state_->hub_id = hub_id;
  }
  logger::Info(kTag, "Set hub ID to: {}", hub_id);
}

std::map<std::string, RecordedEvent> EventUploaderService::GetActiveUploads() const {
  std::shared_lock lock(state_->active_mu);
  return state_->active;
}

size_t EventUploaderService::GetQueueLength() const { return state_->queue->Size(); }

void EventUploaderService::SetStopWaitForTesting(std::chrono::milliseconds wait) {
  std::lock_guard lock(state_->mu);
  state_->stop_wait = wait;
}

Status EventUploaderService::Start() {
  std::lock_guard lock(state_->mu);
  // A second set of workers would double the uploads running at once and
  // outlive Stop, which knows only one set.
  if (state_->stopped) return Unexpected(kErrUploaderStopped);
  // `started` is never reset and the stopped check comes first: a second Start gives
  // kErrUploaderRunning before Stop and kErrUploaderStopped after it.
  if (state_->started) return Unexpected(kErrUploaderRunning);
  state_->started = true;
  logger::Info(kTag, "Starting event uploader service with {} workers", kUploadWorkers);
  for (int n = 0; n < kUploadWorkers; n++) {
    // Counted before the thread exists and under `mu`, so Stop cannot see 0 while a worker is
    // still about to run.
    state_->running++;
    // The thread holds the shared state and not `this`, so it can go on after the service object
    // is gone.
    state_->workers.emplace_back([state = state_, n] {
      pthread_setname_np(pthread_self(), "clip_upload");
      RunGuarded("clip_upload", [&] { state->Worker(n); });
      {
        std::lock_guard done(state->mu);
        state->running--;
      }
      // The thread's own pointer to the state keeps the condition variable alive during this call.
      state->workers_done.notify_all();
    });
  }
  return Ok();
}

Status EventUploaderService::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->mu);
    // A later call returns at once, even while the first is still waiting for the workers.
    if (state_->stopped) return Ok();
    state_->stopped = true;
    // Taken out under the lock so that the threads can be joined without it.
    workers.swap(state_->workers);
  }
  logger::Info(kTag, "Stopping event uploader service");
  // Cancelled before the queue is closed, so a worker woken by the closing already finds
  // ctx.Done() true.
  state_->cancel();
  state_->queue->Close();
  bool clean = false;
  {
    std::unique_lock lock(state_->mu);
    // The condition is tested before waiting, so a service that was never started passes at once.
    // After a timeout the result is the condition's last value.
    clean = state_->workers_done.wait_for(lock, state_->stop_wait, [&] { return state_->running == 0; });
  }
  for (auto& t : workers) {
    if (clean) {
      t.join();
    } else {
      // It ends with its clip (the state it uses lives as long as it does)
      // and is joined by the shared workers then.
      auto own = std::make_shared<std::thread>(std::move(t));
      // Destroying a std::thread that is still joinable ends the process, so a late worker needs
      // an owner. The shared_ptr makes the lambda copyable, which a captured thread would not be.
      WorkerPool::Shared().Post([own] { own->join(); });
    }
  }
  if (clean) {
    logger::Info(kTag, "Event uploader service stopped cleanly");
  } else {
    logger::Warning(kTag, "Timeout waiting for uploader worker to stop");
  }
  // Also returned after a timeout; only the log lines tell the two cases apart.
  return Ok();
}

RecordedEvent EventUploaderService::Process(RecordedEvent event) { return state_->Process(std::move(event)); }

void EventUploaderService::State::Worker(int n) {
  logger::Info(kTag, "Upload worker {} started", n);
  for (;;) {
    auto event = queue->Recv(ctx);
    if (!event) {
      if (ctx.Done()) {
        logger::Info(kTag, "Upload worker {} stopping due to context cancellation", n);
      } else {
        logger::Info(kTag, "Upload queue closed, worker {} stopping", n);
      }
      return;
    }
    // The returned record is dropped: for queued clips, the outcome is found in the log only.
    Process(std::move(*event));
  }
}

RecordedEvent EventUploaderService::State::Process(RecordedEvent event) {
  logger::Debug(kTag, "Starting upload for event {} (file: {})", event.ID, event.FileName);
  event.UploadStatus = "uploading";
  // Entered before the first check, so even a clip that fails at once has been active.
  SetActive(event);

  std::error_code ec;
  const uintmax_t size = fs::file_size(event.FilePath, ec);
  // Ends here before the asset service is asked for anything.
  if (ec) {
    logger::Error(kTag, "File does not exist: {}", event.FilePath);
    Finish(event, "failed");
    return event;
  }

  // Asked for each clip just before its upload, so a channel whose recording was switched off
  // while the clip was queued is skipped. A skipped clip also ends as "failed".
  auto records = assets->RecordsEvents(ctx, event.HubChannelID);
  if (!records) {
    logger::Error(kTag, "Failed to check recording for event {}: {}", event.ID, records.error());
    Finish(event, "failed");
    return event;
  }
  if (!*records) {
    logger::Info(kTag, "Skipped event {}: recording is off for channel {}", event.ID, event.HubChannelID);
    Finish(event, "failed");
    return event;
  }

  const std::string metadata = ClipMetadata(event.HubChannelID, event.EventStartTime);
  // The size is announced here and measured again for the upload itself, so the clip must be
  // completely written before it is queued.
  auto info = assets->GetUploadURL(ctx, event.HubChannelID, event.FileName, metadata, static_cast<int64_t>(size));
  if (!info) {
    logger::Error(kTag, "Failed to get upload URL for event {}: {}", event.ID, info.error());
    Finish(event, "failed");
    return event;
  }
  // A presigned URL grants the upload to whoever holds it, so it is redacted for the log.
  logger::Debug(kTag, "Got presigned URL for event {}, assetId: {}, url: {}", event.ID, info->AssetID,
                logger::Redact(info->UploadURL));

  // Returns before the deletion below, so a clip that did not get through keeps its local file.
  if (auto st = UploadFileToURL(event.FilePath, info->UploadURL, "video/mp4", metadata); !st) {
    logger::Error(kTag, "Failed to upload file for event {}: {}", event.ID, st.error());
    Finish(event, "failed");
    return event;
  }

  // The clip is in the cloud now; what the workflow does changes nothing
  // about keeping the local copy.
  auto executed = assets->ExecuteEventClipWorkflow(ctx, event.HubChannelID, {info->AssetID});
  // No return here: the status becomes "failed", yet the clip is uploaded and the deletion setting
  // still applies.
  if (!executed) {
    logger::Error(kTag, "Failed to execute workflow for event {}: {}", event.ID, executed.error());
    Finish(event, "failed");
  } else {
    // Success with an empty optional means that the channel has no workflow, which also counts as
    // completed.
    if (executed->has_value()) {
      logger::Info(kTag, "Workflow execution triggered for event {}: sessionId={}, status={}", event.ID,
                   (*executed)->SessionID, (*executed)->Status);
    } else {
      logger::Info(kTag, "No workflow configured for event {}, upload completed without workflow execution", event.ID);
    }
    Finish(event, "completed");
    logger::Debug(kTag, "Upload completed for event {}", event.ID);
  }

  // Read only now, so a change by ApplyConfig during the upload counts for this clip. The lock is
  // released before the file is touched.
  bool delete_after_upload = false;
  {
    std::lock_guard lock(config_mu);
    delete_after_upload = config.DeleteAfterUpload;
  }
  if (delete_after_upload) {
    // With an error code, remove does not throw. A file that is already gone sets no error, and a
    // failed deletion leaves the upload status as it is.
    if (fs::remove(event.FilePath, ec); ec) {
      logger::Warning(kTag, "Failed to delete local file {} after upload: {}", event.FilePath, ec.message());
    } else {
      logger::Debug(kTag, "Deleted local file: {}", BaseName(event.FilePath));
    }
  }
  return event;
}

Status EventUploaderService::State::UploadFileToURL(const std::string& path, const std::string& url,
                                                    const std::string& content_type, const std::string& metadata) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Unexpected(Errorf("failed to open file {}: {}", path, std::strerror(errno)));
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return Unexpected(Errorf("failed to get file info for {}: {}", path, ec.message()));
  // Bytes divided by 1024 * 1024: 5242880 is logged as 5.0MB.
  logger::Info(kTag, "Starting file upload: {} (size: {:.1f}MB)", BaseName(path),
               static_cast<double>(size) / 1048576.0);
  // The open stream is read during this call and closed when the function returns, before Process
  // may delete the file.
  if (auto st = UploadReaderToURL(ctx, url, content_type, metadata, file, static_cast<int64_t>(size), transfer); !st) {
    return st;
  }
  logger::Info(kTag, "File upload successful: {}", BaseName(path));
  return Ok();
}

}  // namespace brisol::services
