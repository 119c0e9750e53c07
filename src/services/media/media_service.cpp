#include "services/media/media_service.h"

#include <algorithm>

#include "eventmanager/recording_manager.h"
#include "framecapture/frame_capture_service.h"
#include "frameprocessing/frame_processing_service.h"
#include "logger/logger.h"
#include "models/stream_choice.h"
#include "recording/events/recorder.h"
#include "repositories/hub_channels_repository.h"
#include "repositories/settings_repositories.h"
#include "services/hub/hub_service.h"
#include "services/media/media_service_internal.h"
#include "streaming/child_feed.h"
#include "utils/file_manager.h"
#include "utils/stream_url.h"

namespace brisol::services {

using namespace std::chrono_literals;
using media_internal::kTag;
using media_internal::Label;
using media_internal::Redacted;

namespace {

constexpr size_t kStreamEventQueueSize = 32;

// How the log lines name the records the stream set is built from: which
// profiles the hub serves and records (hub channels, hub profiles), the
// camera's stream addresses (camera profiles) and its login (devices).
struct FollowedChange {
  std::string_view type;
  std::string_view title;  // at the start of a line
  std::string_view noun;   // within one
};
constexpr FollowedChange kFollowedChanges[] = {
    {models::kObjectTypeHubChannel, "Hub channel", "hub channel"},
    {models::kObjectTypeHubProfile, "Hub profile", "hub profile"},
    {models::kObjectTypeProfile, "Camera profile", "camera profile"},
    {models::kObjectTypeDevice, "Device", "device"},
};

FollowedChange FollowedAs(std::string_view type) {
  for (const auto& followed : kFollowedChanges) {
    if (followed.type == type) return followed;
  }
  return {type, type, type};
}

constexpr auto kDefaultSegmentDuration = 5s;
constexpr auto kPartDuration = 1s;
constexpr auto kReconnectInterval = 5s;
// Recording was turned on after the stream's pull started without a
// segment recorder; the reload that the change sets off restarts the pull
// with one, and event recording starts then.
constexpr ErrorKind kErrPullNotRecording{"stream does not record yet"};

bool Contains(const std::vector<std::string>& paths, const std::string& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

std::string RecordTemplate(const utils::FileManager* files, const std::string& path) {
  if (files != nullptr) {
    if (auto folder = files->GetSegmentsPath(path)) return fmt::format("{}/%Y-%m-%d_%H-%M-%S-%f", *folder);
  }
  return fmt::format("./recordings/{}/%Y-%m-%d_%H-%M-%S-%f", path);
}

}  // namespace

// Keeps the segment folder of a recording stream that has no running event
// recorder (event recording off for it, or its recorder failed to start) to
// the idle window, so that it cannot fill the disk.
class SegmentTrimmer {
 public:
  SegmentTrimmer(std::shared_ptr<segments::SegmentRecorderInterface> recorder, int window)
      : recorder_(std::move(recorder)), state_(std::make_shared<State>()) {
    // Read before the hook is set, so without the lock.
    events::SegmentBuffer existing;
    existing.SetIdleMaxSize(window);
    if (auto st = existing.LoadExisting(recorder_->GetPathFormat(), recorder_->GetFormat()); !st) {
      logger::Warning(kTag, "Failed to scan the segments of {}: {}", recorder_->GetPathFormat(), st.error());
    }
    {
      MutexLock lock(state_->mu);
      state_->buffer = std::move(existing);
    }
    previous_ = recorder_->SetOnSegmentComplete([state = state_](const segments::SegmentInfo& segment) {
      std::vector<std::string> trimmed;
      {
        MutexLock lock(state->mu);
        state->buffer.Add(segment);
        trimmed = state->buffer.TrimIdle();
      }
      events::DeleteSegmentFiles(trimmed);
    });
  }
  ~SegmentTrimmer() { recorder_->SetOnSegmentComplete(std::move(previous_)); }
  SegmentTrimmer(const SegmentTrimmer&) = delete;
  SegmentTrimmer& operator=(const SegmentTrimmer&) = delete;

