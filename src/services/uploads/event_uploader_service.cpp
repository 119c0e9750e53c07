#include "services/uploads/event_uploader_service.h"

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/gotext.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "base/thread_start.h"
#include "base/ticker.h"
#include "base/worker_pool.h"
#include "clients/errors.h"
#include "clients/httpclient/http.h"
#include "logger/logger.h"
#include "logger/redact.h"
#include "recording/events/clip_journal.h"
#include "services/uploads/presigned_upload.h"
#include "services/uploads/workflow_asset_service.h"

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
  return fmt::format(R"({{"cameraId":{}, "recordingStartTime":"{}"}})", id, FormatRFC3339UTC(start));
}

namespace {

// How one attempt at a clip ended.
enum class Outcome {
  kDone,       // sent, or the cloud will never take it: the record goes
  kRetry,      // a passing failure: tried again after a pause
  kNextStart,  // kept with its record for the next start (stopping, or not signed in)
};

// Whether a failed cloud call may succeed when simply tried again.
bool Passing(const Error& err) {
  if (Is(err, httpclient::kNetworkError) || Is(err, kDeadlineExceeded)) return true;
  if (const auto* status = As<httpclient::StatusError>(err)) {
    return status->Status >= 500 || status->Status == 408 || status->Status == 429;
  }
  return false;
}

// The object store refused the presigned address (expired, or signed
// wrongly).
bool Refused(const Error& err) {
  const auto* status = As<httpclient::StatusError>(err);
  return status != nullptr && status->Status == 403;
}

bool SignedOut(const Error& err) {
  if (Is(err, clients::ErrNotSignedIn) || Is(err, clients::ErrUnauthorized)) return true;
  const auto* status = As<httpclient::StatusError>(err);
  return status != nullptr && status->Status == 401;
}

constexpr auto kRetryCap = std::chrono::minutes(5);

}  // namespace

// Everything the workers touch; they keep it alive, so a worker that
// outlives Stop's wait does no harm.
struct EventUploaderService::State : std::enable_shared_from_this<EventUploaderService::State> {
  WorkflowAssetServiceInterface* assets = nullptr;
  middleware::HTTPClientOptions transfer;
  eventmanager::UploadQueue queue = std::make_shared<Chan<RecordedEvent>>(kUploadQueueSize);

  mutable Mutex config_mu;
  eventmanager::RuntimeEventRecordingConfig config GUARDED_BY(config_mu);
  std::string hub_id GUARDED_BY(config_mu);

  mutable SharedMutex active_mu;
  std::map<std::string, RecordedEvent> active GUARDED_BY(active_mu);

  Ctx ctx;
  CancelFunc cancel;

  Mutex mu;
  std::condition_variable workers_done;
  bool started GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
  // Workers whose thread runs (a worker counts once it does).
  int running GUARDED_BY(mu) = 0;
  std::vector<std::thread> workers GUARDED_BY(mu);
  // Once a second while a worker could not start: tried again.
  Ticker::Subscription retry_workers GUARDED_BY(mu);
  // Started now, or once a thread can start.
  std::unique_ptr<RetriedThread> scan GUARDED_BY(mu);
  std::chrono::milliseconds stop_wait GUARDED_BY(mu){std::chrono::seconds(10)};
  std::chrono::milliseconds drain_wait GUARDED_BY(mu){std::chrono::seconds(15)};

  // Clips owned by this uploader (in progress or waiting for a retry) and
  // the clips sent by this process, by identity: the event id, which is the
  // clip's own (its record's) whenever it has one. A clip's file name is no
  // identity: with "delete after upload" the next clip may take the name.
  Mutex claims_mu;
  std::set<std::string> claims GUARDED_BY(claims_mu);
  std::set<std::string> sent GUARDED_BY(claims_mu);
  std::map<std::string, std::shared_ptr<Timer>> retries GUARDED_BY(claims_mu);  // by event id
  std::chrono::milliseconds retry_pause GUARDED_BY(claims_mu){std::chrono::seconds(5)};

