/*
 * Turns motion found on camera streams into recorded event clips and passes the finished clips to
 * an uploader. A watcher task per subscribed stream reads processing results, triggers that
 * stream's recorder and may send an alert; finished clips return through a handler, become events,
 * and are offered to the upload queue in tasks of their own, with timed retries. mu_ guards the
 * configuration, the recorders and the subscriptions, alert_mu_ the alert state, and handoff_mu_
 * the hand-off count and retries. Shutdown follows the same path: recorders, renders, hand-offs,
 * then the uploader, so that each stage can still deliver to the next.
 */
#include "eventmanager/recording_manager.h"

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "base/repeat_limiter.h"
#include "base/uuid.h"
#include "frameprocessing/frame_processing_service.h"
#include "logger/logger.h"
#include "logger/stream_names.h"
#include "recording/events/clip_journal.h"
#include "recording/events/segment_pins.h"
#include "repositories/hub_channels_repository.h"
#include "utils/file_manager.h"

namespace brisol::eventmanager {
namespace {

constexpr std::string_view kTag = "event_recording_manager";
// Measured from the channel's previous motion, not from its previous alert, so motion that goes on
// without a pause alerts once.
constexpr auto kAlertQuietGap = std::chrono::seconds(60);
// How long a stopping manager lets the renders of its last clips run, and
// then their hand-offs wait for room in the upload queue.
constexpr auto kRenderDrainLimit = std::chrono::milliseconds(60000);
constexpr auto kHandOffGrace = std::chrono::milliseconds(5000);
// The doubling pause between two offers of the same clip never goes beyond this.
constexpr std::chrono::milliseconds kHandOffRetryCap = std::chrono::minutes(5);

// Motion found on a stream that no event recorder takes comes with every
// processed frame: told once per stream, then counted.
RepeatLimiter& UnrecordedMotion() {
  // One limiter for the whole process, created on first use, so the counts are shared by all
  // watchers.
  static RepeatLimiter limiter;
  return limiter;
}

// The hub channel id: the text before the first "/"; none without one.
std::optional<std::string> HubChannelOf(const std::string& stream_path) {
  // "h1/p1" gives "h1", and "h1" alone gives none. A path that starts with the slash gives an
  // empty id, not none.
  size_t slash = stream_path.find('/');
  if (slash == std::string::npos) return std::nullopt;
  return stream_path.substr(0, slash);
}

// Lets the manager read hub channels through an interface instead of the concrete repository. The
// repository is not owned and must outlive every manager that holds this reader.
class RepositoryReader : public HubChannelReader {
 public:
  explicit RepositoryReader(repositories::HubChannelsRepository* repo) : repo_(repo) {}
  Result<models::HubChannel> GetByID(const Ctx& ctx, const std::string& id) override { return repo_->GetByID(ctx, id); }