 private:
  struct State {
    Mutex mu;
    events::SegmentBuffer buffer GUARDED_BY(mu);
  };
  std::shared_ptr<segments::SegmentRecorderInterface> recorder_;
  std::shared_ptr<State> state_;
  segments::SegmentCompleteHook previous_;
};

namespace media_internal {

std::string Redacted(const Error& err) { return utils::RedactURLCredentials(err.Message()); }

std::optional<std::pair<std::string, std::string>> SplitStreamPath(const std::string& path) {
  size_t slash = path.find('/');
  if (slash == std::string::npos) return std::nullopt;
  return std::pair{path.substr(0, slash), path.substr(slash + 1)};
}

std::set<std::string> HubChannelIds(const std::vector<std::string>& paths) {
  std::set<std::string> ids;
  for (const auto& path : paths) {
    if (auto parts = SplitStreamPath(path)) ids.insert(parts->first);
  }
  return ids;
}

bool IsMainStream(const models::HubChannel& hub_channel, const std::string& path) {
  const models::HubProfile* main = hub_channel.MainHubProfile();
  if (main == nullptr) return true;
  auto parts = SplitStreamPath(path);
  return parts && parts->second == main->ProfileID;
}

}  // namespace media_internal

using media_internal::HubChannelIds;
using media_internal::IsMainStream;
using media_internal::SplitStreamPath;

// ---------------------------------------------------------------------------
// Construction and listeners

MediaService::MediaService(MediaServiceDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.TimerClock != nullptr ? deps_.TimerClock : &RealClock()),
      stream_events_(std::make_shared<Chan<StreamEvent>>(kStreamEventQueueSize)),
      manager_(deps_.EventRecordingManager) {
  std::tie(ctx_, cancel_) = WithCancel(Ctx::Background());
}

std::shared_ptr<MediaService> NewMediaService(MediaServiceDeps deps) {
  auto service = std::shared_ptr<MediaService>(new MediaService(std::move(deps)));
  if (service->deps_.Supervisor) service->deps_.Supervisor->SubscribeEvents(service->stream_events_);
  if (service->deps_.FrameCapture != nullptr) {
    std::weak_ptr<MediaService> weak = service;
    service->deps_.FrameCapture->OnCaptureEnded([weak](const std::string& path) {
      if (auto self = weak.lock()) self->HandleCaptureEnded(path);
    });
  }
  service->StartListeners();
  return service;
}

MediaService::~MediaService() { Close(); }

void MediaService::StartListeners() {
  changes_ = deps_.Changes.Open();
  if (!changes_) return;
  listeners_.Go([this] { ListenChanges(); }, "media_service.changes");
  listeners_.Go([this] { ListenStreamEvents(); }, "media_service.stream_events");
}

void MediaService::ListenChanges() {
  // A mark of lost changes is part of the burst: the load after it reads
  // the whole stream set, whatever the lost changes were.
  auto describe = [](const notifications::Delivery& got) {
    if (got.Missed) {
      logger::Info(kTag, "Store changes were lost, loading the stream set again");
      return;
    }
    logger::Debug(kTag, "{} change detected ({} {}), reloading streams", FollowedAs(got.Change.ObjectType).title,
                  got.Change.Operation, got.Change.ObjectID);
  };
  const auto quiet_period = std::chrono::duration_cast<std::chrono::milliseconds>(deps_.Changes.QuietPeriod);
  const auto longest_wait = deps_.Changes.LongestWait;
  while (auto got = changes_->Recv(ctx_)) {
    // A synchronisation or a user's edit writes several rows one after the
    // other; every load is complete, so one load after the burst covers
    // them all and every unchanged pull keeps running.
    notifications::Delivery last = *got;
    describe(last);
    const auto give_up = std::chrono::steady_clock::now() + longest_wait;
    while (quiet_period > 0ms && (longest_wait <= longest_wait.zero() || std::chrono::steady_clock::now() < give_up)) {
      auto [quiet, cancel] = WithTimeout(ctx_, quiet_period);
      auto more = changes_->Recv(quiet);
      cancel();
      if (!more) break;
      last = *more;
      describe(last);
    }
    if (ctx_.Done()) return;
    if (auto st = LoadCurrentHubStreams(); !st) {
      if (last.Missed) {
        logger::Error(kTag, "Failed to reload streams after lost changes: {}", st.error());
      } else {
        logger::Error(kTag, "Failed to reload streams after {} change {}: {}", FollowedAs(last.Change.ObjectType).noun,
                      last.Change.ObjectID, st.error());
      }
    }
  }
}

void MediaService::ListenStreamEvents() {
  bool resync = false;
  while (auto event = stream_events_->Recv(ctx_)) {
    // The supervisor drops an event when this queue is full, and only this
    // task takes from it: a queue found (nearly) full here may have lost a
    // "ready" or "not_ready". Once the backlog is handled, the ready set is
    // read again from the supervisor.
    if (stream_events_->Size() + 1 >= stream_events_->Capacity()) resync = true;
    HandleStreamEvent(event->PathName, event->Operation);
    if (resync && stream_events_->Size() == 0) {
      resync = false;
      logger::Warning(kTag, "Stream events may have been lost; reading the ready streams from the supervisor");
      ResyncReadyPaths();
    }
  }
}

void MediaService::HandleStreamEvent(const std::string& path, const std::string& operation) {
  const bool ready = operation == kStreamEventReady;
  const bool gone = operation == kStreamEventNotReady || operation == kStreamEventRemoved;
  // The supervisor has changed its handle by now: a reader told here sees
  // the new state at once, without waiting for the pipelines.
  if ((ready || gone) && deps_.IngestChanged) deps_.IngestChanged();
  if (ready) {
    StartPipelines(path);
  } else if (gone) {
    StopPipelines(path);
    StopRTSPPublishingForPath(path);
  }
}

void MediaService::ResyncReadyPaths() {
  std::vector<std::string> gone;
  bool done = false;
  WithChannelRecords([&]() REQUIRES(pipeline_mu_) { return HubChannelsOfPathsLocked(); },
                     [&]() REQUIRES(pipeline_mu_) {
                       done = ctx_.Done();
                       if (!done) gone = ReconcileLocked();
                     });
  if (done) return;
  for (const auto& path : gone) StopRTSPPublishingForPath(path);
  // Events were lost: what the pages show may have changed unannounced.
  if (deps_.IngestChanged) deps_.IngestChanged();
}

// ---------------------------------------------------------------------------
// Loading

std::shared_ptr<eventmanager::RecordingManager> MediaService::Manager() {
  MutexLock lock(manager_mu_);
  return manager_;
}

std::map<std::string, StreamConfig> MediaService::BuildStreamSet(const models::Hub& hub) {
  std::optional<eventmanager::RuntimeEventRecordingConfig> events;
  if (auto manager = Manager()) events = manager->GetConfiguration();
  std::chrono::nanoseconds segment_duration = kDefaultSegmentDuration;
  if (events && events->SegmentDuration > 0s) segment_duration = events->SegmentDuration;

  std::map<std::string, StreamConfig> set;
  for (const auto& hub_channel : hub.HubChannels) {
    if (!hub_channel.Channel || !hub_channel.Channel->Device) {
      logger::Warning(kTag, "Hub channel {} has no device, skipping", hub_channel.ID);
      continue;
    }
    const models::Device& device = *hub_channel.Channel->Device;
    const std::string username = device.Username.value_or("");
    const std::string password = device.Password.value_or("");
    const models::HubProfile* main = hub_channel.MainHubProfile();
    for (const auto& hub_profile : hub_channel.HubProfiles) {
      if (!hub_profile.Profile || hub_profile.Profile->URL.empty()) continue;
      const std::string path = fmt::format("{}/{}", hub_channel.ID, hub_profile.ProfileID);
      // The camera's login goes to its own streams alone, never to one of
      // another channel that a hub profile names.
      const bool own = hub_profile.Profile->ChannelID == hub_channel.ChannelID;
      auto source = utils::BuildStreamURL(hub_profile.Profile->URL, own ? username : "", own ? password : "");
      if (!source) {
        logger::Warning(kTag, "Skipping {}: failed to build source URL: {}", Label(path), Redacted(source.error()));
        continue;
      }
      // Segments exist for event clips alone, and only a running event
      // recorder trims them: a stream whose clips nobody records writes none.
      const bool is_main = main != nullptr && main->ID == hub_profile.ID;
      set[path] = StreamConfig{
          .PathName = path,
          .SourceURL = std::move(*source),
          .AllowBasic = models::ClearTextCredentialsAllowed(device),
          .Record = is_main && hub_channel.IsDeviceRecordingEnabled && events && events->Enabled,
          .RecordPath = RecordTemplate(deps_.Files, path),
          .RecordFormat = segments::RecordFormat::kFMP4,
          .PartDuration = kPartDuration,
          .SegmentDuration = segment_duration,
          .ReconnectInterval = kReconnectInterval,
      };
    }
  }
  return set;
}

Status MediaService::LoadCurrentHubStreams() {
  Result<std::optional<models::Hub>> hub = std::nullopt;
  std::map<std::string, StreamConfig> set;
  uint64_t load = 0;
  ReadThenApply(
      reload_mu_, [&] { hub = deps_.HubService->GetCurrentHub(ctx_); }, [] { return true; },
      [&]() REQUIRES(reload_mu_) {
        if (!hub) return;
        if (*hub) {
          // Told first: lines about the streams, this load's included, name
          // the cameras as they are called now.
          TellCameraNames(**hub);
          set = BuildStreamSet(**hub);
        }
        // A change that alters no pull (a camera renamed, a switch turned, a
        // record of another camera saved) restarts none and hands the
        // supervisor nothing; the pipelines below still follow the switches.
        if (pulled_ && *pulled_ == set) {
          logger::Debug(kTag, "The {} managed streams are unchanged", set.size());
        } else {
          if (!*hub) {
            logger::Info(kTag, "No current hub found, stopping all managed streams");
          } else {
            logger::Info(kTag, "Reloading {} managed streams for hub {}", set.size(), (*hub)->Name);
          }
          if (deps_.Supervisor) deps_.Supervisor->Load(set);
          pulled_ = set;
        }
        load = ++loads_;
      });
  if (!hub) return Unexpected(Wrap(hub.error(), "failed to get current hub"));

  // Pulls whose config did not change keep running and announce nothing:
  // their pipelines follow the channel's switches here.
  std::vector<std::string> gone;
  std::vector<std::string> loading;
  loading.reserve(set.size());
  for (const auto& [path, config] : set) loading.push_back(path);
  WithChannelRecords([&]() REQUIRES(pipeline_mu_) { return HubChannelsOfPathsLocked(loading); },
                     [&]() REQUIRES(pipeline_mu_) {
                       // A later load got here first: its set is the one.
                       if (load < reconciled_load_) return;
                       reconciled_load_ = load;
                       loaded_paths_.clear();
                       loaded_paths_.insert(loading.begin(), loading.end());
                       gone = ReconcileLocked();
                     });
  for (const auto& path : gone) StopRTSPPublishingForPath(path);
  return Ok();
}

// ---------------------------------------------------------------------------
// Records

void MediaService::ReadThenApply(Mutex& mu, const std::function<void()>& read, const std::function<bool()>& complete,
                                 const std::function<void()>& apply) {
  // A change that keeps losing the race with writes applies what it read
  // last: the writes' own reloads follow it.
  constexpr int kMostReads = 4;
  auto version = [this] { return deps_.StoreVersion ? deps_.StoreVersion() : 0; };
  for (int reads = 1;; ++reads) {
    const uint64_t before = version();
    read();
    MutexLock lock(mu);
    if (reads == kMostReads || (version() == before && complete())) {
      apply();
      return;
    }
  }
}

void MediaService::WithChannelRecords(const std::function<std::set<std::string>()>& wanted,
                                      const std::function<void()>& apply) {
  ChannelRecords records;
  std::set<std::string> ids;
  std::optional<uint64_t> read_at;
  auto read = [&] {
    // Written meanwhile: everything is read again.
    const uint64_t version = deps_.StoreVersion ? deps_.StoreVersion() : 0;
    if (read_at != version) records = {};
    read_at = version;
    for (const auto& id : ids) {
      if (records.channels.contains(id)) continue;
      auto hub_channel = deps_.HubChannels->GetByID(ctx_, id);
      // The stored motion settings matter only where motion runs.
      if (hub_channel && hub_channel->IsMotionDetectionEnabled && deps_.HubChannelConfigs != nullptr) {
        records.configs.emplace(id, deps_.HubChannelConfigs->GetByHubChannelID(ctx_, id));
      }
      records.channels.emplace(id, std::move(hub_channel));
    }
  };
  auto complete = [&]() REQUIRES(pipeline_mu_) {
    ids = wanted();
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return records.channels.contains(id); });
  };
  // The first look at what is wanted takes the lock briefly; the reads
  // follow without it.
  {
    MutexLock lock(pipeline_mu_);
    ids = wanted();
  }
  ReadThenApply(pipeline_mu_, read, complete, [&]() REQUIRES(pipeline_mu_) {
    records_ = &records;
    apply();
    records_ = nullptr;
  });
}

