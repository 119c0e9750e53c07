// MediaService: turns the current hub's cameras into running pipelines.
//
// It reads the current hub, hands the stream supervisor one StreamConfig per
// camera profile the hub serves (the stream path is the hub channel id, "/"
// and the camera profile id), loads that set again after every burst of
// changes of the records it is built from (hub channels, hub profiles,
// camera profiles, devices), and follows the supervisor's stream
// events: when a channel's main stream is ready it starts frame capture (from
// the smallest fitting sub-stream, through the hub's relay when the hub
// serves it), motion processing with the channel's stored settings and mask,
// and an event recorder over the stream's segment recorder; when the stream
// goes away it stops them. A capture that ends by itself is restarted after
// 1, 2, 4 ... 60 s, moving to the next source after three ends in a row.
//
//   auto media = services::NewMediaService({.Supervisor = sup, .HubChannels = hub_channels, ...});
//   media->LoadCurrentHubStreams();
//   ... media->ResolveStream(ctx, hub_profile_id) -> the live Stream ...
//   media->Close();   // then stop frame capture and frame processing
//
// Lock order (stated at the declarations): reload_mu_ before pipeline_mu_;
// pipeline_mu_ before restart_mu_, p2p_mu_ and manager_mu_; publish_mu_
// alone.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "framecapture/frame_capturer.h"
#include "frameprocessing/frame_processor.h"
#include "models/records.h"
#include "models/settings.h"
#include "notifications/change_notifier.h"
#include "services/media/rtsp_publisher.h"
#include "services/media/stream_supervisor.h"
#include "services/support/app_start_service.h"

namespace brisol::framecapture {
class FrameCaptureServiceInterface;
}
namespace brisol::frameprocessing {
class FrameProcessingServiceInterface;
}
namespace brisol::eventmanager {
class RecordingManager;
struct RuntimeEventRecordingConfig;
}  // namespace brisol::eventmanager
namespace brisol::repositories {
class HubChannelsRepository;
class HubChannelConfigRepository;
class HubProfilesRepository;
}  // namespace brisol::repositories
namespace brisol::utils {
class FileManager;
}

namespace brisol::services {

class CurrentHubReader;
class PublishService;
class SegmentTrimmer;

// What the media service is built with. Everything but the three
// repositories and the hub service may be absent; the work of an absent
// collaborator is skipped.
struct MediaServiceDeps {
  std::shared_ptr<StreamSupervisor> Supervisor;
  // The cloud access token of remote publishers.
  std::shared_ptr<AccessTokenSource> Tokens;
  repositories::HubChannelsRepository* HubChannels = nullptr;
  repositories::HubChannelConfigRepository* HubChannelConfigs = nullptr;
  repositories::HubProfilesRepository* HubProfiles = nullptr;
  // The store changes that load the stream set again, and how a burst of
  // them settles: its quiet period, capped by its longest wait (none: each
  // change loads). Without a notifier no listener runs, stream events
  // included.
  notifications::ChangeSubscription Changes;
  CurrentHubReader* HubService = nullptr;
  // The cloud endpoint service of remote publishing; held, not called.
  PublishService* Publish = nullptr;
  framecapture::FrameCaptureServiceInterface* FrameCapture = nullptr;
  frameprocessing::FrameProcessingServiceInterface* FrameProcessing = nullptr;
  std::shared_ptr<eventmanager::RecordingManager> EventRecordingManager;
  const utils::FileManager* Files = nullptr;
  std::shared_ptr<AnalyticsTracker> Analytics;
  // Timers and time of capture restarts; RealClock() when null.
  Clock* TimerClock = nullptr;
  // Told when a stream became ready or went away, that is when IsIngesting
  // (the online state of a camera) may have changed; on the stream event
  // listener, so it must not wait. May be empty.
  std::function<void()> IngestChanged;
  // A number that changes with every write to the store: records read for
  // a pipeline change are read again when it moved before the change could
  // start. May be empty (records are then read once).
  std::function<uint64_t()> StoreVersion;
};

// One place to capture a stream from, and its name in log lines.
struct MotionSource {
  framecapture::Source Source;
  std::string desc;
};

// The motion processor's settings from a hub channel's stored settings
// (defaults without them) and the capture frame rate.
frameprocessing::ProcessorConfig MotionProcessorConfig(const models::HubChannelConfig* config, int frame_rate);

// The channel's sub-stream profiles for a main profile, smallest first
// (equal areas keep the channel's order); none when the main profile is
// missing or unsized. Point into `profiles`.
std::vector<const models::Profile*> MotionSourceProfiles(const std::vector<models::Profile>& profiles,
                                                         const std::string& main_profile_id);

// The picture size (width, height) that the parameter sets of the stream's
// first H.264 or H.265 format declare; (0, 0) while it has carried none.
std::pair<int, int> StreamPictureSize(const streaming::Stream* stream);

// Whether live view can show the video a camera describes: it carries
// H.264 and H.265 alone (true for a description without video).
bool LiveViewShowsVideo(const rtsp::Description& desc);

// Thread: any; pipeline changes are serialised by its locks.
class MediaService : public MediaLoader, public std::enable_shared_from_this<MediaService> {
 public:
  ~MediaService();
  MediaService(const MediaService&) = delete;
  MediaService& operator=(const MediaService&) = delete;

