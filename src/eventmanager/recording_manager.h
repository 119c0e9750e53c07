// The recording manager: owns the event clip recorders (one per stream
// path) and connects them with motion detection, the render pool, the event
// clip uploader and motion alerts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/chan.h"
#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "eventmanager/transcoding_pool.h"
#include "frameprocessing/processing_result.h"
#include "models/records.h"
#include "models/settings.h"
#include "notifications/change_notifier.h"
#include "recording/events/recorder.h"

namespace brisol::utils {
class FileManager;
}
namespace brisol::frameprocessing {
class FrameProcessingServiceInterface;
}
namespace brisol::repositories {
class HubChannelsRepository;
}

namespace brisol::eventmanager {

// The event recording settings in run-time units. JSON keys are the field
// names, durations whole nanoseconds.
struct RuntimeEventRecordingConfig {
  bool Enabled = false;
  std::chrono::nanoseconds PreBufferDuration{0};
  std::chrono::nanoseconds PostBufferDuration{0};
  std::chrono::nanoseconds DebounceTimeout{0};
  std::chrono::nanoseconds MinClipDuration{0};
  std::chrono::nanoseconds MaxClipDuration{0};
  std::string OutputPath;
  std::chrono::nanoseconds SegmentDuration{0};
  int MaxSegments = 0;
  bool DeleteAfterUpload = false;

  // The settings of one event clip recorder.
  events::Config RecorderConfig() const;
};
void to_json(nlohmann::json& j, const RuntimeEventRecordingConfig& c);

// From the stored settings row; OutputPath is the file manager's events
// folder when one is given and the lookup succeeds, else the row's.
RuntimeEventRecordingConfig FromModel(const models::EventRecordingConfig& row, const utils::FileManager* files);

using RecordedEventUploadStatus = std::string;  // "pending", "uploading", "completed", "failed"

// One finished clip handed to the uploader.
struct RecordedEvent {
  std::string ID;
  std::string HubChannelID;
  std::string StreamID;
  std::string FilePath;
  std::string FileName;
  SysTime EventStartTime{};
  SysTime EventEndTime{};
  RecordedEventUploadStatus UploadStatus = "pending";
  SysTime CreatedAt{};
  int Attempts = 0;  // upload attempts so far
};

RecordedEvent NewRecordedEvent(std::string hub_channel_id, std::string stream_id, std::string file_path,
                               std::string file_name, SysTime start, SysTime end);

using UploadQueue = std::shared_ptr<Chan<RecordedEvent>>;

// The event clip uploader.
// Thread-safe: implementations are driven by the manager and read from any request thread.
class EventUploaderInterface {
 public:
  virtual ~EventUploaderInterface() = default;
  virtual void ApplyConfig(const RuntimeEventRecordingConfig& config) = 0;
  virtual RuntimeEventRecordingConfig GetConfig() const = 0;
  // The sending end of the upload queue; closed once the uploader stopped.
  virtual UploadQueue GetUploadQueue() = 0;
  virtual void SetHubID(const std::string& hub_id) = 0;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
};

// The cloud command socket's motion alert.
// Thread-safe: implementations are called from the manager's result tasks.
class MotionAlertSender {
 public:
  virtual ~MotionAlertSender() = default;
  virtual Status SendMotionDetected(const std::string& device_id) = 0;
};

// Reads one hub channel with its hub profiles and camera channel; a missing
// channel is the error kRecordNotFound.
// Thread-safe: implementations are called from the manager's tasks.
class HubChannelReader {
 public:
  virtual ~HubChannelReader() = default;
  virtual Result<models::HubChannel> GetByID(const Ctx& ctx, const std::string& id) = 0;
};

// The hub channel repository as a HubChannelReader.
std::shared_ptr<HubChannelReader> ReaderFromRepository(repositories::HubChannelsRepository* repository);

// The current hub of this installation; none without one.
// Thread-safe: implementations are called from the manager's tasks.
class CurrentHubSource {
 public:
  virtual ~CurrentHubSource() = default;
  virtual Result<std::optional<models::Hub>> GetCurrentHub(const Ctx& ctx) = 0;
};

// A stopped manager takes no further recorder.
inline constexpr ErrorKind kErrManagerStopped{"event recording manager has been stopped"};

// Thread: any.
class RecordingManager : public std::enable_shared_from_this<RecordingManager> {
 public:
  ~RecordingManager();