std::set<std::string> MediaService::HubChannelsOfPathsLocked(const std::vector<std::string>& more) {
  std::vector<std::string> paths(more);
  for (const auto& [path, handle] : ready_paths_) paths.push_back(path);
  paths.insert(paths.end(), loaded_paths_.begin(), loaded_paths_.end());
  return HubChannelIds(paths);
}

Result<models::HubChannel> MediaService::HubChannelLocked(const std::string& hub_channel_id) {
  if (records_ != nullptr) {
    if (auto it = records_->channels.find(hub_channel_id); it != records_->channels.end()) return it->second;
  }
  return Unexpected(Errorf("hub channel {} was not read for this change", hub_channel_id));
}

Result<models::HubChannelConfig> MediaService::HubChannelConfigLocked(const std::string& hub_channel_id) {
  if (records_ != nullptr) {
    if (auto it = records_->configs.find(hub_channel_id); it != records_->configs.end()) return it->second;
  }
  return Unexpected(Errorf("settings of hub channel {} were not read for this change", hub_channel_id));
}

// ---------------------------------------------------------------------------
// Pipelines

std::shared_ptr<StreamHandle> MediaService::Handle(const std::string& path) {
  if (!deps_.Supervisor) return nullptr;
  auto handle = deps_.Supervisor->GetHandle(path);
  return handle ? *handle : nullptr;
}