  // Builds the current hub's stream set and hands it to the supervisor.
  // Errors: "failed to get current hub: <cause>".
  Status LoadCurrentHubStreams() override;

  // Applies the hub channel's stored capture and motion settings to its
  // streams; every stream is tried, the failures come back joined.
  Status ApplyHubChannelConfig(const Ctx& ctx, const std::string& hub_channel_id);
  // Makes the motion processors and event recorders of every ready stream
  // anew; with `forced_capture` their captures too.
  Status RestartFramePipelines(bool forced_capture);
  // Recorders made so far stay with the manager that made them.
  Status UpdateEventRecordingManager(std::shared_ptr<eventmanager::RecordingManager> manager);

  bool IsIngesting(const std::string& hub_channel_id, const std::string& profile_id);
  // How the hub's pull of a stream fares; none when the hub pulls no such
  // stream.
  std::optional<PullStatus> GetPullStatus(const std::string& hub_channel_id, const std::string& profile_id);
  // The relay address (with the relay's credentials) of an ingested stream.
  std::optional<std::string> LocalStreamURL(const std::string& hub_channel_id, const std::string& profile_id);
  // The Stream of an ingested stream while it is up, else null.
  std::shared_ptr<streaming::Stream> LocalStream(const std::string& hub_channel_id, const std::string& profile_id);
  // A pull of a camera address by the hub itself, shared by its users under
  // `key` (the live view's direct pulls are "direct/<profile id>").
  Result<streaming::HeldStream> PullCamera(const Ctx& ctx, const std::string& key, const std::string& url,
                                           bool allow_basic);
  // The live Stream of a hub profile for live view; its viewers are closed
  // through the stream closer when the stream stops. Errors: "hub profile
  // ID: <cause>", "hub profile ID not found", "stream PATH is not ready".
  Result<std::shared_ptr<streaming::Stream>> ResolveStream(const Ctx& ctx, const std::string& hub_profile_id);
  void SetStreamCloser(std::shared_ptr<P2PStreamCloser> closer);

  // Remote publishers, keyed "<stream path>-<name>".
  Status PublishStream(const std::string& path, RemotePublishConfig config);
  Status StopPublishing(const std::string& path, const std::string& name);
  void StopAllPublishing();
  std::map<std::string, std::string> GetPublishersStatus() const;
  bool IsPublisherActive(const std::string& path, const std::string& name) const;

  // Ends the listeners and pending capture restarts, stops the publishers
  // and closes the supervisor (every pull and the relay). Running captures,
  // processors and recorders are left to their services' own Stop.
  void Close();

 private:
  friend std::shared_ptr<MediaService> NewMediaService(MediaServiceDeps deps);
  explicit MediaService(MediaServiceDeps deps);

  struct CaptureRestart;
  struct Publisher;

  // Listeners.
  void StartListeners();
  void ListenStreamEvents();
  void ListenChanges();
  void HandleStreamEvent(const std::string& path, const std::string& operation);
  void ResyncReadyPaths();