  void Worker(int n);
  // Starts the workers that do not run yet (the process's limit on tasks
  // may have kept them, reported); whether all run.
  bool StartWorkersLocked() REQUIRES(mu);
  void Handle(RecordedEvent event);
  Outcome Attempt(RecordedEvent& event);
  // Uploads the clip of `size` bytes to an address the cloud gives (a second
  // one when the first is refused); the asset's id.
  Result<std::string> SendClip(const RecordedEvent& event, uintmax_t size);
  // Starts the cloud's workflow on the uploaded clip and finishes the event.
  void RunWorkflow(RecordedEvent& event, const std::string& asset_id);
  RecordedEvent Process(RecordedEvent event);
  void ScheduleRetry(RecordedEvent event);
  void ArmRetry(RecordedEvent event, std::chrono::milliseconds pause);
  void Scan(const std::string& events_dir);
  bool Claim(const RecordedEvent& event);
  void Release(const RecordedEvent& event, bool was_sent);
  Status UploadFileToURL(const std::string& path, const std::string& url, const std::string& content_type,
                         const std::string& metadata);
  // Waits up to `wait` for every worker to end; true when they did.
  bool WaitWorkers(std::chrono::milliseconds wait) EXCLUDES(mu) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    MutexLock lock(mu);
    while (running != 0) {
      if (workers_done.wait_until(lock.Native(), deadline) == std::cv_status::timeout) return running == 0;
    }
    return true;
  }
  void SetActive(const RecordedEvent& event) {
    WriterLock lock(active_mu);
    active[event.ID] = event;
  }
  void Finish(RecordedEvent& event, const char* status) {
    event.UploadStatus = status;
    WriterLock lock(active_mu);
    active.erase(event.ID);
  }
};

EventUploaderService::EventUploaderService(WorkflowAssetServiceInterface* assets,
                                           eventmanager::RuntimeEventRecordingConfig config, std::string hub_id,
                                           middleware::HTTPClientOptions transfer)
    : state_(std::make_shared<State>()) {
  state_->assets = assets;
  state_->transfer = std::move(transfer);
  {
    MutexLock lock(state_->config_mu);
    state_->config = std::move(config);
    state_->hub_id = std::move(hub_id);
  }
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  state_->ctx = ctx;
  state_->cancel = cancel;
}

EventUploaderService::~EventUploaderService() { (void)Stop(); }

std::shared_ptr<EventUploaderService> NewEventUploaderService(WorkflowAssetServiceInterface* assets,
                                                              eventmanager::RuntimeEventRecordingConfig config,
                                                              std::string hub_id,
                                                              middleware::HTTPClientOptions transfer) {
  return std::make_shared<EventUploaderService>(assets, std::move(config), std::move(hub_id), std::move(transfer));
}

void EventUploaderService::ApplyConfig(const eventmanager::RuntimeEventRecordingConfig& config) {
  {
    MutexLock lock(state_->config_mu);
    state_->config = config;
  }
  logger::Info(kTag, "Updated uploader config: deleteAfterUpload={}", config.DeleteAfterUpload);
}

eventmanager::RuntimeEventRecordingConfig EventUploaderService::GetConfig() const {
  MutexLock lock(state_->config_mu);
  return state_->config;
}

eventmanager::UploadQueue EventUploaderService::GetUploadQueue() { return state_->queue; }

void EventUploaderService::SetHubID(const std::string& hub_id) {
  {
    MutexLock lock(state_->config_mu);
    if (state_->hub_id == hub_id) return;
    state_->hub_id = hub_id;
  }
  logger::Info(kTag, "Set hub ID to: {}", hub_id);
}

std::map<std::string, RecordedEvent> EventUploaderService::GetActiveUploads() const {
  ReaderLock lock(state_->active_mu);
  return state_->active;
}

size_t EventUploaderService::GetQueueLength() const { return state_->queue->Size(); }

void EventUploaderService::SetDrainWaitForTesting(std::chrono::milliseconds wait) {
  MutexLock lock(state_->mu);
  state_->drain_wait = wait;
}

void EventUploaderService::SetRetryPauseForTesting(std::chrono::milliseconds first) {
  MutexLock lock(state_->claims_mu);
  state_->retry_pause = first;
}

Status EventUploaderService::Start() {
  MutexLock lock(state_->mu);
  if (state_->stopped) return Unexpected(kErrUploaderStopped);
  // The manager that replaced another starts the uploader they share.
  if (state_->started) return Ok();
  state_->started = true;
  logger::Info(kTag, "Starting event uploader service with {} workers", kUploadWorkers);
  if (!state_->StartWorkersLocked()) {
    state_->retry_workers = Ticker::Process().Subscribe([weak = std::weak_ptr<State>(state_)] {
      auto state = weak.lock();
      if (!state) return;
      MutexLock retry_lock(state->mu);
      // Inside the tick: the reset does not wait for it.
      if (state->stopped || state->StartWorkersLocked()) state->retry_workers.Reset();
    });
  }
  std::string events_dir;
  {
    MutexLock config_lock(state_->config_mu);
    events_dir = state_->config.OutputPath;
  }
  // The clips of an earlier run go after the ones queued now; the scan
  // waits for room in the queue, so it runs on its own.
  state_->scan = std::make_unique<RetriedThread>();
  state_->scan->Start("clip_scan",
                      [state = state_, events_dir] { RunGuarded("clip_scan", [&] { state->Scan(events_dir); }); });
  return Ok();
}