void MediaService::StartPipelines(const std::string& path) {
  // The path's hub channel alone: its main stream's capture, which it may
  // move, is of the same channel.
  WithChannelRecords([&] { return HubChannelIds({path}); },
                     [&]() REQUIRES(pipeline_mu_) {
                       auto handle = Handle(path);
                       auto ready = ready_paths_.find(path);
                       if (ready != ready_paths_.end()) {
                         // Already running on this very connection (a
                         // resynchronisation got there first).
                         if (handle && ready->second == handle) return;
                         // Running on an earlier connection whose end went
                         // unnoticed: its recorder and capture belong to a
                         // stream that is gone.
                         StopPipelinesLocked(path);
                       }
                       StartPipelinesLocked(path, std::move(handle));
                     });
}

void MediaService::StopPipelines(const std::string& path) {
  MutexLock lock(pipeline_mu_);
  auto ready = ready_paths_.find(path);
  // The end of an earlier connection, announced after the current one was
  // already taken up: the pipelines run on the current one.
  if (ready != ready_paths_.end() && ready->second && ready->second == Handle(path)) return;
  StopPipelinesLocked(path);
}

void MediaService::StartPipelinesLocked(const std::string& path, std::shared_ptr<StreamHandle> handle) {
  ready_paths_[path] = std::move(handle);
  MoveMainCaptureToRelay(path);
  if (auto st = SyncFrameCaptureForPath(path, true); !st) {
    logger::Error(kTag, "Failed to start frame capture for {}: {}", Label(path), Redacted(st.error()));
  }
  if (auto st = StartFrameProcessingForPath(path); !st) {
    logger::Error(kTag, "Failed to start frame processing for {}: {}", Label(path), Redacted(st.error()));
  }
  if (auto st = StartEventRecordingForPath(path); !st) {
    if (Is(st.error(), eventmanager::kErrManagerStopped)) {
      // A settings change is replacing the manager; it loads the streams
      // again once the new one is in place.
      logger::Info(kTag, "Event recording for {} waits for the new recording manager", Label(path));
    } else if (Is(st.error(), kErrPullNotRecording)) {
      logger::Info(kTag, "Event recording for {} waits for the stream to restart with recording on", Label(path));
    } else {
      logger::Error(kTag, "Failed to start event recording for {}: {}", Label(path), Redacted(st.error()));
    }
  }
}