  // Loading and settings.
  std::shared_ptr<eventmanager::RecordingManager> Manager();
  Status ApplyHubChannelConfigLocked(const std::string& hub_channel_id, const models::HubChannelConfig& config,
                                     const std::vector<models::HubProfile>& hub_profiles) REQUIRES(pipeline_mu_);
  std::map<std::string, StreamConfig> BuildStreamSet(const models::Hub& hub);

  // Pipelines.
  std::shared_ptr<StreamHandle> Handle(const std::string& path);
  void StartPipelines(const std::string& path);
  void StopPipelines(const std::string& path);
  void StartPipelinesLocked(const std::string& path, std::shared_ptr<StreamHandle> handle) REQUIRES(pipeline_mu_);
  void StopPipelinesLocked(const std::string& path) REQUIRES(pipeline_mu_);
  // Brings every ready path to the supervisor's handles and the stored
  // switches; returns the paths whose stream went away.
  std::vector<std::string> ReconcileLocked() REQUIRES(pipeline_mu_);
  void SyncPipelineLocked(const std::string& path) REQUIRES(pipeline_mu_);
  Status RebuildPipelineLocked(const std::string& path, bool forced_capture) REQUIRES(pipeline_mu_);
  Status SyncFrameCaptureForPath(const std::string& path, bool forced_capture) REQUIRES(pipeline_mu_);
  Status StartFrameCaptureForPath(const std::string& path) REQUIRES(pipeline_mu_);
  Status StopFrameCaptureForPath(const std::string& path) REQUIRES(pipeline_mu_);
  Status StartFrameProcessingForPath(const std::string& path) REQUIRES(pipeline_mu_);
  Status StopFrameProcessingForPath(const std::string& path);
  Status StartEventRecordingForPath(const std::string& path) REQUIRES(pipeline_mu_);
  Status CreateEventRecorderWrapper(const std::string& path, const eventmanager::RuntimeEventRecordingConfig& config,
                                    const std::shared_ptr<eventmanager::RecordingManager>& manager)
      REQUIRES(pipeline_mu_);
  void UpdateSegmentTrimmerLocked(const std::string& path) REQUIRES(pipeline_mu_);
  void RemoveSegmentTrimmerLocked(const std::string& path) REQUIRES(pipeline_mu_);
  void MoveMainCaptureToRelay(const std::string& path) REQUIRES(pipeline_mu_);
  Result<bool> PathRunsMotionDetection(const std::string& path) REQUIRES(pipeline_mu_);

  // The store is read before pipeline_mu_ is taken, never under it: a slow
  // read holds no other pipeline change.
  //
  // The records pipeline changes are built from: each hub channel's and,
  // where it runs motion detection, its stored settings; keyed by hub
  // channel id.
  struct ChannelRecords {
    std::map<std::string, Result<models::HubChannel>> channels;
    std::map<std::string, Result<models::HubChannelConfig>> configs;
  };
  // Runs `read` without a lock, then `apply` under `mu`. When the store was
  // written in between, or `complete` (asked under the lock) finds that
  // something `apply` needs was not read, it reads again, a few times at
  // most: no change applies records older than those of a change applied
  // before it.
  void ReadThenApply(Mutex& mu, const std::function<void()>& read, const std::function<bool()>& complete,
                     const std::function<void()>& apply);
  // `apply` with the records of the hub channels `wanted` names under the
  // lock (from the ready and loaded paths, which may change meanwhile).
  void WithChannelRecords(const std::function<std::set<std::string>()>& wanted, const std::function<void()>& apply);
  // The hub channels of the ready and loaded paths and of `more`.
  std::set<std::string> HubChannelsOfPathsLocked(const std::vector<std::string>& more = {}) REQUIRES(pipeline_mu_);
  // The records read for the change that holds the lock.
  Result<models::HubChannel> HubChannelLocked(const std::string& hub_channel_id) REQUIRES(pipeline_mu_);
  Result<models::HubChannelConfig> HubChannelConfigLocked(const std::string& hub_channel_id) REQUIRES(pipeline_mu_);
  // Whether the path's stream has video for motion to read (taken for yes
  // while it is not up). One without says so once.
  bool CarriesVideoLocked(const std::string& path) REQUIRES(pipeline_mu_);

