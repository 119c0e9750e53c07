// The media service's capture policy: where motion detection reads its
// frames, how an ended capture is restarted, and the motion processor's
// settings.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "framecapture/frame_capture_service.h"
#include "lib/rtp/format.h"
#include "logger/logger.h"
#include "models/stream_choice.h"
#include "repositories/hub_channels_repository.h"
#include "services/media/media_service.h"
#include "services/media/media_service_internal.h"
#include "services/media/stream_supervisor.h"
#include "streaming/child_feed.h"
#include "streaming/stream.h"
#include "utils/stream_url.h"

namespace brisol::services {

using namespace std::chrono_literals;
using media_internal::HubChannelIds;
using media_internal::kTag;
using media_internal::Label;
using media_internal::Redacted;
using media_internal::SplitStreamPath;

namespace {

// The wait doubles from here with each restart in a row: 1 s, 2 s, 4 s, 8 s, 16 s, 32 s, then 60 s
// for as long as the capture keeps ending.
constexpr auto kFirstRestartDelay = 1s;
constexpr auto kMaxRestartDelay = 60s;
// A capture that ran this long after a restart starts its count afresh.
constexpr auto kRestartResetAfter = 120s;
// Only ends reported through HandleCaptureEnded count towards this. A restart call that fails
// lengthens the delay but does not move the capture to another source.
constexpr int kEndsBeforeNextSource = 3;

// These stand in for settings that are zero or negative, and for all of them when a channel has no
// config.
constexpr int64_t kDefaultHistory = 500;
constexpr double kDefaultVarThreshold = 16.0;
constexpr int64_t kDefaultMaxProcessingTimeMs = 200;
constexpr int64_t kMaskGrid = 16;

// Returns 0 for a missing or non-positive side, which MotionSourceProfiles reads as "size
// unknown". One side is widened before the multiplication so that the product is computed in 64
// bits.
int64_t Area(const models::Profile& p) {
  if (!p.Width || !p.Height || *p.Width <= 0 || *p.Height <= 0) return 0;
  return static_cast<int64_t>(*p.Width) * *p.Height;
}

// A JSON null means no zones. One bad zone fails the whole mask, so the caller gets either every
// zone or an error, never a partial list.
Result<std::vector<frameprocessing::MaskZone>> ParseMask(const std::string& text) {
  try {
    auto j = nlohmann::json::parse(text);
    std::vector<frameprocessing::MaskZone> zones;
    if (j.is_null()) return zones;
    if (!j.is_array()) return Unexpected(Error("the mask is not a JSON array of zones"));
    for (const auto& z : j) {
      if (!z.is_object()) return Unexpected(Error("a mask zone is not a JSON object"));
      frameprocessing::MaskZone zone;
      // A key that is absent leaves the zone's own initial value. A key that holds the wrong kind
      // of value, such as a string, throws and ends in the catch below.
      if (z.contains("x")) zone.X = z.at("x").get<int64_t>();
      if (z.contains("y")) zone.Y = z.at("y").get<int64_t>();
      if (z.contains("width")) zone.Width = z.at("width").get<int64_t>();
      if (z.contains("height")) zone.Height = z.at("height").get<int64_t>();
      zones.push_back(zone);
    }
    return zones;
  } catch (const nlohmann::json::exception& e) {
    // Reached both for text that is not JSON and for a coordinate that is not a number.
    return Unexpected(Error(e.what()));
  }
}

}  // namespace

// The restart state of one stream path's capture; every field under the
// service's restart_mu_.
struct MediaService::CaptureRestart {
  std::chrono::nanoseconds delay{0};          // of the pending or last restart; 0 after a reset
  std::optional<Clock::MonoTime> last_start;  // of the last successful restart
  std::shared_ptr<Timer> timer;               // the pending restart
  int ends = 0;                               // ends in a row on the current source
  int step = 0;                               // index of the current source
  bool relay = false;                         // the main relay is pinned
};

// Builds the settings from the defaults and lets positive config values replace them: a History of
// 0 gives 500, a History of 300 gives 300. A null config is allowed and yields the defaults with
// no mask. The frame rate comes from the caller, because it belongs to the capture and not to the
// config.
frameprocessing::ProcessorConfig MotionProcessorConfig(const models::HubChannelConfig* config, int frame_rate) {
  int64_t history = kDefaultHistory;
  double var_threshold = kDefaultVarThreshold;
  std::vector<frameprocessing::MaskZone> zones;
  frameprocessing::ProcessorConfig out;
  out.MaxProcessingTimeMs = kDefaultMaxProcessingTimeMs;
  if (config != nullptr) {
    if (config->History > 0) history = config->History;
    if (config->VarThreshold > 0) var_threshold = config->VarThreshold;
    if (config->MaxProcessingTimeMs > 0) out.MaxProcessingTimeMs = config->MaxProcessingTimeMs;
    out.FrameSkipCount = config->FrameSkipCount;
    if (!config->MotionDetectionMask.empty()) {
      // An unreadable mask is dropped as a whole and detection goes on without zones; the other
      // settings still apply.
      if (auto mask = ParseMask(config->MotionDetectionMask)) {
        zones = std::move(*mask);
      } else {
        logger::Warning(kTag, "Ignoring unreadable motion mask of hub channel {}: {}", config->HubChannelID,
                        mask.error());
      }
    }
  }
  out.Parameters = {
      {"history", history},           {"var_threshold", var_threshold}, {"mask_zones", std::move(zones)},
      {"mask_grid_width", kMaskGrid}, {"mask_grid_height", kMaskGrid},
  };
  out.FrameRate = frame_rate;
  out.UseGPU = true;
  return out;
}

// Returns the substreams smallest picture first, so that motion detection tries the cheapest one
// to decode first. With substreams of 640x480 (307200 pixels) and 640x360 (230400), the second
// leads. The result is empty when the main profile is not found or has no usable size, since
// nothing can then be compared with it. The pointers point into `profiles`, which must outlive
// them unchanged.
std::vector<const models::Profile*> MotionSourceProfiles(const std::vector<models::Profile>& profiles,
                                                         const std::string& main_profile_id) {
  int64_t main_area = 0;
  for (const auto& p : profiles) {
    if (p.ID == main_profile_id) main_area = Area(p);
  }
  std::vector<const models::Profile*> subs;
  if (main_area == 0) return subs;
  for (const auto& p : profiles) {
    if (p.ID != main_profile_id && models::IsSubStreamOf(&p, main_area)) subs.push_back(&p);
  }
  // The stable sort keeps profiles of equal area in their stored order, so the same input gives
  // the same order of sources at every restart.
  std::stable_sort(subs.begin(), subs.end(), [](const auto* a, const auto* b) { return Area(*a) < Area(*b); });
  return subs;
}

// {0, 0} stands for "not known", both for a null stream and for one whose size cannot be told yet.
std::pair<int, int> StreamPictureSize(const streaming::Stream* stream) {
  if (stream == nullptr) return {0, 0};
  return streaming::PictureSize(*stream).value_or(std::pair{0, 0});
}

// False only when there is video and none of it is H.264 or H.265. A description without any video
// medium, such as audio alone, gives true, because there is no picture to miss.
bool LiveViewShowsVideo(const rtsp::Description& desc) {
  bool video = false;
  for (const auto& media : desc.medias) {
    if (media->type != "video") continue;
    video = true;
    for (const auto& format : media->formats) {
      if (dynamic_cast<const rtp::H264Format*>(format.get()) != nullptr ||
          dynamic_cast<const rtp::H265Format*>(format.get()) != nullptr) {
        return true;
      }
    }
  }
  return !video;
}

// The capture child is fed the hub's own packets: a relayed stream as the
// pull holds it, a camera stream the hub does not pull through a direct pull
// (shared with live view).
namespace {

// The closure shares ownership of the stream, so the object stays valid for as long as the source
// is kept. A null stream is accepted here and turns into an error when the source is opened.
// Release is null because opening takes nothing that must be handed back.
framecapture::Source RelaySource(std::string url, std::shared_ptr<streaming::Stream> stream, int width, int height) {
  return {.URL = std::move(url),
          .Width = width,
          .Height = height,
          .Open = [stream = std::move(stream)](const Ctx&) -> Result<streaming::HeldStream> {
            // Checked at each open and not when the source is built, since the stream can close in
            // between.
            if (!stream || stream->Closed().Done()) return Unexpected(Error("the stream is not up"));
            return streaming::HeldStream{.Stream = stream, .Release = nullptr};
          }};
}

}  // namespace

// Lists the places to capture from in the order they are to be tried: usable substreams from small
// to large, then the main relay. Every return includes the main relay as its last entry, so the
// list is never empty; StepCaptureSource relies on both when it takes the last index. Problems
// with the channel record or with a single substream shorten the list but do not fail the call.
std::vector<MotionSource> MediaService::ResolveMotionSources(const std::string& path, const StreamHandle& main_stream) {
  // The relay's picture size is what the camera's parameter sets say; with
  // it the capture need not wait for them (up to 10 s at every start).
  // Without them yet, the capturer waits.
  const auto [main_width, main_height] = StreamPictureSize(main_stream.Stream().get());
  const MotionSource main{
      .Source = RelaySource(main_stream.LocalRTSPURL(), main_stream.Stream(), main_width, main_height),
      .desc = "main relay"};
  auto parts = SplitStreamPath(path);
  // A path without a "/" names no channel and profile to look up, so only the relay remains.
  if (!parts) return {main};
  auto hub_channel = HubChannelLocked(parts->first);
  if (!hub_channel) {
    logger::Warning(kTag, "Capturing {} from the main relay: reading hub channel {}: {}", Label(path), parts->first,
                    hub_channel.error());
    return {main};
  }
  if (!hub_channel->Channel || !hub_channel->Channel->Device) return {main};
  const auto subs = MotionSourceProfiles(hub_channel->Channel->Profiles, parts->second);
  if (subs.empty()) return {main};

  // Profiles the hub is set to pull anyway. Reading their relay avoids a second session with the
  // camera for the same stream.
  std::set<std::string> served;
  for (const auto& hub_profile : hub_channel->HubProfiles) served.insert(hub_profile.ProfileID);
  const models::Device& device = *hub_channel->Channel->Device;
  std::vector<MotionSource> sources;
  for (const models::Profile* sub : subs) {
    const int width = *sub->Width, height = *sub->Height;
    if (served.contains(sub->ID)) {
      auto relay = LocalStreamURL(parts->first, sub->ID);
      auto stream = LocalStream(parts->first, sub->ID);
      // The URL and the stream come from two separate lookups, and either can come back empty if
      // the stream is down or goes down between them. The substream is then pulled directly below.
      if (relay && stream) {
        sources.push_back({.Source = RelaySource(*relay, std::move(stream), width, height),
                           .desc = fmt::format("relay of substream {} {}x{}", GoQuote(sub->Name), width, height)});
        continue;
      }
    }
    auto url = utils::BuildStreamURL(sub->URL, device.Username.value_or(""), device.Password.value_or(""));
    if (!url) {
      logger::Warning(kTag, "Not capturing {} from profile {}: building its URL failed", Label(path),
                      GoQuote(sub->Name));
      continue;
    }
    // A rejected address costs only this substream; the loop goes on and the main relay is still
    // added at the end.
    if (auto st = framecapture::ValidateRTSPURL(*url); !st) {
      logger::Warning(kTag, "Not capturing {} from profile {}: its URL is not accepted for capture: {}", Label(path),
                      GoQuote(sub->Name), Redacted(st.error()));
      continue;
    }
    // The hub's own RTSP client answers the camera: with Digest only for a
    // camera the hub moved by itself, never with the password in clear.
    std::weak_ptr<MediaService> weak = weak_from_this();
    // The closure holds the service weakly, so a source kept elsewhere does not prolong the
    // service's life, and opening it late gives an error. It copies the URL, which leaves the
    // original free to be moved into the source below. The "direct/" prefix keeps the key apart
    // from one made of the bare profile id.
    auto open = [weak, key = "direct/" + sub->ID, url = *url,
                 allow_basic = models::ClearTextCredentialsAllowed(device)](const Ctx& ctx) {
      auto self = weak.lock();
      if (!self) return Result<streaming::HeldStream>(Unexpected(Error("the media service has stopped")));
      return self->PullCamera(ctx, key, url, allow_basic);
    };
    sources.push_back({.Source = {.URL = std::move(*url), .Width = width, .Height = height, .Open = std::move(open)},
                       .desc = fmt::format("substream {} {}x{}", GoQuote(sub->Name), width, height)});
  }
  // Last on purpose: the position marks it as the final fallback.
  sources.push_back(main);
  return sources;
}

// Counts an end and arms a restart. Example: a capture that ends 130 s after its last restart has
// its count and delay cleared, so this end is number 1 and the wait is 1 s. One that ends after 20
// s adds to the old count and doubles the old delay.
void MediaService::HandleCaptureEnded(const std::string& path) {
  MutexLock lock(restart_mu_);
  // Close cancels the context before it clears the restarts under this same lock. An entry made
  // here is therefore either cleared by Close or refused by this check, and no timer is armed
  // after the clearing.
  if (ctx_.Done()) return;
  auto& state = capture_restarts_[path];
  if (!state) state = std::make_shared<CaptureRestart>();
  // last_start is empty until a first restart succeeds, so the initial run never triggers the
  // reset. The source index and the relay pin are left alone: a long run does not send the capture
  // back to a source it has already given up.
  if (state->last_start && clock_->Monotonic() - *state->last_start >= kRestartResetAfter) {
    state->delay = 0s;
    state->ends = 0;
  }
  state->ends++;
  ScheduleCaptureRestartLocked(path, state);
}

// The caller holds restart_mu_. At most one restart is pending per state, so further ends while
// the timer is set neither add a timer nor lengthen the delay.
void MediaService::ScheduleCaptureRestartLocked(const std::string& path, const std::shared_ptr<CaptureRestart>& state) {
  if (state->timer) return;
  // A delay of zero marks a fresh start. Otherwise the previous delay is doubled and capped: after
  // 32 s comes 60 s, not 64 s.
  state->delay = state->delay == 0s ? std::chrono::nanoseconds(kFirstRestartDelay)
                                    : std::min<std::chrono::nanoseconds>(2 * state->delay, kMaxRestartDelay);
  // The capturer has told how it ended, once per period; a stream whose
  // capture keeps ending says no more at info.
  logger::Debug(kTag, "Restarting frame capture for {} in {}", Label(path), GoDuration(state->delay));
  // The timer lives in the state, so the callback holds the state weakly: a strong hold would keep both
  // alive forever when the timer is cancelled or never fires.
  std::weak_ptr<MediaService> weak = weak_from_this();
  std::weak_ptr<CaptureRestart> weak_state = state;
  state->timer = clock_->AfterFunc(state->delay, [weak, path, weak_state] {
    auto self = weak.lock();
    auto st = weak_state.lock();
    if (self && st) self->RestartCapture(path, st);
  });
}

// Entry point of the timer. The work runs under pipeline_mu_, which is what lets Close wait for a
// restart in progress by taking that lock once.
void MediaService::RestartCapture(const std::string& path, const std::shared_ptr<CaptureRestart>& state) {
  WithChannelRecords([&] { return HubChannelIds({path}); },
                     [&]() REQUIRES(pipeline_mu_) { RestartCaptureLocked(path, state); });
}

// Claims the pending timer, checks that the path should still be captured, picks a source and
// restarts from it. restart_mu_ is taken only for short steps and is free during the calls to the
// capture service and the channel lookups.
void MediaService::RestartCaptureLocked(const std::string& path, const std::shared_ptr<CaptureRestart>& state) {
  {
    MutexLock lock(restart_mu_);
    auto it = capture_restarts_.find(path);
    // Comparing the pointer catches a timer that fired just as its entry was cancelled. If the
    // path has since been given a new state, this late callback leaves that one alone.
    if (it == capture_restarts_.end() || it->second != state || !state->timer) return;
    // Must come before any retry, since ScheduleCaptureRestartLocked does nothing while a timer is
    // set.
    state->timer.reset();
  }
  if (ctx_.Done() || deps_.FrameCapture == nullptr) return;
  // The path is no longer ready, so its state is dropped; a later capture begins again with the
  // first source and the shortest delay.
  if (!ready_paths_.contains(path)) {
    CancelCaptureRestart(path);
    return;
  }
  // Three outcomes: a failed check is logged and the restart goes ahead, a clear "no" stops the
  // capture, and a "yes" falls through. A passing read error thus does not switch motion detection
  // off.
  if (auto runs = PathRunsMotionDetection(path); !runs) {
    logger::Warning(kTag, "Restarting frame capture for {} without checking its channel: {}", Label(path),
                    runs.error());
  } else if (!*runs) {
    logger::Info(kTag, "Not restarting frame capture for {}: its channel no longer runs motion detection", Label(path));
    if (auto st = StopFrameCaptureForPath(path); !st) {
      logger::Warning(kTag, "Failed to stop frame capture for {}: {}", Label(path), Redacted(st.error()));
    }
    return;
  }
  auto handle = Handle(path);
  if (!handle) {
    CancelCaptureRestart(path);
    return;
  }
  // Resolved afresh at each restart, so a relay that has come up or a changed profile is taken
  // into account. The stored step is then applied to this new list.
  const auto sources = ResolveMotionSources(path, *handle);
  MotionSource chosen;
  {
    MutexLock lock(restart_mu_);
    chosen = StepCaptureSource(path, *state, sources);
  }
  if (auto st = deps_.FrameCapture->RestartStream(path, chosen.Source); !st) {
    // The capture service has no such stream, so trying again would be pointless.
    if (Is(st.error(), framecapture::kStreamNotExist)) {
      logger::Debug(kTag, "Not restarting frame capture for {}: {}", Label(path), st.error());
      CancelCaptureRestart(path);
      return;
    }
    logger::Warning(kTag, "Failed to restart frame capture for {}: {}", Label(path), Redacted(st.error()));
    // The lock was free during the restart call, so the entry may have been cancelled or replaced
    // meanwhile. Arming a timer on a state that has left the map would only produce a callback
    // that finds nothing to do.
    MutexLock lock(restart_mu_);
    auto it = capture_restarts_.find(path);
    if (!ctx_.Done() && it != capture_restarts_.end() && it->second == state) {
      ScheduleCaptureRestartLocked(path, state);
    }
    return;
  }
  // Set only after success; a failed restart leaves the earlier address in place.
  capture_urls_[path] = chosen.Source.URL;
  {
    MutexLock lock(restart_mu_);
    // The starting point from which HandleCaptureEnded measures how long this run lasted.
    state->last_start = clock_->Monotonic();
  }
  logger::Debug(kTag, "Restarted frame capture for {} from the {}", Label(path), chosen.desc);
}

// The caller holds restart_mu_ and passes a list that is not empty. With two substreams and the
// relay, three ends in a row move from index 0 to 1, and three more move to 2, which is the relay
// and gets pinned.
MotionSource MediaService::StepCaptureSource(const std::string& path, CaptureRestart& state,
                                             const std::vector<MotionSource>& sources) {
  const size_t last = sources.size() - 1;
  // The pin is kept apart from the index because the list can grow: if step 2 was the relay and a
  // third substream appears, index 2 would now be a substream.
  if (state.relay) return sources[last];
  // The list can also shrink since the last restart; a step of 2 with two entries left becomes
  // index 1, the relay. Being clamped to the relay does not pin it.
  size_t index = std::min(static_cast<size_t>(state.step), last);
  if (state.ends >= kEndsBeforeNextSource && index < last) {
    logger::Warning(kTag,
                    "Frame capture for {} ended {} times in a row on the {}; capturing from the {} until the stream "
                    "is next started",
                    Label(path), state.ends, sources[index].desc, sources[index + 1].desc);
    // Gives the next source its own full count before it is left in turn.
    state.ends = 0;
    ++index;
    state.step = static_cast<int>(index);
    if (index == last) state.relay = true;
  }
  return sources[index];
}

// Stops a pending timer and forgets the source index and the pin as well. A callback that is
// already running finds its entry gone and returns, so it does not matter if the stop comes too
// late.
void MediaService::CancelCaptureRestart(const std::string& path) {
  MutexLock lock(restart_mu_);
  auto it = capture_restarts_.find(path);
  if (it == capture_restarts_.end()) return;
  if (it->second->timer) it->second->timer->Stop();
  capture_restarts_.erase(it);
}

// Close calls this after cancelling the context, which keeps HandleCaptureEnded from filling the
// map again.
void MediaService::CancelAllCaptureRestarts() {
  MutexLock lock(restart_mu_);
  for (auto& [path, state] : capture_restarts_) {
    if (state->timer) state->timer->Stop();
  }
  capture_restarts_.clear();
}

}  // namespace brisol::services
