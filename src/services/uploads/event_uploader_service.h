// EventUploaderService: uploads the event clips that the recording manager
// has rendered. Five workers take clips from a queue of 100; each clip is
// uploaded to cloud object storage as a workflow asset (only while its hub
// channel's recording switch is on), the hub channel's analysis workflow
// runs on it when there is one, and with "delete after upload" the local
// file goes once the upload succeeded. A clip that was not uploaded stays
// on disk.
//
// Nothing is dropped on the way: a clip's record beside its file (see
// recording/events/clip_journal.h) goes only once the clip is stored in the
// cloud or the cloud will never take it. An upload that failed for a passing
// reason (no connection, a time-out, a 5xx, 408 or 429 answer) is tried
// again after a growing pause, and waits for room when the queue is full
// then; an upload address the store refuses (403) is asked for once more
// before the refusal counts; at the first Start the clips an earlier run
// rendered but did not send are queued again; Stop lets the workers finish
// the queue for a while and leaves what is left, with its record, for the
// next start. A clip is sent once per success: the record goes right after
// the upload, and a clip already in progress or sent is not taken twice.
// Clips are told apart by their event id, which is the clip's identity from
// its record whenever it has one, never by file name (with "delete after
// upload" a later clip of the same second takes the name again).
//
// One uploader serves the process: each recording manager that replaces the
// previous one (a settings change) starts it again, which does nothing.
//
//   auto uploader = services::NewEventUploaderService(&assets, config, hub_id, transfer);
//   recording manager: uploader->Start(); uploader->GetUploadQueue()->SendFor(clip, 30s);
//   at the end: uploader->Stop();
//
// Log tag "event_uploader_service".
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "clients/middleware/http_client.h"
#include "eventmanager/recording_manager.h"

namespace brisol::services {

class WorkflowAssetServiceInterface;

inline constexpr ErrorKind kErrUploaderRunning{"event uploader service is already running"};
inline constexpr ErrorKind kErrUploaderStopped{"event uploader service has been stopped"};

inline constexpr int kUploadWorkers = 5;
inline constexpr size_t kUploadQueueSize = 100;

// The asset metadata of a clip: {"cameraId":"<hub channel id>",
// "recordingStartTime":"<start in UTC, whole seconds, Z>"} with one blank
// after the comma; the id is written as an escaped JSON string.
std::string ClipMetadata(const std::string& hub_channel_id, SysTime start);

// Thread-safe: its state, shared with its five workers, guards itself.
class EventUploaderService final : public eventmanager::EventUploaderInterface {
 public:
  // `assets` must outlive the service. `transfer` configures the presigned
  // uploads (CA file, connect and low-speed limits).
  EventUploaderService(WorkflowAssetServiceInterface* assets, eventmanager::RuntimeEventRecordingConfig config,
                       std::string hub_id, middleware::HTTPClientOptions transfer = {});
  ~EventUploaderService() override;  // stops
  EventUploaderService(const EventUploaderService&) = delete;
  EventUploaderService& operator=(const EventUploaderService&) = delete;

  void ApplyConfig(const eventmanager::RuntimeEventRecordingConfig& config) override;
  eventmanager::RuntimeEventRecordingConfig GetConfig() const override;
  eventmanager::UploadQueue GetUploadQueue() override;
  void SetHubID(const std::string& hub_id) override;
  // Starts the five workers and queues the clips of the events folder
  // (the configuration's OutputPath) that were rendered but not sent. A
  // Start while running does nothing; a Start after Stop is refused
  // (kErrUploaderStopped).
  Status Start() override;
  // Takes no further clip, lets the workers finish the queue for up to 15 s,
  // then cancels what is in progress and waits up to 10 s for the workers.
  // Clips not sent keep their records for the next start. Always succeeds.
  Status Stop() override;

  // Copies of the clips in progress, by event id.
  std::map<std::string, eventmanager::RecordedEvent> GetActiveUploads() const;
  size_t GetQueueLength() const;

  // What a worker does with one clip; returns it with its final status
  // ("completed" or "failed"). Runs under the service's context.
  eventmanager::RecordedEvent Process(eventmanager::RecordedEvent event);

  // How long Stop lets the workers finish the queue (15 s).
  void SetDrainWaitForTesting(std::chrono::milliseconds wait);
  // The pause before the first retry of a clip (5 s); it doubles with every
  // further failure, up to 5 minutes.
  void SetRetryPauseForTesting(std::chrono::milliseconds first);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::shared_ptr<EventUploaderService> NewEventUploaderService(WorkflowAssetServiceInterface* assets,
                                                              eventmanager::RuntimeEventRecordingConfig config,
                                                              std::string hub_id,
                                                              middleware::HTTPClientOptions transfer = {});

}  // namespace brisol::services