bool EventUploaderService::State::StartWorkersLocked() {
  while (workers.size() < static_cast<size_t>(kUploadWorkers)) {
    const int n = static_cast<int>(workers.size());
    auto worker = StartThread("clip_upload", [state = shared_from_this(), n] {
      RunGuarded("clip_upload", [&] { state->Worker(n); });
      {
        MutexLock done(state->mu);
        state->running--;
      }
      state->workers_done.notify_all();
    });
    if (!worker) return false;
    running++;  // under mu: the worker counts itself out only after this
    workers.push_back(std::move(*worker));
  }
  return true;
}

Status EventUploaderService::Stop() {
  std::vector<std::thread> workers;
  std::unique_ptr<RetriedThread> scan;
  Ticker::Subscription retry_workers;
  std::chrono::milliseconds drain_wait, stop_wait;
  {
    MutexLock lock(state_->mu);
    if (state_->stopped) return Ok();
    state_->stopped = true;
    workers.swap(state_->workers);
    scan.swap(state_->scan);
    retry_workers = std::move(state_->retry_workers);
    drain_wait = state_->drain_wait;
    stop_wait = state_->stop_wait;
  }
  retry_workers.Reset();  // outside mu: it waits for a retry that runs
  logger::Info(kTag, "Stopping event uploader service");
  // No clip comes in any more; those queued are still taken.
  state_->queue->Close();
  std::map<std::string, std::shared_ptr<Timer>> retries;
  {
    MutexLock lock(state_->claims_mu);
    retries.swap(state_->retries);
  }
  for (auto& [id, timer] : retries) {
    if (timer) timer->Stop();
  }
  const bool drained = state_->WaitWorkers(drain_wait);
  if (!drained) {
    logger::Warning(kTag, "Upload queue not done within {}: {} clip(s) left are sent at the next start",
                    GoDuration(drain_wait), state_->queue->Size() + GetActiveUploads().size());
  }
  state_->cancel();
  if (scan) scan->Join();
  const bool clean = state_->WaitWorkers(stop_wait);
  for (auto& t : workers) {
    if (clean) {
      t.join();
    } else {
      // It ends with its clip (the state it uses lives as long as it does)
      // and is joined by the shared workers then.
      auto own = std::make_shared<std::thread>(std::move(t));
      WorkerPool::Shared().Post([own] { own->join(); });
    }
  }
  if (clean) {
    logger::Info(kTag, "Event uploader service stopped cleanly");
  } else {
    logger::Warning(kTag, "Timeout waiting for uploader worker to stop");
  }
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
    Handle(std::move(*event));
  }
}

bool EventUploaderService::State::Claim(const RecordedEvent& event) {
  MutexLock lock(claims_mu);
  if (sent.contains(event.ID)) return false;
  // A retry comes back with its claim held.
  return claims.insert(event.ID).second || event.Attempts > 0;
}

void EventUploaderService::State::Release(const RecordedEvent& event, bool was_sent) {
  MutexLock lock(claims_mu);
  claims.erase(event.ID);
  if (was_sent) sent.insert(event.ID);
}

void EventUploaderService::State::Handle(RecordedEvent event) {
  if (!Claim(event)) {
    logger::Debug(kTag, "Event clip {} is already queued or sent; skipping event {}", event.FileName, event.ID);
    return;
  }
  const Outcome outcome = Attempt(event);
  if (outcome == Outcome::kRetry && !ctx.Done()) {
    ScheduleRetry(std::move(event));
    return;
  }
  Release(event, event.UploadStatus == "completed" || outcome == Outcome::kDone);
}

void EventUploaderService::State::ScheduleRetry(RecordedEvent event) {
  std::chrono::milliseconds pause;
  {
    MutexLock lock(claims_mu);
    pause = retry_pause;
  }
  for (int i = 0; i < event.Attempts - 1 && pause < kRetryCap; ++i) pause *= 2;
  pause = std::min<std::chrono::milliseconds>(pause, kRetryCap);
  logger::Warning(kTag, "Upload of event {} failed (attempt {}); trying again in {}", event.ID, event.Attempts,
                  GoDuration(pause));
  ArmRetry(std::move(event), pause);
}