void MediaService::StopPipelinesLocked(const std::string& path) {
  // Held until the event recorder has let go of the connection's segment
  // recorder.
  std::shared_ptr<StreamHandle> held;
  if (auto ready = ready_paths_.find(path); ready != ready_paths_.end()) {
    held = std::move(ready->second);
    ready_paths_.erase(ready);
  }
  CloseP2PPeersForPath(path);
  RemoveSegmentTrimmerLocked(path);
  if (auto manager = Manager()) {
    if (auto st = manager->RemoveEventRecorderWrapper(path); !st) {
      logger::Warning(kTag, "Failed to stop event recording for {}: {}", Label(path), st.error());
    }
  }
  if (auto st = StopFrameProcessingForPath(path); !st) {
    logger::Warning(kTag, "Failed to stop frame processing for {}: {}", Label(path), st.error());
  }
  if (auto st = StopFrameCaptureForPath(path); !st) {
    logger::Warning(kTag, "Failed to stop frame capture for {}: {}", Label(path), Redacted(st.error()));
  }
}

std::vector<std::string> MediaService::ReconcileLocked() {
  std::vector<std::string> gone;
  if (!deps_.Supervisor) return gone;
  const auto ready = ready_paths_;
  for (const auto& [path, started_for] : ready) {
    auto current = Handle(path);
    if (!current) {
      StopPipelinesLocked(path);
      gone.push_back(path);
    } else if (current != started_for) {
      StopPipelinesLocked(path);
      StartPipelinesLocked(path, std::move(current));
    } else {
      SyncPipelineLocked(path);
    }
  }
  for (const auto& path : loaded_paths_) {
    if (ready_paths_.contains(path)) continue;
    if (auto current = Handle(path)) StartPipelinesLocked(path, std::move(current));
  }
  return gone;
}