  Status Start();
  // Renders the clips whose render an earlier run's stop or crash cut short
  // (their records lie in the events folder) in the render pool, and hands
  // them to the uploader like any other. Called once per process, after
  // Start: a later manager would find the renders of its predecessor.
  void RenderPendingClips();
  // Retire, then stops the uploader. Always succeeds.
  Status Stop();
  // Takes no further recorder and stops every registered one (an open
  // session becomes a clip). Returns within a few seconds; idempotent.
  void StopRecorders();
  // StopRecorders, then lets the render pool finish its jobs (at most 60 s;
  // a render cut there is done at the next start) and the clips reach the
  // upload queue (a clip still waiting for room after 5 s stays on disk
  // with its record), leaving the uploader running for the manager that
  // replaces this one; then ends and joins its own tasks. Idempotent.
  void Retire();
  // The renderer of the clips that Start finds unrendered (ffmpeg unless
  // set before Start).
  void SetRendererForTesting(std::shared_ptr<events::Renderer> renderer) { renderer_ = std::move(renderer); }

  // Refused with kErrManagerStopped once StopRecorders ran: nobody would
  // stop the recorder.
  Status AddEventRecorderWrapper(const std::string& stream_path, std::shared_ptr<events::EventRecorder> recorder);
  Status RemoveEventRecorderWrapper(const std::string& stream_path);
  Status ApplyConfig(const RuntimeEventRecordingConfig& config);

  RuntimeEventRecordingConfig GetConfiguration() const;
  std::map<std::string, std::shared_ptr<events::EventRecorder>> GetActiveWrappers() const;
  TranscodingPool* GetTranscodingPool() { return pool_.get(); }
  // How many clips wait for their render and how late the oldest is.
  RenderBacklog GetRenderBacklog() const;
  // How the log names the camera of `stream_path`: its hub channel's name
  // and the stream, or the stream alone when the channel cannot be read.
  std::string CameraOf(const std::string& stream_path);
  // What a recorder of `stream_path` calls with each finished clip (with its
  // own lock held, so it only starts a task).
  events::ClipReadyHandler BuildClipReadyHandler(const std::string& stream_path);
  void SetMotionAlertSender(std::shared_ptr<MotionAlertSender> sender);

  // Stream paths with a result subscription (tests, status).
  bool HasSubscription(const std::string& stream_path) const;
  // How long a finished clip waits for room in the upload queue (30 s).
  void SetHandOffWaitForTesting(std::chrono::milliseconds wait) { hand_off_wait_ = wait; }

 private:
  friend std::shared_ptr<RecordingManager> NewRecordingManager(RuntimeEventRecordingConfig,
                                                               frameprocessing::FrameProcessingServiceInterface*,
                                                               notifications::ChangeSubscription,
                                                               std::shared_ptr<HubChannelReader>,
                                                               std::shared_ptr<EventUploaderInterface>,
                                                               std::shared_ptr<CurrentHubSource>, Clock*);
  RecordingManager() = default;

  using ResultQueue = std::shared_ptr<frameprocessing::ResultChan>;
  void StartWatcherLocked(const std::string& stream_path, const ResultQueue& queue) REQUIRES(mu_);
  void WatchResults(const std::string& stream_path, const ResultQueue& queue, const Ctx& stop);
  void HandleMotion(const std::string& stream_path, const frameprocessing::ProcessingResult& result,
                    const std::shared_ptr<events::EventRecorder>& recorder);
  void MaybeSendAlert(const std::string& stream_path);
  void ListenHubChannels(const notifications::ChangeQueue& queue);
  void OnHubChannelUpdated(const std::string& id);
  void OnHubChannelDeleted(const std::string& id);
  // After lost hub channel changes: every hub channel it records is read
  // again, as after an update of each.
  void RereadHubChannels();
  void SubscribeIfRegistered(const std::string& stream_path);
  void UnsubscribeStream(const std::string& stream_path);
  enum class HandOffResult { kQueued, kTimedOut, kDropped };
  HandOffResult HandOff(const RecordedEvent& event);
  // Offer number `attempt` of a clip, on a task of its own (handoff_mu_ held).
  void StartHandOffLocked(RecordedEvent event, int attempt) REQUIRES(handoff_mu_);
  // Arms the next offer of a clip whose offer `attempt` timed out; false
  // when there is none (the manager is retiring).
  bool RetryHandOffLater(RecordedEvent event, int attempt);
  void EndHandOff();