void EventUploaderService::State::ArmRetry(RecordedEvent event, std::chrono::milliseconds pause) {
  // The timer holds no reference: a stopped uploader lets its state go.
  std::weak_ptr<State> weak = weak_from_this();
  const std::string id = event.ID;
  MutexLock held(claims_mu);
  if (ctx.Done()) return;
  retries[id] = RealClock().AfterFunc(pause, [weak, event, pause]() mutable {
    auto self = weak.lock();
    if (!self) return;
    {
      MutexLock lock(self->claims_mu);
      self->retries.erase(event.ID);
    }
    if (self->queue->TrySend(event)) return;
    if (self->queue->Closed() || self->ctx.Done()) {
      // Stopping: the record stays for the next start.
      logger::Warning(kTag, "Could not queue event {} again; it is sent at the next start", event.ID);
      self->Release(event, false);
      return;
    }
    // Full: the clip keeps its claim and waits for room like the others.
    logger::Warning(kTag, "Upload queue full: event {} is queued again in {}", event.ID, GoDuration(pause));
    self->ArmRetry(std::move(event), pause);
  });
}

void EventUploaderService::State::Scan(const std::string& events_dir) {
  if (events_dir.empty()) return;
  // What a stop while a record was being replaced left behind would
  // otherwise stay for good.
  events::RemoveLeftoverClipRecords(events_dir);
  size_t queued = 0;
  bool cut_short = false;
  events::ForEachClipJournal(events_dir, kTag, [&](const std::string& path, const events::ClipJournal& journal) {
    if (ctx.Done()) {
      cut_short = true;
      return false;
    }
    if (journal.Stage != events::ClipStage::kRendered) return true;
    const std::string& stream = journal.StreamID;
    const size_t slash = stream.find('/');
    if (slash == std::string::npos || stream.find('/', slash + 1) != std::string::npos) {
      logger::Warning(kTag, "Skipping the clip record {}: invalid stream ID {}", path, stream);
      return true;
    }
    auto event = eventmanager::NewRecordedEvent(stream.substr(0, slash), stream, journal.ClipPath,
                                                fs::path(journal.ClipPath).filename().string(), journal.Plan.ClipStart,
                                                journal.Plan.ClipEnd);
    // The same clip rendered just now is handed over by the recording
    // manager under this identity too.
    if (!journal.ID.empty()) event.ID = journal.ID;
    if (!queue->Send(ctx, std::move(event))) {
      cut_short = true;
      return false;
    }
    ++queued;
    return true;
  });
  if (queued > 0 && !cut_short) logger::Info(kTag, "Queued {} event clip(s) not sent before", queued);
}

RecordedEvent EventUploaderService::State::Process(RecordedEvent event) {
  (void)Attempt(event);
  return event;
}

Outcome EventUploaderService::State::Attempt(RecordedEvent& event) {
  ++event.Attempts;
  logger::Debug(kTag, "Starting upload for event {} (file: {})", event.ID, event.FileName);
  event.UploadStatus = "uploading";
  SetActive(event);
  // The record goes once the cloud has the clip or will never take it.
  auto give_up = [&](const char* status) {
    Finish(event, status);
    if (auto st = events::RemoveClipJournal(event.FilePath); !st) logger::Warning(kTag, "{}", st.error());
    return Outcome::kDone;
  };
  // A failed call: cut short by the stop, passing, or final.
  auto failed = [&](const Error& err) {
    Finish(event, "failed");
    if (ctx.Done()) return Outcome::kNextStart;
    if (Passing(err)) return Outcome::kRetry;
    if (SignedOut(err)) {
      logger::Info(kTag, "Event {} is kept for the next start: not signed in", event.ID);
      return Outcome::kNextStart;
    }
    if (auto st = events::RemoveClipJournal(event.FilePath); !st) logger::Warning(kTag, "{}", st.error());
    return Outcome::kDone;
  };

  std::error_code ec;
  const uintmax_t size = fs::file_size(event.FilePath, ec);
  if (ec) {
    logger::Error(kTag, "File does not exist: {}", event.FilePath);
    return give_up("failed");
  }

  auto records = assets->RecordsEvents(ctx, event.HubChannelID);
  if (!records) {
    logger::Error(kTag, "Failed to check recording for event {}: {}", event.ID, records.error());
    // The store could not be read: that passes.
    Finish(event, "failed");
    return ctx.Done() ? Outcome::kNextStart : Outcome::kRetry;
  }
  if (!*records) {
    logger::Info(kTag, "Skipped event {}: recording is off for channel {}", event.ID, event.HubChannelID);
    return give_up("failed");
  }

  auto asset_id = SendClip(event, size);
  if (!asset_id) return failed(asset_id.error());

  // The clip is in the cloud now: its record goes at once, so that no later
  // start sends it again; what the workflow does changes nothing about
  // keeping the local copy.
  if (auto st = events::RemoveClipJournal(event.FilePath); !st) logger::Warning(kTag, "{}", st.error());
  RunWorkflow(event, *asset_id);
  bool delete_after_upload = false;
  {
    MutexLock lock(config_mu);
    delete_after_upload = config.DeleteAfterUpload;
  }
  if (delete_after_upload) {
    if (fs::remove(event.FilePath, ec); ec) {
      logger::Warning(kTag, "Failed to delete local file {} after upload: {}", event.FilePath, ec.message());
    } else {
      logger::Debug(kTag, "Deleted local file: {}", BaseName(event.FilePath));
    }
  }
  return Outcome::kDone;
}

