// The media service's operations for other components: settings applied to
// running pipelines, ingest queries, live-view resolution, remote
// publishers and Close.
#include "eventmanager/recording_manager.h"
#include "framecapture/frame_capture_service.h"
#include "frameprocessing/frame_processing_service.h"
#include "logger/logger.h"
#include "repositories/hub_profiles_repository.h"
#include "repositories/settings_repositories.h"
#include "services/media/media_service.h"
#include "services/media/media_service_internal.h"

namespace brisol::services {

using media_internal::HubChannelIds;
using media_internal::kTag;
using media_internal::Label;

namespace {

// Channel first, then profile: the order in which SplitStreamPath takes the path apart. Handles
// are looked up by this text, so both must agree on it.
std::string StreamPath(const std::string& hub_channel_id, const std::string& profile_id) {
  return fmt::format("{}/{}", hub_channel_id, profile_id);
}

// For path "c1/p1" and name "default" the key is "c1/p1-default". The same text serves as the key
// in the map GetPublishersStatus returns.
std::string PublisherKey(const std::string& path, const std::string& name) { return fmt::format("{}-{}", path, name); }

}  // namespace

// ---------------------------------------------------------------------------
// Settings

Status MediaService::ApplyHubChannelConfig(const Ctx& ctx, const std::string& hub_channel_id) {
  if (deps_.HubChannelConfigs == nullptr) {
    return Unexpected(Errorf("reading config of hub channel {}: no hub channel settings store", hub_channel_id));
  }
  // Both results start as errors, so anything the callbacks do not get to fill counts as a failure
  // and not as an empty config or list.
  Result<models::HubChannelConfig> config = Unexpected(Error("not read"));
  Result<std::vector<models::HubProfile>> hub_profiles = Unexpected(Error("not read"));
  Status applied = Ok();
  // The records are read in the first callback and applied in the last one, which needs
  // pipeline_mu_. Errors are kept in the locals and reported after the call.
  ReadThenApply(
      pipeline_mu_,
      [&] {
        config = deps_.HubChannelConfigs->GetByHubChannelID(ctx, hub_channel_id);
        if (config) hub_profiles = deps_.HubProfiles->GetByHubChannelID(ctx, hub_channel_id);
      },
      [] { return true; },
      [&]() REQUIRES(pipeline_mu_) {
        // Nothing is applied unless both reads succeeded, so running pipelines keep their settings
        // on a read error.
        if (config && hub_profiles) applied = ApplyHubChannelConfigLocked(hub_channel_id, *config, *hub_profiles);
      });
  // The config is checked first because the profiles are not read when it fails; the other order
  // would report "not read" and hide the real cause.
  if (!config) return Unexpected(Wrapf(config.error(), "reading config of hub channel {}", hub_channel_id));
  if (!hub_profiles) {
    return Unexpected(Wrapf(hub_profiles.error(), "listing profiles of hub channel {}", hub_channel_id));
  }
  return applied;
}

// Applies the config to every profile of the channel. A failure on one path is noted and the loop
// goes on, so one bad stream does not keep the others on old settings; the failures come back
// joined in one error.
Status MediaService::ApplyHubChannelConfigLocked(const std::string& hub_channel_id,
                                                 const models::HubChannelConfig& config,
                                                 const std::vector<models::HubProfile>& hub_profiles) {
  std::vector<Error> failures;
  for (const auto& hub_profile : hub_profiles) {
    const std::string path = StreamPath(hub_channel_id, hub_profile.ProfileID);
    int frame_rate = 0;
    if (deps_.FrameCapture != nullptr) {
      if (auto st = deps_.FrameCapture->ApplyStreamConfig(path, config.FrameRate, config.TargetWidth); !st) {
        failures.push_back(Wrapf(st.error(), "applying capture config to {}", path));
      }
      // Read back after the capture settings are applied, so the motion processor is given the
      // rate the capture service now reports and not just the configured one. It stays 0 without a
      // capture service.
      frame_rate = deps_.FrameCapture->GetStreamFrameRate(path);
    }
    if (deps_.FrameProcessing != nullptr) {
      if (auto st = deps_.FrameProcessing->ApplyStreamConfig(path, MotionProcessorConfig(&config, frame_rate)); !st) {
        failures.push_back(Wrapf(st.error(), "applying motion config to {}", path));
      }
    }
  }
  if (auto joined = Join(std::move(failures))) return Unexpected(*joined);
  return Ok();
}

// Rebuilds the pipeline of every ready path and joins the failures, so the paths after a failed
// one are still rebuilt.
Status MediaService::RestartFramePipelines(bool forced_capture) {
  std::vector<Error> failures;
  // Called twice: once to find which channels' records are wanted and again when the rebuild runs,
  // so the loop uses the paths that are ready at that moment. It loops over a copy of the keys,
  // which stays valid whatever a rebuild does to the map.
  auto ready = [&]() REQUIRES(pipeline_mu_) {
    std::vector<std::string> paths;
    paths.reserve(ready_paths_.size());
    for (const auto& [path, handle] : ready_paths_) paths.push_back(path);
    return paths;
  };
  WithChannelRecords([&]() REQUIRES(pipeline_mu_) { return HubChannelIds(ready()); },
                     [&]() REQUIRES(pipeline_mu_) {
                       for (const auto& path : ready()) {
                         if (auto st = RebuildPipelineLocked(path, forced_capture); !st) failures.push_back(st.error());
                       }
                     });
  if (auto joined = Join(std::move(failures))) return Unexpected(*joined);
  return Ok();
}

// Takes pipeline_mu_ before manager_mu_. Code that needs both must keep this order, or two threads
// could each wait for the other. Holding the first lock also means the manager does not change in
// the middle of work done under it.
Status MediaService::UpdateEventRecordingManager(std::shared_ptr<eventmanager::RecordingManager> manager) {
  MutexLock lock(pipeline_mu_);
  MutexLock manager_lock(manager_mu_);
  manager_ = std::move(manager);
  return Ok();
}

// ---------------------------------------------------------------------------
// Queries and live view

bool MediaService::IsIngesting(const std::string& hub_channel_id, const std::string& profile_id) {
  // A path can have a handle without a live stream behind it, so both are checked.
  auto handle = Handle(StreamPath(hub_channel_id, profile_id));
  return handle && handle->Stream();
}

std::optional<PullStatus> MediaService::GetPullStatus(const std::string& hub_channel_id,
                                                      const std::string& profile_id) {
  // Without a supervisor there are no pulls to report on.
  if (!deps_.Supervisor) return std::nullopt;
  return deps_.Supervisor->GetPullStatus(StreamPath(hub_channel_id, profile_id));
}

// Gives an address only while a stream is present. ResolveMotionSources counts on an empty result
// to fall back to a direct pull.
std::optional<std::string> MediaService::LocalStreamURL(const std::string& hub_channel_id,
                                                        const std::string& profile_id) {
  auto handle = Handle(StreamPath(hub_channel_id, profile_id));
  if (!handle || !handle->Stream()) return std::nullopt;
  std::string url = handle->LocalRTSPURL();
  if (url.empty()) return std::nullopt;
  return url;
}

// Null both when the path has no handle and when its handle holds no stream, so callers need a
// single check.
std::shared_ptr<streaming::Stream> MediaService::LocalStream(const std::string& hub_channel_id,
                                                             const std::string& profile_id) {
  auto handle = Handle(StreamPath(hub_channel_id, profile_id));
  return handle ? handle->Stream() : nullptr;
}

// Opens the direct camera sources built by ResolveMotionSources. The key names the pull to the
// supervisor, and allow_basic carries the decision whether the password may be sent in clear.
Result<streaming::HeldStream> MediaService::PullCamera(const Ctx& ctx, const std::string& key, const std::string& url,
                                                       bool allow_basic) {
  if (!deps_.Supervisor) return Unexpected(Error("no stream supervisor"));
  return deps_.Supervisor->Acquire(ctx, key, url, allow_basic);
}

// Finds the stream behind a hub profile and notes it under its path, so that CloseP2PPeersForPath
// can later name the very stream the viewers were given. The lock is taken only once the lookups
// are done.
Result<std::shared_ptr<streaming::Stream>> MediaService::ResolveStream(const Ctx& ctx,
                                                                       const std::string& hub_profile_id) {
  auto hub_profile = deps_.HubProfiles->GetByID(ctx, hub_profile_id);
  if (!hub_profile) return Unexpected(Wrapf(hub_profile.error(), "hub profile {}", hub_profile_id));
  const std::string path = StreamPath(hub_profile->HubChannelID, hub_profile->ProfileID);
  auto handle = Handle(path);
  auto stream = handle ? handle->Stream() : nullptr;
  if (!stream) return Unexpected(Errorf("stream {} is not ready", Label(path)));
  MutexLock lock(p2p_mu_);
  // Replaces an earlier stream noted for the same path; only the latest one is remembered.
  p2p_streams_[path] = stream;
  return stream;
}

void MediaService::SetStreamCloser(std::shared_ptr<P2PStreamCloser> closer) {
  MutexLock lock(p2p_mu_);
  stream_closer_ = std::move(closer);
}

// Takes the stream out of the map under the lock and calls the closer after releasing it, so a
// closer that comes back into this service does not deadlock on p2p_mu_. The entry goes even if no
// closer is set, and a second call for the same path does nothing.
void MediaService::CloseP2PPeersForPath(const std::string& path) {
  std::shared_ptr<P2PStreamCloser> closer;
  std::shared_ptr<streaming::Stream> stream;
  {
    MutexLock lock(p2p_mu_);
    closer = stream_closer_;
    if (auto it = p2p_streams_.find(path); it != p2p_streams_.end()) {
      stream = std::move(it->second);
      p2p_streams_.erase(it);
    }
  }
  if (closer && stream) closer->CloseStream(stream);
}

// ---------------------------------------------------------------------------
// Remote publishers

Status MediaService::PublishStream(const std::string& path, RemotePublishConfig config) {
  if (path.empty()) return Unexpected(Error("empty path name not allowed"));
  if (config.URL.empty()) return Unexpected(Error("empty RTSP URL not allowed"));
  auto handle = Handle(path);
  if (!handle) return Unexpected(Errorf("stream {} is not ready", Label(path)));
  // Must precede the key: two unnamed publishers on one path then share the key ending in
  // "-default", and the second is refused.
  if (config.Name.empty()) config.Name = "default";
  const std::string key = PublisherKey(path, config.Name);
  // Held from the duplicate check to the insertion, so two calls for the same key cannot both pass
  // the check.
  WriterLock lock(publish_mu_);
  if (publishers_.contains(key)) return Unexpected(Errorf("already publishing stream {} to {}", path, config.Name));
  auto publisher = NewMediaPublisher(path, config.URL, config.Name, config.ConnectTimeout, config.AutoReconnect,
                                     config.ReconnectInterval, config.MaxBufferSize, handle->Stream(), deps_.Tokens,
                                     deps_.Analytics);
  publishers_[key] = publisher;
  // The task has its own reference, so the publisher lives until Run returns even if it is removed
  // from the map first.
  publisher_tasks_.Go([publisher] { publisher->Run(); }, "media_publisher");
  return Ok();
}

// The name is matched as given; a publisher started without one is found under "default". The
// entry is removed before the stop, which frees the key at once, and the stop runs outside the
// lock so that a slow one does not hold up other publishing calls.
Status MediaService::StopPublishing(const std::string& path, const std::string& name) {
  std::shared_ptr<MediaPublisher> publisher;
  {
    WriterLock lock(publish_mu_);
    auto it = publishers_.find(PublisherKey(path, name));
    if (it == publishers_.end()) return Unexpected(Errorf("no publisher found for stream {} to {}", path, name));
    publisher = std::move(it->second);
    publishers_.erase(it);
  }
  publisher->Stop();
  return Ok();
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): takes the publishers over, released here once stopped
void MediaService::StopPublishers(std::vector<std::shared_ptr<MediaPublisher>> publishers) {
  for (auto& publisher : publishers) publisher->Stop();
}

// Empties the map under the lock and stops the publishers after it is released.
void MediaService::StopAllPublishing() {
  std::vector<std::shared_ptr<MediaPublisher>> stopped;
  {
    WriterLock lock(publish_mu_);
    // Moving leaves null pointers in the map. They are cleared before the lock is released, so no
    // reader can meet one.
    for (auto& [key, publisher] : publishers_) stopped.push_back(std::move(publisher));
    publishers_.clear();
  }
  StopPublishers(std::move(stopped));
}

void MediaService::StopRTSPPublishingForPath(const std::string& path) {
  std::vector<std::shared_ptr<MediaPublisher>> stopped;
  {
    WriterLock lock(publish_mu_);
    for (auto it = publishers_.begin(); it != publishers_.end();) {
      // Compares the publisher's own path and not the start of the key: the key "c1/p1-2-default"
      // begins with "c1/p1" but belongs to the path "c1/p1-2".
      if (it->second->PathName() == path) {
        stopped.push_back(std::move(it->second));
        // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
        it = publishers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  StopPublishers(std::move(stopped));
}

// A snapshot: the states are turned into text under the shared lock and may have changed by the
// time the caller reads them.
std::map<std::string, std::string> MediaService::GetPublishersStatus() const {
  ReaderLock lock(publish_mu_);
  std::map<std::string, std::string> status;
  for (const auto& [key, publisher] : publishers_) status[key] = std::string(PublisherStateName(publisher->GetState()));
  return status;
}

// Tells whether a publisher is registered, whatever its state; GetPublishersStatus gives the
// state.
bool MediaService::IsPublisherActive(const std::string& path, const std::string& name) const {
  ReaderLock lock(publish_mu_);
  return publishers_.contains(PublisherKey(path, name));
}

// ---------------------------------------------------------------------------
// Close

void MediaService::Close() {
  // Runs once, and a second caller returns only after the first has finished. The order matters:
  // the context is cancelled first so that nothing new is scheduled, then event sources,
  // publishers and the supervisor are shut, and the background tasks are waited for last, once
  // they have been told to end.
  std::call_once(close_once_, [this] {
    cancel_();
    CancelAllCaptureRestarts();
    if (deps_.Supervisor) deps_.Supervisor->UnsubscribeEvents(stream_events_);
    stream_events_->Close();
    // Withdrawn from every family so the notifier stops offering changes
    // nobody reads.
    if (changes_) changes_->Close();
    StopAllPublishing();
    if (deps_.Supervisor) deps_.Supervisor->Close();
    // A capture restart that is running holds the pipeline lock; once it is
    // released, later restarts find the context cancelled.
    {
      // Taken and released at once: the aim is only to wait for the current holder.
      MutexLock barrier(pipeline_mu_);
    }
    // Listeners or publishers that never ran have nothing to end at a close.
    (void)listeners_.Wait();
    (void)publisher_tasks_.Wait();
  });
}

}  // namespace brisol::services