void MediaService::SyncPipelineLocked(const std::string& path) {
  auto parts = SplitStreamPath(path);
  if (!parts) return;
  auto hub_channel = HubChannelLocked(parts->first);
  if (!hub_channel) {
    logger::Warning(kTag, "Keeping the pipelines of {} as they are: reading hub channel {}: {}", Label(path),
                    parts->first, hub_channel.error());
    return;
  }
  // Only what the switches changed moves: an event recorder whose motion
  // session is open keeps it, so turning motion off still gives its clip.
  const bool main = IsMainStream(*hub_channel, path);
  const bool motion = main && hub_channel->IsMotionDetectionEnabled && CarriesVideoLocked(path);
  // A capture that reads the camera straight (a sub-stream the hub does not
  // pull) is built from that profile's address and the camera's login, not
  // from the pull: once they no longer give the address it reads, the
  // pipelines start again on the current sources. One on a relay goes on.
  if (motion && deps_.FrameCapture != nullptr) {
    auto reading = capture_urls_.find(path);
    auto ready = ready_paths_.find(path);
    if (reading != capture_urls_.end() && ready != ready_paths_.end() && ready->second) {
      const auto sources = ResolveMotionSources(path, *ready->second);
      if (std::none_of(sources.begin(), sources.end(),
                       [&](const MotionSource& s) { return s.Source.URL == reading->second; })) {
        logger::Info(kTag, "The camera address frame capture for {} reads was edited; starting its pipelines again",
                     Label(path));
        if (auto st = RebuildPipelineLocked(path, true); !st) {
          logger::Warning(kTag, "Failed to start the pipelines of {} again: {}", Label(path), Redacted(st.error()));
        }
        return;
      }
    }
  }
  if (deps_.FrameCapture != nullptr && Contains(deps_.FrameCapture->GetStreams(), path) != motion) {
    if (auto st = SyncFrameCaptureForPath(path, false); !st) {
      logger::Error(kTag, "Failed to start frame capture for {}: {}", Label(path), Redacted(st.error()));
    }
  }
  if (deps_.FrameProcessing != nullptr && Contains(deps_.FrameProcessing->GetProcessedStreams(), path) != motion) {
    auto st = motion ? StartFrameProcessingForPath(path) : StopFrameProcessingForPath(path);
    if (!st) logger::Error(kTag, "Failed to sync frame processing for {}: {}", Label(path), Redacted(st.error()));
  }
  auto manager = Manager();
  if (!manager) return;
  auto ready = ready_paths_.find(path);
  const bool wanted = main && hub_channel->IsDeviceRecordingEnabled && manager->GetConfiguration().Enabled &&
                      ready != ready_paths_.end() && ready->second && ready->second->Recorder();
  bool running = manager->GetActiveWrappers().contains(path);
  // A recorder made while motion was off hears no processor; it is made
  // anew to hear the one that runs now (no session is open without motion).
  if (running && (!wanted || (motion && !manager->HasSubscription(path)))) {
    if (auto st = manager->RemoveEventRecorderWrapper(path); !st) {
      logger::Warning(kTag, "Failed to stop event recording for {}: {}", Label(path), st.error());
    }
    running = false;
  }
  if (wanted && !running) {
    if (auto st = StartEventRecordingForPath(path); !st) {
      logger::Error(kTag, "Failed to start event recording for {}: {}", Label(path), Redacted(st.error()));
    }
  }
}

Status MediaService::RebuildPipelineLocked(const std::string& path, bool forced_capture) {
  std::vector<Error> failures;
  if (auto manager = Manager()) {
    if (auto st = manager->RemoveEventRecorderWrapper(path); !st) {
      failures.push_back(Wrapf(st.error(), "stopping event recording for {}", path));
    }
  }
  if (auto st = StopFrameProcessingForPath(path); !st) {
    failures.push_back(Wrapf(st.error(), "stopping frame processing for {}", path));
  }
  if (auto st = SyncFrameCaptureForPath(path, forced_capture); !st) {
    failures.push_back(Wrapf(st.error(), "syncing frame capture for {}", path));
  }
  if (auto st = StartFrameProcessingForPath(path); !st) {
    failures.push_back(Wrapf(st.error(), "starting frame processing for {}", path));
  }
  if (auto st = StartEventRecordingForPath(path); !st) {
    failures.push_back(Wrapf(st.error(), "starting event recording for {}", path));
  }
  if (auto joined = Join(std::move(failures))) return Unexpected(*joined);
  return Ok();
}

Result<bool> MediaService::PathRunsMotionDetection(const std::string& path) {
  auto parts = SplitStreamPath(path);
  if (!parts) return Unexpected(Errorf("invalid path format: {}", path));
  auto hub_channel = HubChannelLocked(parts->first);
  if (!hub_channel) return Unexpected(Wrapf(hub_channel.error(), "reading hub channel {}", parts->first));
  return IsMainStream(*hub_channel, path) && hub_channel->IsMotionDetectionEnabled && CarriesVideoLocked(path);
}