 private:
  repositories::HubChannelsRepository* repo_;
};

}  // namespace

// Passes on what a recorder needs. Enabled and DeleteAfterUpload stay behind: the first is checked
// by the manager, and the second reaches the uploader with the whole configuration in ApplyConfig.
events::Config RuntimeEventRecordingConfig::RecorderConfig() const {
  return events::Config{.PreBufferDuration = PreBufferDuration,
                        .PostBufferDuration = PostBufferDuration,
                        .DebounceTimeout = DebounceTimeout,
                        .MinClipDuration = MinClipDuration,
                        .MaxClipDuration = MaxClipDuration,
                        .OutputPath = OutputPath,
                        .SegmentDuration = SegmentDuration,
                        .MaxSegments = MaxSegments};
}

// Durations are written as bare counts in the unit of each field's own type. Changing such a type
// changes the numbers a reader gets, without any sign of it in the keys.
void to_json(nlohmann::json& j, const RuntimeEventRecordingConfig& c) {
  j = nlohmann::json{{"Enabled", c.Enabled},
                     {"PreBufferDuration", c.PreBufferDuration.count()},
                     {"PostBufferDuration", c.PostBufferDuration.count()},
                     {"DebounceTimeout", c.DebounceTimeout.count()},
                     {"MinClipDuration", c.MinClipDuration.count()},
                     {"MaxClipDuration", c.MaxClipDuration.count()},
                     {"OutputPath", c.OutputPath},
                     {"SegmentDuration", c.SegmentDuration.count()},
                     {"MaxSegments", c.MaxSegments},
                     {"DeleteAfterUpload", c.DeleteAfterUpload}};
}

// The stored row counts whole seconds, which become typed durations here. The values are taken as
// they are, without range checks.
RuntimeEventRecordingConfig FromModel(const models::EventRecordingConfig& row, const utils::FileManager* files) {
  using std::chrono::seconds;
  RuntimeEventRecordingConfig c;
  c.Enabled = row.Enabled;
  c.PreBufferDuration = seconds(row.PreBufferDurationSeconds);
  c.PostBufferDuration = seconds(row.PostBufferDurationSeconds);
  c.DebounceTimeout = seconds(row.DebounceTimeoutSeconds);
  c.MinClipDuration = seconds(row.MinClipDurationSeconds);
  c.MaxClipDuration = seconds(row.MaxClipDurationSeconds);
  c.SegmentDuration = seconds(row.SegmentDurationSeconds);
  c.MaxSegments = row.MaxSegments;
  c.DeleteAfterUpload = row.DeleteAfterUpload;
  c.OutputPath = row.OutputPath;
  if (files != nullptr) {
    // The file manager's events folder wins over the path in the row. The row's path stays when
    // there is no file manager or it fails to give a folder.
    if (auto events = files->GetEventsPath(""); events) c.OutputPath = *events;
  }
  return c;
}

// Every call draws a fresh ID, so two records of the same clip differ unless the caller sets the
// ID afterwards, as the clip handler does when the clip brings its own.
RecordedEvent NewRecordedEvent(std::string hub_channel_id, std::string stream_id, std::string file_path,
                               std::string file_name, SysTime start, SysTime end) {
  return RecordedEvent{.ID = NewUUID(),
                       .HubChannelID = std::move(hub_channel_id),
                       .StreamID = std::move(stream_id),
                       .FilePath = std::move(file_path),
                       .FileName = std::move(file_name),
                       .EventStartTime = start,
                       .EventEndTime = end,
                       .UploadStatus = "pending",
                       .CreatedAt = std::chrono::system_clock::now()};
}

std::shared_ptr<HubChannelReader> ReaderFromRepository(repositories::HubChannelsRepository* repository) {
  return std::make_shared<RepositoryReader>(repository);
}

// Only assembles the manager: no task runs and the uploader is untouched until Start. A null clock
// selects the real one; the same clock serves the render pool, the alert gap and the hand-off
// retries.
std::shared_ptr<RecordingManager> NewRecordingManager(RuntimeEventRecordingConfig config,
                                                      frameprocessing::FrameProcessingServiceInterface* processing,
                                                      notifications::ChangeSubscription changes,
                                                      std::shared_ptr<HubChannelReader> hub_channels,
                                                      std::shared_ptr<EventUploaderInterface> uploader,
                                                      std::shared_ptr<CurrentHubSource> hub_service, Clock* clock) {
  auto m = std::shared_ptr<RecordingManager>(new RecordingManager());
  {
    // mu_ is held for this assignment alone, since GetConfiguration takes it again further down
    // when the pool is set up.
    WriterLock lock(m->mu_);
    m->config_ = std::move(config);
  }
  m->processing_ = processing;
  m->subscription_ = std::move(changes);
  m->hub_channels_ = std::move(hub_channels);
  m->uploader_ = std::move(uploader);
  m->hub_service_ = std::move(hub_service);
  m->clock_ = clock != nullptr ? clock : &RealClock();
  // The manager owns the pool, so a strong pointer in the pool's callback would form a cycle and
  // neither would ever be destroyed.
  std::weak_ptr<RecordingManager> weak = m;
  m->pool_ = NewTranscodingPool(TranscodingPoolOptions{.Workers = 2,
                                                       .Capacity = 100,
                                                       .Budget = EventsFolderBudget(m->GetConfiguration().OutputPath),
                                                       .CameraName =
                                                           [weak](const std::string& stream) {
                                                             auto self = weak.lock();
                                                             return self ? self->CameraOf(stream)
                                                                         : logger::StreamLabelText(stream);
                                                           },
                                                       .TimeSource = m->clock_});
  // The root of every wait in this manager: watchers, the change listener and hand-offs all end
  // when it is cancelled. It descends from the background context, so only cancel_ ends it.
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  m->ctx_ = ctx;
  m->cancel_ = cancel;
  return m;
}

// Works without a previous Stop. The cancel comes first because the tasks joined at the end may be
// blocked on a queue and would otherwise never return.
RecordingManager::~RecordingManager() {
  cancel_();
  std::map<uint64_t, HandOffRetry> retries;
  {
    MutexLock lock(handoff_mu_);
    // From here on a hand-off that times out is refused a new retry, so no timer is armed behind
    // the swap below.
    retiring_ = true;
    retries.swap(handoff_retries_);
  }
  for (auto& [key, retry] : retries) {
    // Stopped after handoff_mu_ is released, because the timers' callback takes that lock.
    if (retry.timer) retry.timer->Stop();
  }
  (void)tasks_.Wait();  // Retire told of what never ran
}

// With recording disabled this succeeds without starting anything. A missing hub service or
// uploader is an error, while a hub that cannot be read is only logged, since HandOff asks for it
// again with every clip.
Status RecordingManager::Start() {
  if (!GetConfiguration().Enabled) {
    logger::Info(kTag, "Event recording is disabled");
    return Ok();
  }
  logger::Info(kTag, "Starting event recording manager");
  if (hub_service_ == nullptr) return Unexpected(Error("event recording manager requires a hub service"));
  if (uploader_ == nullptr) return Unexpected(Error("event recording manager requires an uploader"));
  auto hub = hub_service_->GetCurrentHub(ctx_);
  if (!hub) {
    logger::Warning(kTag, "Could not get current hub for uploader: {}", hub.error());
  } else if (!*hub) {
    // Before the first sign-in and sync there is no hub, and nothing is
    // wrong: every clip handed over tells the uploader the current hub's id.
    logger::Debug(kTag, "No current hub yet; the uploader gets its id with the first clip");
  } else {
    uploader_->SetHubID((*hub)->ID);
    logger::Debug(kTag, "Set uploader hub ID to: {}", (*hub)->ID);
  }
  // Started before the listener, so a failure here returns without leaving a task behind.
  if (auto st = uploader_->Start(); !st) return Unexpected(Wrap(st.error(), "failed to start uploader service"));
  // Kept in a member as well as in the task, so that StopRecorders can withdraw the queue. Without
  // a queue the manager runs on, but does not react to hub channel changes.
  if (changes_ = subscription_.Open(); changes_) {
    // Tasks capture `this`: the destructor cancels and joins them.
    tasks_.Go([this, queue = changes_] { ListenHubChannels(queue); }, "hub_channel_listener");
  }
  return Ok();
}

// Registers a recorder and, if its channel detects motion, a watcher. With recording disabled it
// returns success and the recorder is not kept. The repository is read between two locked sections
// so that a slow read does not block others on mu_; what may have changed meanwhile is checked
// under the second lock.
Status RecordingManager::AddEventRecorderWrapper(const std::string& stream_path,
                                                 std::shared_ptr<events::EventRecorder> recorder) {
  {
    ReaderLock lock(mu_);
    if (!config_.Enabled) return Ok();
  }
  // Detection is the default: it stays on when the path names no hub channel, there is no reader,
  // or the channel cannot be read.
  bool detect_motion = true;
  if (auto channel_id = HubChannelOf(stream_path); channel_id && hub_channels_ != nullptr) {
    auto channel = hub_channels_->GetByID(ctx_, *channel_id);
    if (channel) {
      detect_motion = channel->IsMotionDetectionEnabled;
    } else {
      logger::Warning(kTag, "Could not read hub channel {}, detecting motion on {}: {}",
                      logger::StreamLabel{*channel_id}, logger::StreamLabel{stream_path}, channel.error());
    }
  }
  WriterLock lock(mu_);
  // StopRecorders sets this flag and empties the map under the same lock, so a recorder is either
  // stopped there or refused here, never left running unseen.
  if (stopped_) return Unexpected(kErrManagerStopped);
  if (recorders_.count(stream_path) > 0) {
    return Unexpected(Errorf("event recorder wrapper for stream {} already exists", stream_path));
  }
  if (detect_motion && processing_ != nullptr) {
    // Subscribed before the recorder is stored: if this fails, the stream is not left half
    // registered and can be added again.
    auto queue = processing_->Subscribe(stream_path);
    if (!queue) {
      return Unexpected(Wrapf(queue.error(), "failed to subscribe to processing results for {}", stream_path));
    }
    recorders_[stream_path] = std::move(recorder);
    StartWatcherLocked(stream_path, *queue);
    return Ok();
  }
  // Without a subscription the recorder is still kept, so that SubscribeIfRegistered can connect
  // it once motion detection is switched on.
  recorders_[stream_path] = std::move(recorder);
  return Ok();
}

// The caller holds mu_ for writing. Sets the stop function and the queue together, so that a path
// in results_ has a watcher that can be stopped.
void RecordingManager::StartWatcherLocked(const std::string& stream_path, const ResultQueue& queue) {
  if (auto it = watcher_stops_.find(stream_path); it != watcher_stops_.end()) {
    it->second();
    watcher_stops_.erase(it);
  }
  // A child of ctx_: the watcher ends with its own stop or with the whole manager, whichever comes
  // first.
  auto [stop_ctx, stop] = WithCancel(ctx_);
  watcher_stops_[stream_path] = stop;
  results_[stream_path] = queue;
  // Path and queue are captured by value, as the map entries may be erased while the task still
  // runs.
  tasks_.Go([this, stream_path, queue, watch_ctx = stop_ctx] { WatchResults(stream_path, queue, watch_ctx); },
            "result_watcher");
}

void RecordingManager::WatchResults(const std::string& stream_path, const ResultQueue& queue, const Ctx& stop) {
  for (;;) {
    auto result = queue->Recv(stop);
    // Looked at before the result: a stop must neither trigger a recorder with a result that
    // arrived at the same moment nor be reported as a closed channel.
    if (stop.Done()) return;
    if (!result) {
      logger::Warning(kTag, "Result channel closed for stream {}", logger::StreamLabel{stream_path});
      WriterLock lock(mu_);
      // The stream may have been subscribed anew in the meantime. Only an entry that still holds
      // this queue is removed; otherwise the new watcher would be stopped by the old one.
      if (auto it = results_.find(stream_path); it != results_.end() && it->second == queue) {
        results_.erase(it);
        if (auto s = watcher_stops_.find(stream_path); s != watcher_stops_.end()) {
          s->second();
          watcher_stops_.erase(s);
        }
      }
      return;
    }
    const auto& r = **result;
    // The queue carries results of other processors and frames without motion too; only a positive
    // motion result goes on.
    if (!r.IsDetected || r.ProcessorType != "motion_detection") continue;
    // Copied under the lock and used after it, so triggering does not hold mu_ and the recorder
    // stays alive even if its stream is removed meanwhile.
    std::shared_ptr<events::EventRecorder> recorder;
    {
      ReaderLock lock(mu_);
      if (auto it = recorders_.find(stream_path); it != recorders_.end()) recorder = it->second;
    }
    if (!recorder) {
      if (auto v = UnrecordedMotion().Note(stream_path); v.emit) {
        logger::Warning(kTag, "Motion detected but no wrapper found for stream {}{}", logger::StreamLabel{stream_path},
                        RepeatLimiter::Suffix(v.held_back, UnrecordedMotion().Period()));
      }
      continue;
    }
    HandleMotion(stream_path, r, recorder);
  }
}

// The recorder is triggered before the alert is considered, so reading the channel for an alert
// does not delay the recording. The confidence is a fraction: 0.87 is logged as 87.0%.
void RecordingManager::HandleMotion(const std::string& stream_path, const frameprocessing::ProcessingResult& result,
                                    const std::shared_ptr<events::EventRecorder>& recorder) {
  logger::Debug(kTag, "Motion detected on stream {} (confidence: {:.1f}%)", logger::StreamLabel{stream_path},
                result.Confidence * 100);
  recorder->TriggerEvent(events::Trigger{
      .Type = "motion_detection", .Timestamp = SysTime(result.Timestamp), .Confidence = result.Confidence});
  MaybeSendAlert(stream_path);
}

// Sends an alert for the first motion after a quiet spell. The spell is kept per hub channel, not
// per stream, so "h1/p1" and "h1/p2" share it and one scene seen in two profiles alerts once.
void RecordingManager::MaybeSendAlert(const std::string& stream_path) {
  auto channel_id = HubChannelOf(stream_path);
  if (!channel_id || hub_channels_ == nullptr) return;
  std::shared_ptr<MotionAlertSender> sender;
  {
    MutexLock lock(alert_mu_);
    sender = alert_sender_;
    auto now = clock_->Now();
    auto previous = last_motion_at_.find(*channel_id);
    // With motion at 0, 50 and 100 seconds only the first counts as quiet before, since each gap
    // is 50. The next motion at 160 is exactly 60 after the last and alerts again.
    bool quiet = previous == last_motion_at_.end() || now - previous->second >= kAlertQuietGap;
    // Noted even when no alert follows. A sender set in the middle of continuous motion therefore
    // waits for the next quiet spell.
    last_motion_at_[*channel_id] = now;
    if (!sender || !quiet) return;
  }
  // Read outside alert_mu_ and only after the gap test, so the repository is asked once per burst
  // of motion and not for every frame.
  auto channel = hub_channels_->GetByID(ctx_, *channel_id);
  if (!channel) {
    logger::Warning(kTag, "No motion alert for hub channel {}: {}", logger::StreamLabel{*channel_id}, channel.error());
    return;
  }
  if (!channel->IsMotionDetectionEnabled || !channel->IsMotionDetectionNotificationEnabled) return;
  if (!channel->Channel || channel->Channel->DeviceID.empty()) {
    logger::Warning(kTag, "No motion alert for hub channel {}: it has no camera", logger::StreamLabel{*channel_id});
    return;
  }
  // Sent from its own task, since the caller is the watcher and a slow send would hold up later
  // results. The task holds the sender itself, so replacing it does not cut off an alert under
  // way.
  tasks_.Go(
      [sender, device = channel->Channel->DeviceID, id = *channel_id] {
        if (auto st = sender->SendMotionDetected(device); !st) {
          logger::Warning(kTag, "Motion alert for hub channel {} not sent: {}", logger::StreamLabel{id}, st.error());
        }
      },
      "motion_alert");
}

// Handles changes one at a time, in the order received. Operations other than update and delete
// are passed over: a new channel matters here only once a recorder is added for it.
void RecordingManager::ListenHubChannels(const notifications::ChangeQueue& queue) {
  for (;;) {
    auto event = queue->Recv(ctx_);
    if (ctx_.Done()) return;
    if (!event) {
      logger::Error(kTag, "Hub channel changes channel closed");
      return;
    }
    if (event->Missed) {
      RereadHubChannels();
    } else if (event->Change.Operation == notifications::kOperationDelete) {
      OnHubChannelDeleted(event->Change.ObjectID);
    } else if (event->Change.Operation == notifications::kOperationUpdate) {
      OnHubChannelUpdated(event->Change.ObjectID);
    }
  }
}

// Brings the subscriptions of a channel's streams in line with its stored state. It can be
// repeated freely, as both calls below do nothing when the stream is already as wanted.
void RecordingManager::OnHubChannelUpdated(const std::string& id) {
  if (hub_channels_ == nullptr) return;
  auto channel = hub_channels_->GetByID(ctx_, id);
  if (!channel) {
    // A record that is gone counts as a deletion. Any other error leaves recorders and
    // subscriptions as they are, so a failed read does not end a recording.
    if (Is(channel.error(), kRecordNotFound)) {
      logger::Debug(kTag, "Hub channel {} soft-deleted, cleaning up resources", logger::StreamLabel{id});
      OnHubChannelDeleted(id);
    } else {
      logger::Error(kTag, "Failed to get hub channel {}: {}", logger::StreamLabel{id}, channel.error());
    }
    return;
  }
  for (const auto& hp : channel->HubProfiles) {
    if (!hp.Profile) continue;
    // Must match the path under which the recorder was added, or the lookups below find nothing.
    std::string stream_path = id + "/" + hp.ProfileID;
    if (channel->IsMotionDetectionEnabled) {
      SubscribeIfRegistered(stream_path);
    } else {
      UnsubscribeStream(stream_path);
    }
  }
}

// Makes up for lost changes by treating each recorded channel as updated. Channels deleted in the
// meantime are noticed as well, because their read reports no record.
void RecordingManager::RereadHubChannels() {
  std::set<std::string> ids;
  {
    // The ids are collected first and the lock released, since OnHubChannelUpdated ends up taking
    // mu_ for writing. The set lets "h1/p1" and "h1/p2" cause one read of h1.
    ReaderLock lock(mu_);
    for (const auto& [path, recorder] : recorders_) {
      if (auto id = HubChannelOf(path)) ids.insert(*id);
    }
  }
  logger::Info(kTag, "Hub channel changes were lost, reading the {} recorded hub channels again", ids.size());
  for (const auto& id : ids) OnHubChannelUpdated(id);
}

// Takes everything of the channel out of the maps under the lock, then stops and unsubscribes
// without it. A second call for the same id finds nothing and has no effect.
void RecordingManager::OnHubChannelDeleted(const std::string& id) {
  // The slash belongs to the prefix: without it, deleting "h1" would also remove the streams of
  // "h10".
  std::string prefix = id + "/";
  std::vector<std::shared_ptr<events::EventRecorder>> recorders;
  std::vector<std::pair<std::string, ResultQueue>> subscriptions;
  {
    WriterLock lock(mu_);
    for (auto it = recorders_.begin(); it != recorders_.end();) {
      if (it->first.starts_with(prefix)) {
        logger::Debug(kTag, "Removing wrapper for deleted hub channel stream {}", it->first);
        recorders.push_back(it->second);
        it = recorders_.erase(it);
      } else {
        ++it;
      }
    }
    // Walked separately from the recorders, because a recorder may have no subscription.
    for (auto it = results_.begin(); it != results_.end();) {
      if (it->first.starts_with(prefix)) {
        subscriptions.emplace_back(it->first, it->second);
        if (auto s = watcher_stops_.find(it->first); s != watcher_stops_.end()) {
          // The watcher is told to stop before its queue is unsubscribed below, so the end of the
          // queue is not taken for an unexpected close.
          s->second();
          watcher_stops_.erase(s);
        }
        it = results_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : recorders) {
    if (auto st = r->Stop(); !st)
      logger::Warning(kTag, "Error stopping wrapper during hub channel delete: {}", st.error());
  }
  if (processing_ != nullptr) {
    for (auto& [path, queue] : subscriptions) {
      if (auto st = processing_->Unsubscribe(path, queue); !st) {
        logger::Warning(kTag, "Error unsubscribing from processing results for {}: {}", logger::StreamLabel{path},
                        st.error());
      }
    }
  }
  if (!recorders.empty() || !subscriptions.empty()) {
    logger::Debug(kTag, "Cleaned up {} wrappers and {} processing subscriptions for hub channel {}", recorders.size(),
                  subscriptions.size(), logger::StreamLabel{id});
  }
}

// Connects a recorder that is already registered, when motion detection is switched on. It does
// not create one.
void RecordingManager::SubscribeIfRegistered(const std::string& stream_path) {
  if (processing_ == nullptr) return;
  WriterLock lock(mu_);
  // Checked under the same lock that stores the new queue, so two updates in a row cannot
  // subscribe a stream twice. After StopRecorders no recorder is left, so nothing is subscribed
  // any more.
  if (recorders_.count(stream_path) == 0 || results_.count(stream_path) > 0) return;
  auto queue = processing_->Subscribe(stream_path);
  if (!queue) {
    // Motion switched on before the stream's pipeline runs again: the
    // media service's reload starts its processing, and the recorder it
    // adds then subscribes.
    if (Is(queue.error(), frameprocessing::kErrNoProcessors)) {
      logger::Debug(kTag, "No processing results for {} yet: {}", logger::StreamLabel{stream_path}, queue.error());
      return;
    }
    logger::Error(kTag, "Failed to subscribe to processing results for {}: {}", logger::StreamLabel{stream_path},
                  queue.error());
    return;
  }
  logger::Debug(kTag, "Motion detection enabled for stream {} - added processing subscription",
                logger::StreamLabel{stream_path});
  StartWatcherLocked(stream_path, *queue);
}

// Ends only the motion results. The recorder stays registered, which is what lets
// SubscribeIfRegistered connect it again later.
void RecordingManager::UnsubscribeStream(const std::string& stream_path) {
  ResultQueue queue;
  {
    WriterLock lock(mu_);
    auto it = results_.find(stream_path);
    if (it == results_.end()) return;
    // Kept past the erase, since the processing service needs this very queue to find the
    // subscription.
    queue = it->second;
    results_.erase(it);
    if (auto s = watcher_stops_.find(stream_path); s != watcher_stops_.end()) {
      s->second();
      watcher_stops_.erase(s);
    }
  }
  if (processing_ == nullptr) return;
  logger::Debug(kTag, "Motion detection disabled for stream {} - removing processing subscription",
                logger::StreamLabel{stream_path});
  if (auto st = processing_->Unsubscribe(stream_path, queue); !st) {
    logger::Error(kTag, "Failed to unsubscribe from processing results for {}: {}", logger::StreamLabel{stream_path},
                  st.error());
  }
}

// Unlike a channel's deletion, this holds mu_ throughout, so a recorder added again for the same
// path waits until the old one is gone. Stopping a recorder must therefore not call back into a
// method that takes mu_; the clip handler takes only handoff_mu_. An unknown path is not an error.
Status RecordingManager::RemoveEventRecorderWrapper(const std::string& stream_path) {
  WriterLock lock(mu_);
  if (auto it = recorders_.find(stream_path); it != recorders_.end()) {
    (void)it->second->Stop();
    recorders_.erase(it);
  }
  if (auto s = watcher_stops_.find(stream_path); s != watcher_stops_.end()) {
    s->second();
    watcher_stops_.erase(s);
  }
  if (auto q = results_.find(stream_path); q != results_.end()) {
    if (processing_ != nullptr) (void)processing_->Unsubscribe(stream_path, q->second);
    results_.erase(q);
  }
  return Ok();
}

// Ends the intake of new events: later additions are refused, watchers stop, and then each
// recorder is stopped outside mu_. Only the first call does the work.
void RecordingManager::StopRecorders() {
  std::map<std::string, std::shared_ptr<events::EventRecorder>> recorders;
  std::map<std::string, ResultQueue> subscriptions;
  {
    WriterLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (const auto& [path, r] : recorders_)
      logger::Info(kTag, "Stopping wrapper for stream {}", logger::StreamLabel{path});
    recorders.swap(recorders_);
    // The motion results go to the recorders alone: without them, read on
    // they would only be reported as unwanted while the renders finish.
    for (auto& [path, stop] : watcher_stops_) stop();
    watcher_stops_.clear();
    subscriptions.swap(results_);
  }
  logger::Info(kTag, "Stopping event recording manager");
  // Withdrawn so the notifier and the processors stop offering what nobody
  // reads.
  if (changes_) changes_->Withdraw();
  if (processing_ != nullptr) {
    for (auto& [path, queue] : subscriptions) {
      if (auto st = processing_->Unsubscribe(path, queue); !st) {
        logger::Warning(kTag, "Failed to unsubscribe stream {}: {}", logger::StreamLabel{path}, st.error());
      }
    }
  }
  // A session still open becomes a clip, which is rendered and handed to
  // the uploader while it still takes clips.
  for (auto& [path, r] : recorders) {
    if (auto st = r->Stop(); !st) logger::Warning(kTag, "Error stopping wrapper: {}", st.error());
  }
  logger::Info(kTag, "All event recorder wrappers stopped");
}

// Winds down everything except the uploader, which must still accept clips meanwhile. It can be
// called before Stop; the work runs once, and a second caller waits until it is done.
void RecordingManager::Retire() {
  StopRecorders();
  std::call_once(retire_once_, [this] {
    // Comes before the hand-offs are waited for, because each finished render adds one to the
    // count.
    pool_->Drain(kRenderDrainLimit);
    // A clip waiting for its next offer gets its last one now, within the
    // grace below.
    std::vector<std::shared_ptr<Timer>> timers;
    {
      MutexLock lock(handoff_mu_);
      // Set under the lock that guards the retry map: a clip that times out from now on is not put
      // back into the map, where nobody would pick it up.
      retiring_ = true;
      for (auto& [key, retry] : handoff_retries_) {
        timers.push_back(std::move(retry.timer));
        // The pending count is not raised, since a clip waiting for its retry was never taken off
        // it.
        StartHandOffLocked(std::move(retry.event), retry.attempt + 1);
      }
      handoff_retries_.clear();
    }
    for (auto& timer : timers) {
      // Outside the lock that the callback needs. A callback already running finds its entry gone
      // and returns. The timer is null if Retire came between storing the entry and arming it.
      if (timer) timer->Stop();
    }
    // Hand-offs of the clips just rendered normally find room in the upload
    // queue at once; one still waiting after a short grace stays on disk
    // with its record, for the next start.
    {
      // One deadline for all clips together, not one for each. The steady clock keeps it right
      // when the system time is changed.
      const auto deadline = std::chrono::steady_clock::now() + kHandOffGrace;
      MutexLock lock(handoff_mu_);
      while (handoffs_pending_ != 0) {
        if (handoff_done_.wait_until(lock.Native(), deadline) == std::cv_status::timeout) break;
      }
      if (handoffs_pending_ != 0) {
        logger::Warning(kTag, "{} clips still waiting for the upload queue at stop", handoffs_pending_);
      }
    }
    // Wakes hand-offs still blocked on a full queue. They see the cancelled context and give up
    // instead of asking for another retry, so the wait below can end.
    cancel_();
    if (auto st = handoffs_.Wait(); !st) {
      logger::Warning(kTag, "Clip hand-offs that never ran leave their clips for the next start: {}", st.error());
    }
    // The change listener, the result watchers and the motion alerts end
    // with the cancel: joined here, as the process may exit without
    // destroying this manager. A motion alert that never went is not sent
    // this late.
    (void)tasks_.Wait();
  });
}

// The uploader goes last, as Retire still needs its queue. Its error is logged and not returned,
// so the result is always success.
Status RecordingManager::Stop() {
  Retire();
  if (uploader_ != nullptr) {
    if (auto st = uploader_->Stop(); !st) logger::Warning(kTag, "Error stopping uploader service: {}", st.error());
  }
  return Ok();
}

// Picks up clips whose journal is still in the output folder and sends them through the render
// pool and the same handler as new clips, so they are uploaded alike.
void RecordingManager::RenderPendingClips() {
  auto pending = events::FindPendingRenders(GetConfiguration().OutputPath);
  if (pending.empty()) return;
  logger::Info(kTag, "Rendering {} event clip(s) whose render was cut short", pending.size());
  // Created on first need and shared by all jobs.
  if (!renderer_) renderer_ = std::make_shared<events::FFmpegRenderer>();
  for (auto& p : pending) {
    std::weak_ptr<RecordingManager> weak = weak_from_this();
    auto handler = BuildClipReadyHandler(p.Journal.StreamID);
    // Journal and pin are copied into the job, not moved, because the branch for a refused job
    // still uses both.
    events::RenderJob job{.Journal = p.Journal,
                          .Pin = p.Pin,
                          .ClipRenderer = renderer_,
                          .Done = [weak, handler, duration = p.Journal.Plan.Duration,
                                   stream = p.Journal.StreamID](std::optional<events::CompletedClip> clip) {
                            // Without a finished clip there is nothing to upload.
                            if (!clip) return;
                            logger::Info(kTag, "Event video created: {} of {} (duration: {})", clip->FileName,
                                         logger::StreamLabel{stream}, GoDuration(duration));
                            if (weak.lock()) handler(*clip);
                          }};
    if (!pool_->Submit(std::move(job))) {
      // Kept with its record for the next start.
      p.Pin->Release();
      logger::Warning(kTag, "The render pool has stopped: event clip {} is rendered at the next start",
                      p.Journal.ClipPath);
    }
  }
}

std::string RecordingManager::CameraOf(const std::string& stream_path) { return logger::StreamLabelText(stream_path); }

RenderBacklog RecordingManager::GetRenderBacklog() const { return pool_->Backlog(); }

// Holds mu_ for writing until the last recorder has the new values, so no recorder can be added
// halfway. Switching Enabled off here does not stop recorders already registered; it only keeps
// new ones from being added.
Status RecordingManager::ApplyConfig(const RuntimeEventRecordingConfig& config) {
  WriterLock lock(mu_);
  config_ = config;
  if (uploader_ != nullptr) uploader_->ApplyConfig(config);
  logger::Debug(kTag, "Applying new event recording config...");
  for (auto& [path, r] : recorders_) {
    r->ApplyConfig(config.RecorderConfig());
    logger::Debug(kTag, "Updated config for stream {}", logger::StreamLabel{path});
  }
  logger::Debug(kTag,
                "Event recording config applied: preBuffer={}, postBuffer={}, segment={}, maxSegments={}, "
                "deleteAfterUpload={}",
                GoDuration(config.PreBufferDuration), GoDuration(config.PostBufferDuration),
                GoDuration(config.SegmentDuration), config.MaxSegments, config.DeleteAfterUpload);
  return Ok();
}

// Returns a copy, so the caller sees one consistent state and needs no lock.
RuntimeEventRecordingConfig RecordingManager::GetConfiguration() const {
  ReaderLock lock(mu_);
  return config_;
}

// A snapshot: later additions and removals do not show in it, but its recorders stay alive as long
// as it is held.
std::map<std::string, std::shared_ptr<events::EventRecorder>> RecordingManager::GetActiveWrappers() const {
  ReaderLock lock(mu_);
  return recorders_;
}

bool RecordingManager::HasSubscription(const std::string& stream_path) const {
  ReaderLock lock(mu_);
  return results_.count(stream_path) > 0;
}

// A null sender switches alerts off, while the times of motion are still noted.
void RecordingManager::SetMotionAlertSender(std::shared_ptr<MotionAlertSender> sender) {
  MutexLock lock(alert_mu_);
  alert_sender_ = std::move(sender);
}

// The handler holds the manager weakly, so a recorder or render job that keeps it does not keep
// the manager alive. Clips that arrive after the manager is gone are ignored.
events::ClipReadyHandler RecordingManager::BuildClipReadyHandler(const std::string& stream_path) {
  std::weak_ptr<RecordingManager> weak = weak_from_this();
  return [weak, stream_path](const events::CompletedClip& clip) {
    auto self = weak.lock();
    if (!self) return;
    if (self->uploader_ == nullptr) {
      logger::Warning(kTag, "No uploader service available for stream {}", logger::StreamLabel{stream_path});
      return;
    }
    size_t slash = stream_path.find('/');
    // Exactly one slash is required: "h1/p1" passes, "h1" and "h1/p1/x" are refused, and the clip
    // is not handed over.
    if (slash == std::string::npos || stream_path.find('/', slash + 1) != std::string::npos) {
      logger::Error(kTag, "Invalid stream ID format: {}", stream_path);
      return;
    }
    RecordedEvent event = NewRecordedEvent(stream_path.substr(0, slash), stream_path, clip.FilePath, clip.FileName,
                                           clip.EventStart, clip.EventEnd);
    // The clip's own identity, which its record keeps too: the uploader
    // tells clips apart by it, as a file name is used again once its clip
    // is sent and deleted.
    if (!clip.ID.empty()) event.ID = clip.ID;
    // Called on the render's thread: the wait for room happens elsewhere.
    RecordingManager* m = self.get();
    // Declared after self and so released before it, which keeps the mutex alive until it is
    // unlocked.
    MutexLock lock(m->handoff_mu_);
    // Counted before the task starts, so Retire cannot see zero while a clip is on its way.
    ++m->handoffs_pending_;
    m->StartHandOffLocked(std::move(event), 1);
  };
}

// The caller holds handoff_mu_ and has already counted the clip. attempt starts at 1 and tells
// RetryHandOffLater how long to pause.
void RecordingManager::StartHandOffLocked(RecordedEvent event, int attempt) {
  handoffs_.Go(
      [this, event = std::move(event), attempt]() mutable {
        // The event is moved only after HandOff has finished with it. If a retry is arranged, the
        // clip stays in the pending count; in every other case it is taken off below.
        if (HandOff(event) == HandOffResult::kTimedOut && RetryHandOffLater(std::move(event), attempt)) return;
        EndHandOff();
      },
      "clip_handoff");
}

void RecordingManager::EndHandOff() {
  MutexLock lock(handoff_mu_);
  --handoffs_pending_;
  // Signalled for every clip, not just the last; Retire checks the count again each time it wakes.
  handoff_done_.notify_all();
}

// True means the clip now belongs to a timer entry and is still pending; false means the caller
// must end the hand-off.
bool RecordingManager::RetryHandOffLater(RecordedEvent event, int attempt) {
  // While the hub runs, a clip is offered again and again, the pause growing
  // to its longest and staying there: an uploader stuck for a while takes
  // it once it has room. Only a retiring manager leaves it on disk, with its
  // record, for the next start.
  auto pause = hand_off_retry_pause_;
  // Attempt 1 waits the base pause, attempt 3 four times as long. With a base of 10 seconds,
  // attempt 6 reaches 320, which the next line cuts to 300. Stopping at the cap also keeps the
  // value from overflowing after many attempts.
  for (int i = 1; i < attempt && pause < kHandOffRetryCap; ++i) pause *= 2;
  pause = std::min<std::chrono::milliseconds>(pause, kHandOffRetryCap);
  uint64_t key = 0;
  {
    MutexLock lock(handoff_mu_);
    // Checked and stored under one lock: either Retire finds the entry in the map, or the clip is
    // turned away here.
    if (retiring_) {
      logger::Warning(
          kTag, "Event {} for stream {} was not queued after {} attempts; it is sent at the next start (file: {})",
          event.ID, event.StreamID, attempt, event.FileName);
      return false;
    }
    key = ++handoff_retry_seq_;
    logger::Info(kTag, "Event {} is offered to the upload queue again in {}", event.ID, GoDuration(pause));
    // Stored before the timer exists, so that the callback and Retire can both find it from the
    // start.
    handoff_retries_[key] = HandOffRetry{std::move(event), attempt, nullptr};
  }
  // Armed without the lock: a timer that fires at once takes it.
  std::weak_ptr<RecordingManager> weak = weak_from_this();
  // The callback carries only the key. The event stays in the map, and whoever erases the entry
  // first, callback or Retire, is the one that offers the clip.
  auto timer = clock_->AfterFunc(pause, [weak, key] {
    auto self = weak.lock();
    if (!self) return;
    MutexLock lock(self->handoff_mu_);
    auto it = self->handoff_retries_.find(key);
    if (it == self->handoff_retries_.end()) return;  // Retire took it over
    HandOffRetry due = std::move(it->second);
    self->handoff_retries_.erase(it);
    self->StartHandOffLocked(std::move(due.event), due.attempt + 1);
  });
  MutexLock lock(handoff_mu_);
  // The entry may be gone already, if the timer fired at once or Retire took the clip. The timer
  // is then not kept.
  if (auto it = handoff_retries_.find(key); it != handoff_retries_.end()) {
    it->second.timer = std::move(timer);
  }
  return true;
}

// Makes one offer and blocks for at most hand_off_wait_. Only kTimedOut leads to another attempt;
// a closed queue or a cancelled manager gives kDropped, as waiting longer would not help.
RecordingManager::HandOffResult RecordingManager::HandOff(const RecordedEvent& event) {
  // The hub id given at start may be stale (first sign-in, hub replaced):
  // tell the uploader the current one with every clip.
  if (hub_service_ != nullptr) {
    // If the lookup fails or there is no hub, the uploader keeps the id it had.
    if (auto hub = hub_service_->GetCurrentHub(ctx_); hub && *hub) uploader_->SetHubID((*hub)->ID);
  }
  UploadQueue queue = uploader_->GetUploadQueue();
  if (!queue || queue->Closed()) {
    logger::Warning(kTag, "Send recovered during shutdown for event {}: {}", event.ID, "send on closed channel");
    return HandOffResult::kDropped;
  }
  const std::string& id = event.ID;
  // Derived from ctx_, so the cancel in Retire also ends a wait that has not yet run out.
  auto [wait_ctx, cancel] = WithTimeout(ctx_, hand_off_wait_);
  bool sent = queue->Send(wait_ctx, event);
  cancel();
  if (sent) {
    logger::Info(kTag, "Queued event {} for upload (file: {})", id, event.FileName);
    return HandOffResult::kQueued;
  }
  // The send does not say why it failed, so the causes are ruled out in turn. With the queue open
  // and the manager running, only the timeout is left.
  if (queue->Closed()) {
    logger::Warning(kTag, "Send recovered during shutdown for event {}: {}", id, "send on closed channel");
  } else if (ctx_.Done()) {
    logger::Warning(kTag, "Context cancelled, discarding event {} for stream {} (file: {})", id,
                    logger::StreamLabel{event.StreamID}, event.FileName);
  } else {
    logger::Warning(kTag, "Timed out queuing event {} for stream {} (file: {})", id,
                    logger::StreamLabel{event.StreamID}, event.FileName);
    return HandOffResult::kTimedOut;
  }
  return HandOffResult::kDropped;
}

}  // namespace brisol::eventmanager