  RuntimeEventRecordingConfig config_ GUARDED_BY(mu_);
  // Set by NewRecordingManager; read-only afterwards.
  frameprocessing::FrameProcessingServiceInterface* processing_ = nullptr;
  // The hub channel changes it follows (none without a notifier).
  notifications::ChangeSubscription subscription_;
  std::shared_ptr<HubChannelReader> hub_channels_;
  std::shared_ptr<EventUploaderInterface> uploader_;
  std::shared_ptr<CurrentHubSource> hub_service_;
  std::unique_ptr<TranscodingPool> pool_;
  std::shared_ptr<events::Renderer> renderer_;
  Clock* clock_ = nullptr;
  // Set by StopRecorders (under mu_); Retire runs once.
  bool stopped_ GUARDED_BY(mu_) = false;
  std::once_flag retire_once_;

  mutable SharedMutex mu_;
  std::map<std::string, std::shared_ptr<events::EventRecorder>> recorders_ GUARDED_BY(mu_);
  std::map<std::string, ResultQueue> results_ GUARDED_BY(mu_);
  std::map<std::string, CancelFunc> watcher_stops_ GUARDED_BY(mu_);

  // Set by NewRecordingManager; read-only afterwards.
  Ctx ctx_;
  CancelFunc cancel_;
  // Set by Start, read by the stop that follows it (the owner's thread).
  notifications::ChangeQueue changes_;

  Mutex alert_mu_;
  std::shared_ptr<MotionAlertSender> alert_sender_ GUARDED_BY(alert_mu_);
  std::map<std::string, Clock::WallTime> last_motion_at_ GUARDED_BY(alert_mu_);

  // Set before Start (tests); read-only afterwards.
  std::chrono::milliseconds hand_off_wait_{std::chrono::seconds(30)};
  // The pause before a clip that found the queue full is offered again,
  // doubling with every further offer up to 5 minutes; counted by `clock_`.
  std::chrono::milliseconds hand_off_retry_pause_{std::chrono::seconds(30)};
  TaskGroup tasks_;
  // Clip hand-offs, waited for by Stop before the uploader stops; a clip
  // waiting for its next offer counts as pending.
  Mutex handoff_mu_;
  std::condition_variable handoff_done_;
  int handoffs_pending_ GUARDED_BY(handoff_mu_) = 0;
  struct HandOffRetry {
    RecordedEvent event;
    int attempt = 0;  // of the offer that timed out
    std::shared_ptr<Timer> timer;
  };
  std::map<uint64_t, HandOffRetry> handoff_retries_ GUARDED_BY(handoff_mu_);
  uint64_t handoff_retry_seq_ GUARDED_BY(handoff_mu_) = 0;
  bool retiring_ GUARDED_BY(handoff_mu_) = false;  // no further offer is armed
  TaskGroup handoffs_;
};

// A manager with a render pool of 2 workers and 100 clips, bounded by the
// events folder's budget (started at once). `changes` may be empty (no notifier), `hub_channels` null; `clock`
// defaults to RealClock().
std::shared_ptr<RecordingManager> NewRecordingManager(RuntimeEventRecordingConfig config,
                                                      frameprocessing::FrameProcessingServiceInterface* processing,
                                                      notifications::ChangeSubscription changes,
                                                      std::shared_ptr<HubChannelReader> hub_channels,
                                                      std::shared_ptr<EventUploaderInterface> uploader,
                                                      std::shared_ptr<CurrentHubSource> hub_service,
                                                      Clock* clock = nullptr);

}  // namespace brisol::eventmanager