bool MediaService::CarriesVideoLocked(const std::string& path) {
  auto ready = ready_paths_.find(path);
  auto stream = ready != ready_paths_.end() && ready->second ? ready->second->Stream() : nullptr;
  if (!stream) return true;
  if (streaming::CarriesVideo(*stream)) {
    without_video_.erase(path);
    return true;
  }
  // A camera that sends sound alone: a capture could never start. Said
  // once, not at every reconnection or reload.
  if (without_video_.insert(path).second) {
    logger::Info(kTag, "No motion detection for {}: its stream has no video ({})", Label(path),
                 streaming::Codecs(*stream));
  }
  return false;
}

Status MediaService::SyncFrameCaptureForPath(const std::string& path, bool forced_capture) {
  if (deps_.FrameCapture == nullptr) return Ok();
  auto runs = PathRunsMotionDetection(path);
  if (!runs) return Unexpected(runs.error());
  if (!*runs) return StopFrameCaptureForPath(path);
  if (forced_capture || !Contains(deps_.FrameCapture->GetStreams(), path)) return StartFrameCaptureForPath(path);
  return Ok();
}

Status MediaService::StartFrameCaptureForPath(const std::string& path) {
  if (deps_.FrameCapture == nullptr) return Ok();
  auto handle = Handle(path);
  if (!handle) return Unexpected(Errorf("stream {} is not ready", Label(path)));
  if (auto st = StopFrameCaptureForPath(path); !st) {
    logger::Debug(kTag, "Ignoring frame capture stop during start for {}: {}", Label(path), Redacted(st.error()));
  }
  auto sources = ResolveMotionSources(path, *handle);
  const MotionSource& first = sources.front();
  if (auto st = deps_.FrameCapture->AddStream(path, first.Source); !st) {
    if (Is(st.error(), framecapture::kErrStreamLimitReached)) {
      // Frame capture names the camera its limit keeps out, once; asked
      // again at every load, it is no error each time.
      logger::Debug(kTag, "No frame capture for {}: {}", path, Redacted(st.error()));
      return Ok();
    }
    return Unexpected(Wrap(st.error(), "failed to add stream to frame capture service"));
  }
  capture_urls_[path] = first.Source.URL;
  logger::Info(kTag, "Capturing frames for {} from the {}", Label(path), first.desc);
  return Ok();
}

Status MediaService::StopFrameCaptureForPath(const std::string& path) {
  if (deps_.FrameCapture == nullptr) return Ok();
  auto st = deps_.FrameCapture->RemoveStream(path);
  capture_urls_.erase(path);
  CancelCaptureRestart(path);
  if (!st && !Is(st.error(), framecapture::kStreamNotExist)) return st;
  return Ok();
}

Status MediaService::StartFrameProcessingForPath(const std::string& path) {
  if (deps_.FrameProcessing == nullptr) return Ok();
  if (auto st = StopFrameProcessingForPath(path); !st) {
    return Unexpected(Wrapf(st.error(), "stopping the previous processor for {}", path));
  }
  auto runs = PathRunsMotionDetection(path);
  if (!runs) return Unexpected(runs.error());
  if (!*runs) return Ok();
  std::optional<models::HubChannelConfig> stored;
  if (deps_.HubChannelConfigs != nullptr) {
    const std::string hub_channel_id = SplitStreamPath(path)->first;
    auto config = HubChannelConfigLocked(hub_channel_id);
    if (config) {
      stored = std::move(*config);
    } else if (!Is(config.error(), kRecordNotFound)) {
      return Unexpected(Wrapf(config.error(), "reading motion config of hub channel {}", hub_channel_id));
    }
  }
  const int frame_rate = deps_.FrameCapture != nullptr ? deps_.FrameCapture->GetStreamFrameRate(path) : 0;
  return deps_.FrameProcessing->AddStreamProcessor(path, frameprocessing::kMotionDetection,
                                                   MotionProcessorConfig(stored ? &*stored : nullptr, frame_rate));
}

Status MediaService::StopFrameProcessingForPath(const std::string& path) {
  if (deps_.FrameProcessing == nullptr) return Ok();
  auto st = deps_.FrameProcessing->RemoveStreamProcessor(path, frameprocessing::kMotionDetection);
  // Nothing left to stop: the path has no such processor, or it was removed
  // though its close failed.
  if (!st &&
      (Is(st.error(), frameprocessing::kErrNoProcessors) || Is(st.error(), frameprocessing::kErrNoSuchProcessor) ||
       Is(st.error(), frameprocessing::kErrProcessorNotClosed))) {
    return Ok();
  }
  return st;
}