Result<std::string> EventUploaderService::State::SendClip(const RecordedEvent& event, uintmax_t size) {
  const std::string metadata = ClipMetadata(event.HubChannelID, event.EventStartTime);
  auto upload_url = [&]() -> Result<clients::AssetUploadInfo> {
    auto info = assets->GetUploadURL(ctx, event.HubChannelID, event.FileName, metadata, static_cast<int64_t>(size));
    if (!info) {
      logger::Error(kTag, "Failed to get upload URL for event {}: {}", event.ID, info.error());
      return info;
    }
    logger::Debug(kTag, "Got presigned URL for event {}, assetId: {}, url: {}", event.ID, info->AssetID,
                  logger::Redact(info->UploadURL));
    return info;
  };
  auto info = upload_url();
  if (!info) return Unexpected(info.error());
  auto uploaded = UploadFileToURL(event.FilePath, info->UploadURL, "video/mp4", metadata);
  if (!uploaded && Refused(uploaded.error()) && !ctx.Done()) {
    // The address may have expired on the way (a long queue, a slow first
    // attempt): one new address before the store's refusal counts.
    logger::Warning(kTag, "Upload of event {} refused; asking for a new upload URL: {}", event.ID, uploaded.error());
    info = upload_url();
    if (!info) return Unexpected(info.error());
    uploaded = UploadFileToURL(event.FilePath, info->UploadURL, "video/mp4", metadata);
  }
  if (!uploaded) {
    logger::Error(kTag, "Failed to upload file for event {}: {}", event.ID, uploaded.error());
    return Unexpected(uploaded.error());
  }
  return info->AssetID;
}

void EventUploaderService::State::RunWorkflow(RecordedEvent& event, const std::string& asset_id) {
  auto executed = assets->ExecuteEventClipWorkflow(ctx, event.HubChannelID, {asset_id});
  if (!executed) {
    logger::Error(kTag, "Failed to execute workflow for event {}: {}", event.ID, executed.error());
    Finish(event, "failed");
    return;
  }
  if (executed->has_value()) {
    logger::Info(kTag, "Workflow execution triggered for event {}: sessionId={}, status={}", event.ID,
                 (*executed)->SessionID, (*executed)->Status);
  } else {
    logger::Info(kTag, "No workflow configured for event {}, upload completed without workflow execution", event.ID);
  }
  Finish(event, "completed");
  logger::Debug(kTag, "Upload completed for event {}", event.ID);
}

Status EventUploaderService::State::UploadFileToURL(const std::string& path, const std::string& url,
                                                    const std::string& content_type, const std::string& metadata) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Unexpected(Errorf("failed to open file {}: {}", path, std::strerror(errno)));
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return Unexpected(Errorf("failed to get file info for {}: {}", path, ec.message()));
  logger::Info(kTag, "Starting file upload: {} (size: {:.1f}MB)", BaseName(path),
               static_cast<double>(size) / 1048576.0);
  if (auto st = UploadReaderToURL(ctx, url, content_type, metadata, file, static_cast<int64_t>(size), transfer); !st) {
    return st;
  }
  logger::Info(kTag, "File upload successful: {}", BaseName(path));
  return Ok();
}

}  // namespace brisol::services