  // Capture sources and restarts.
  std::vector<MotionSource> ResolveMotionSources(const std::string& path, const StreamHandle& main_stream)
      REQUIRES(pipeline_mu_);
  void HandleCaptureEnded(const std::string& path);
  void ScheduleCaptureRestartLocked(const std::string& path, const std::shared_ptr<CaptureRestart>& state)
      REQUIRES(restart_mu_);
  void RestartCapture(const std::string& path, const std::shared_ptr<CaptureRestart>& state);
  void RestartCaptureLocked(const std::string& path, const std::shared_ptr<CaptureRestart>& state)
      REQUIRES(pipeline_mu_);
  MotionSource StepCaptureSource(const std::string& path, CaptureRestart& state,
                                 const std::vector<MotionSource>& sources) REQUIRES(restart_mu_);
  void CancelCaptureRestart(const std::string& path);
  void CancelAllCaptureRestarts();

  // Live view and publishing.
  void CloseP2PPeersForPath(const std::string& path);
  void StopRTSPPublishingForPath(const std::string& path);
  static void StopPublishers(std::vector<std::shared_ptr<MediaPublisher>> publishers);

  // Set before the listeners start, read-only afterwards.
  MediaServiceDeps deps_;
  Clock* clock_;
  Ctx ctx_;
  CancelFunc cancel_;
  EventChannel stream_events_;
  notifications::ChangeQueue changes_;
  TaskGroup listeners_;

  // Serialises the loads' hand-over of the stream set to the supervisor
  // (the hub is read before it is taken).
  Mutex reload_mu_ ACQUIRED_BEFORE(pipeline_mu_);
  // The set the supervisor was last handed; none before the first load.
  std::optional<std::map<std::string, StreamConfig>> pulled_ GUARDED_BY(reload_mu_);
  // Loads handed over so far.
  uint64_t loads_ GUARDED_BY(reload_mu_) = 0;

  // Held while pipelines start, stop or change, and around everything they
  // record about a path.
  Mutex pipeline_mu_ ACQUIRED_BEFORE(restart_mu_, p2p_mu_, manager_mu_);
  // Ready paths and the connection their pipelines were started for (held,
  // so its segment recorder outlives the event recorder reading it).
  std::map<std::string, std::shared_ptr<StreamHandle>> ready_paths_ GUARDED_BY(pipeline_mu_);
  // The paths of the last load, and its number (of loads_).
  std::set<std::string> loaded_paths_ GUARDED_BY(pipeline_mu_);
  uint64_t reconciled_load_ GUARDED_BY(pipeline_mu_) = 0;
  std::map<std::string, std::unique_ptr<SegmentTrimmer>> trimmers_ GUARDED_BY(pipeline_mu_);
  // The address each capture was last started from.
  std::map<std::string, std::string> capture_urls_ GUARDED_BY(pipeline_mu_);
  // The records of the change that holds the lock; null between changes.
  const ChannelRecords* records_ GUARDED_BY(pipeline_mu_) = nullptr;
  // The paths whose stream was told to have no video for motion, until one
  // of their streams has.
  std::set<std::string> without_video_ GUARDED_BY(pipeline_mu_);

  Mutex manager_mu_;
  std::shared_ptr<eventmanager::RecordingManager> manager_ GUARDED_BY(manager_mu_);

  // Guards the restart states and every field of each (a pending restart's
  // timer runs on the clock's thread).
  Mutex restart_mu_;
  std::map<std::string, std::shared_ptr<CaptureRestart>> capture_restarts_ GUARDED_BY(restart_mu_);

  Mutex p2p_mu_;
  std::shared_ptr<P2PStreamCloser> stream_closer_ GUARDED_BY(p2p_mu_);
  std::map<std::string, std::shared_ptr<streaming::Stream>> p2p_streams_ GUARDED_BY(p2p_mu_);

  // Taken alone.
  mutable SharedMutex publish_mu_;
  std::map<std::string, std::shared_ptr<MediaPublisher>> publishers_ GUARDED_BY(publish_mu_);
  TaskGroup publisher_tasks_;

  std::once_flag close_once_;
};

// Subscribes to the supervisor's events and the capture service's ended
// captures and starts the listeners (none without a change notifier).
std::shared_ptr<MediaService> NewMediaService(MediaServiceDeps deps);

}  // namespace brisol::services