Status MediaService::StartEventRecordingForPath(const std::string& path) {
  auto manager = Manager();
  if (!manager) return Ok();
  // An event recorder chains into the segment recorder's hook: the trimmer
  // steps aside first and comes back when no recorder runs after all.
  RemoveSegmentTrimmerLocked(path);
  auto started = [&]() REQUIRES(pipeline_mu_) -> Status {
    auto parts = SplitStreamPath(path);
    if (!parts) return Unexpected(Errorf("invalid path format: {}", path));
    auto hub_channel = HubChannelLocked(parts->first);
    if (!hub_channel) return Unexpected(hub_channel.error());
    if (!IsMainStream(*hub_channel, path)) return Ok();
    auto config = manager->GetConfiguration();
    if (hub_channel->IsDeviceRecordingEnabled && config.Enabled) {
      return CreateEventRecorderWrapper(path, config, manager);
    }
    return Ok();
  }();
  UpdateSegmentTrimmerLocked(path);
  return started;
}

Status MediaService::CreateEventRecorderWrapper(const std::string& path,
                                                const eventmanager::RuntimeEventRecordingConfig& config,
                                                const std::shared_ptr<eventmanager::RecordingManager>& manager) {
  // The connection the pipelines were started for: it is held, so its
  // segment recorder lives as long as the event recorder that reads it.
  auto ready = ready_paths_.find(path);
  if (ready == ready_paths_.end() || !ready->second) return Unexpected(Errorf("stream {} is not ready", Label(path)));
  auto segment_recorder = ready->second->Recorder();
  if (!segment_recorder) {
    return Unexpected(Error(kErrPullNotRecording, fmt::format("stream {} does not have a recorder attached", path)));
  }
  auto recorder = events::NewRecorder(path, segment_recorder.get(), config.RecorderConfig(), nullptr,
                                      manager->GetTranscodingPool(), manager->BuildClipReadyHandler(path));
  if (auto st = recorder->Start(); !st) return st;
  if (auto st = manager->AddEventRecorderWrapper(path, recorder); !st) {
    (void)recorder->Stop();
    return st;
  }
  return Ok();
}

void MediaService::UpdateSegmentTrimmerLocked(const std::string& path) {
  auto ready = ready_paths_.find(path);
  if (ready == ready_paths_.end() || !ready->second || trimmers_.contains(path)) return;
  auto segment_recorder = ready->second->Recorder();
  if (!segment_recorder) return;
  auto manager = Manager();
  if (manager && manager->GetActiveWrappers().contains(path)) return;
  events::Config config;
  if (manager) config = manager->GetConfiguration().RecorderConfig();
  const int window = events::IdleWindow(config);
  logger::Warning(kTag, "No event recorder runs for {}: keeping its newest {} segments", Label(path), window);
  trimmers_[path] = std::make_unique<SegmentTrimmer>(std::move(segment_recorder), window);
}

void MediaService::RemoveSegmentTrimmerLocked(const std::string& path) { trimmers_.erase(path); }

void MediaService::MoveMainCaptureToRelay(const std::string& path) {
  if (deps_.FrameCapture == nullptr) return;
  auto parts = SplitStreamPath(path);
  if (!parts) return;
  auto hub_channel = HubChannelLocked(parts->first);
  if (!hub_channel) return;
  const models::HubProfile* main = hub_channel->MainHubProfile();
  if (main == nullptr || main->ProfileID == parts->second) return;
  const std::string main_path = fmt::format("{}/{}", parts->first, main->ProfileID);
  if (!ready_paths_.contains(main_path) || !Contains(deps_.FrameCapture->GetStreams(), main_path)) return;
  auto main_handle = Handle(main_path);
  if (!main_handle) return;
  auto relay = LocalStreamURL(parts->first, parts->second);
  if (!relay) return;
  auto sources = ResolveMotionSources(main_path, *main_handle);
  if (sources.front().Source.URL != *relay) return;
  // Already reading that relay (the sub-stream's handle was up when the
  // main stream's capture started).
  if (auto current = capture_urls_.find(main_path); current != capture_urls_.end() && current->second == *relay) return;
  logger::Info(kTag, "Moving frame capture for {} onto the hub's relay of {}", Label(main_path), Label(path));
  if (auto st = RebuildPipelineLocked(main_path, true); !st) {
    logger::Warning(kTag, "Failed to move frame capture for {} onto the relay of {}: {}", Label(main_path), Label(path),
                    Redacted(st.error()));
  }
}

}  // namespace brisol::services
