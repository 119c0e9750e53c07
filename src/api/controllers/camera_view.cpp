/*
 * Serves the camera list, thumbnails, WHEP live view and ONVIF discovery to HTTP clients. A
 * thumbnail request first finds its channel in the account's list, then reads a snapshot from disk
 * for a hub camera, or goes through an in-memory cache to a remote fetch for other kinds. Live
 * view passes the SDP offer to the live service, returns its answer and names the session that a
 * later DELETE stops. Discovery moves each device from the discovery service's listener calls to
 * the request thread through a one-slot hand-over, and writes one JSON line per new device until
 * the window ends or the client leaves.
 */
#include "api/controllers/camera_view.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analytics/analytics.h"
#include "api/respond.h"
#include "base/uuid.h"
#include "clients/httpclient/http.h"
#include "lib/rtc/peer_connection.h"
#include "logger/logger.h"
#include "services/discovery/discovery_service.h"
#include "services/live/live_source.h"
#include "utils/file_manager.h"
#include "webrtc/service.h"

namespace brisol::controllers {

namespace {

constexpr std::string_view kCamerasTag = "account_cameras_controller";
constexpr std::string_view kNoThumbnail = "No thumbnail available";
// How long a cached entry answers without a new fetch, the bound included: a picture 299 s old is
// still served, one 301 s old is fetched again. A miss lasts only 60 s, so a camera's first
// picture shows up soon.
constexpr auto kHitFresh = std::chrono::seconds(300);
constexpr auto kMissFresh = std::chrono::seconds(60);

// The result holds a list even when `v` is empty, so GroupIDs is set for each camera.
std::optional<std::vector<std::string>> ListOrNone(const std::vector<std::string>& v) { return v; }

// Reads a whole small file; errno in `err` on failure.
std::optional<std::string> ReadSmallFile(const std::string& path, int& err) {
  // O_NOFOLLOW makes the open fail if the file itself is a symbolic link; O_CLOEXEC keeps the
  // descriptor out of programs this process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it gave any bytes: try again.
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

dtos::AccountCameraDTO ToAccountCameraDTO(const AccountCamera& a) {
  dtos::AccountCameraDTO d;
  d.ChannelID = a.ChannelID;
  d.DeviceID = a.DeviceID;
  d.Name = a.Name;
  d.Kind = a.Kind;
  d.HubID = a.HubID;
  d.HubName = a.HubName;
  d.HubChannelID = a.HubChannelID;
  d.EventsCameraID = a.EventsCameraID;
  d.Status = a.Status;
  d.Recording = a.Recording;
  d.MotionEnabled = a.MotionEnabled;
  d.AIEnabled = a.AIEnabled;
  d.GroupIDs = ListOrNone(a.GroupIDs);
  d.MaxHeight = a.MaxHeight;
  d.Icon = a.Icon;
  d.Color = a.Color;
  // Battery level and viewer count are copied only when known; otherwise the DTO keeps its own
  // default.
  if (a.BatteryPercentage) d.BatteryPercentage = *a.BatteryPercentage;
  d.IsCharging = a.IsCharging;
  if (a.ViewerCount) d.ViewerCount = *a.ViewerCount;
  // A path on this server, not the cloud's address, and set whether or not a picture exists:
  // channel "abc" gives "/api/v1/cameras/abc/thumbnail", which answers 404 while there is none.
  d.ThumbnailURL = fmt::format("/api/v1/cameras/{}/thumbnail", a.ChannelID);
  return d;
}

std::vector<dtos::AccountCameraDTO> ToAccountCameraDTOs(const std::vector<AccountCamera>& cameras) {
  std::vector<dtos::AccountCameraDTO> out;
  out.reserve(cameras.size());
  for (const auto& c : cameras) out.push_back(ToAccountCameraDTO(c));
  return out;
}

// ---------------------------------------------------------------- cameras

AccountCamerasController::AccountCamerasController(AccountCameraServiceInterface* cameras,
                                                   const utils::FileManager* files, ThumbnailURLFunc thumbnail_url,
                                                   std::shared_ptr<httpclient::HttpRequestDoer> fetch, Clock* clock)
    : account_camera_service_(cameras),
      file_manager_(files),
      thumbnail_url_(std::move(thumbnail_url)),
      fetch_(std::move(fetch)),
      clock_(clock ? *clock : RealClock()) {}

void AccountCamerasController::HandleGetAccountCameras(api::Context& c) {
  auto cameras = account_camera_service_->GetAccountCameras(c.RequestCtx());
  if (!cameras) {
    // The cause goes to the log only; the client gets a general message.
    logger::Error(kCamerasTag, "Failed to get account cameras: {}", cameras.error().Message());
    return api::RespondError(c, 500, "Failed to get cameras");
  }
  c.RawJSON(200, dtos::EncodeList(ToAccountCameraDTOs(*cameras)));
}

// The id is looked up in the account's own list before disk, cache or cloud is touched, so a
// channel outside that list gets 404 even if a picture of it is cached.
void AccountCamerasController::HandleGetCameraThumbnail(api::Context& c) {
  const std::string& channel_id = c.Param("channelId");
  auto cameras = account_camera_service_->GetAccountCameras(c.RequestCtx());
  if (!cameras) {
    logger::Error(kCamerasTag, "Failed to get account cameras: {}", cameras.error().Message());
    return api::RespondError(c, 500, "Failed to get thumbnail");
  }
  for (const auto& camera : *cameras) {
    if (camera.ChannelID != channel_id) continue;
    if (camera.Kind == "hub") return ServeLocalThumbnail(c, camera);
    return ServeRemoteThumbnail(c, camera);
  }
  api::RespondError(c, 404, "Camera not found");
}

void AccountCamerasController::ServeLocalThumbnail(api::Context& c, const AccountCamera& camera) {
  if (!file_manager_) return api::RespondError(c, 404, kNoThumbnail);
  // The ids name folders: only UUID text may, and reading creates nothing.
  if (!IsUUID(camera.DeviceID) || !IsUUID(camera.ChannelID)) return api::RespondError(c, 404, kNoThumbnail);
  auto base = file_manager_->GetBasePath("snapshots");
  if (!base) {
    logger::Error(kCamerasTag, "Failed to resolve snapshots path: {}", base.error().Message());
    return api::RespondError(c, 404, kNoThumbnail);
  }
  const std::string path = fmt::format("{}/{}/{}/latest.jpg", *base, camera.DeviceID, camera.ChannelID);
  int err = 0;
  auto body = ReadSmallFile(path, err);
  if (!body) {
    // A missing file or folder just means that no snapshot is there, so it is not logged. Other
    // errors are, though the client gets the same 404.
    if (err != ENOENT && err != ENOTDIR) {
      logger::Error(kCamerasTag, "Failed to read local thumbnail {}: {}", path, std::strerror(err));
    }
    return api::RespondError(c, 404, kNoThumbnail);
  }
  c.Data(200, "image/jpeg", std::move(*body));
}

void AccountCamerasController::ServeRemoteThumbnail(api::Context& c, const AccountCamera& camera) {
  const std::string& channel_id = camera.ChannelID;
  {
    // Held for the lookup only, so a slow fetch blocks no other camera. Two requests that both
    // find a stale entry may therefore both fetch; the later one to finish sets the entry.
    MutexLock lock(cache_mu_);
    auto it = cache_.find(channel_id);
    if (it != cache_.end()) {
      const auto age = clock_.Monotonic() - it->second.fetched_at;
      if (it->second.miss && age <= kMissFresh) return api::RespondError(c, 404, kNoThumbnail);
      // Answered under the lock, since another request may replace the entry and its body.
      if (!it->second.miss && age <= kHitFresh) return c.Data(200, "image/jpeg", it->second.body);
    }
  }
  // Without a URL source or a fetcher nothing was tried, so no miss is recorded.
  if (!thumbnail_url_ || !fetch_) return api::RespondError(c, 404, kNoThumbnail);
  auto url = thumbnail_url_(c.RequestCtx(), camera.DeviceID, channel_id);
  if (!url) {
    logger::Debug(kCamerasTag, "GetDownloadURL failed for channel {}", channel_id);
    // Each failure from here on is remembered, so that for the next 60 s requests for this channel
    // are answered without asking the cloud.
    CacheThumbnailMiss(channel_id);
    return api::RespondError(c, 404, kNoThumbnail);
  }
  auto parsed = Url::Parse(*url);
  if (!parsed) {
    CacheThumbnailMiss(channel_id);
    return api::RespondError(c, 404, kNoThumbnail);
  }
  httpclient::Request req("GET", *parsed);
  req.ctx = c.RequestCtx();
  auto rsp = fetch_->Do(req);
  if (!rsp) {
    const std::string host = parsed->Hostname().empty() ? std::string("unknown") : parsed->Hostname();
    // Only the host is logged: the address is presigned, so whoever has it whole could fetch the
    // picture.
    logger::Debug(kCamerasTag, "Failed to fetch remote thumbnail for channel {} from host {}", channel_id, host);
    CacheThumbnailMiss(channel_id);
    return api::RespondError(c, 404, kNoThumbnail);
  }
  const std::string type = rsp->header.Get("Content-Type");
  // A picture over the limit is a miss, never a cut one.
  if (rsp->status_code != 200 || !type.starts_with("image/") || rsp->body.size() > kMaxRemoteThumbnailBytes) {
    CacheThumbnailMiss(channel_id);
    return api::RespondError(c, 404, kNoThumbnail);
  }
  // The cache gets its own copy here; this must come before the next line moves the body away.
  CacheThumbnail(channel_id, rsp->body);
  c.Data(200, "image/jpeg", std::move(rsp->body));
}

void AccountCamerasController::CacheThumbnail(const std::string& channel_id, std::string body) {
  MutexLock lock(cache_mu_);
  // Replaces whatever the channel had, a miss included, and starts its age anew. Entries are not
  // erased, so the map keeps one for each channel asked for.
  cache_[channel_id] = CachedThumbnail{std::move(body), false, clock_.Monotonic()};
}

void AccountCamerasController::CacheThumbnailMiss(const std::string& channel_id) {
  MutexLock lock(cache_mu_);
  // The empty body also drops an older picture: once a refetch fails, the stale one is not shown
  // again.
  cache_[channel_id] = CachedThumbnail{{}, true, clock_.Monotonic()};
}

// ---------------------------------------------------------------- live view

namespace {

// What the client is told of a failed start. The views own nothing, so fill them from string
// literals only.
struct LiveStartFailure {
  int status;
  std::string_view code;
  std::string_view message;
};

LiveStartFailure MapLiveStartError(const Error& err) {
  if (Is(err, live::kErrCameraNotFound)) return {404, "camera_not_found", "camera not found"};
  if (Is(err, live::kErrCameraOffline)) return {409, "camera_offline", "camera offline"};
  if (Is(err, webrtc::kErrTooManyPeers)) return {503, "too_many_viewers", "too many live viewers"};
  // The viewer cannot receive what the camera sends (an H.265 camera and a
  // browser without H.265): nothing failed, and another try would not help.
  if (Is(err, rtc::kErrNoCommonCodec)) {
    return {422, "unsupported_codec", "the offer has no codec the camera's stream can be sent in"};
  }
  // Any other error counts as a failure of the source; its text is only in the caller's log line.
  return {502, "source_failed", "failed to start live view"};
}

// Cuts parameters and outer blanks: "application/sdp; charset=utf-8" ends at the semicolon and
// gives "application/sdp". Without a semicolon the whole text is kept. The result points into the
// argument, which must outlive it.
std::string_view MediaType(std::string_view content_type) {
  auto semi = content_type.find(';');
  auto t = content_type.substr(0, semi);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  return t;
}

}  // namespace

void LiveController::HandleWHEPOffer(api::Context& c) {
  const std::string& channel_id = c.Param("channelId");
  // No quality means hd; a value other than hd or sd, an empty one too, is refused.
  std::string quality = "hd";
  if (auto q = c.QueryValue("quality")) quality = *q;
  if (quality != "hd" && quality != "sd") return api::RespondError(c, 400, "quality must be hd or sd", "invalid_offer");
  if (MediaType(c.Header("Content-Type")) != "application/sdp") {
    return api::RespondError(c, 400, "offer body must be sent as application/sdp", "invalid_offer");
  }
  // The route's own body cap refuses a larger declared length before it is
  // read; this covers the rest.
  if (c.Body().empty() || c.Body().size() > kMaxOfferBytes) {
    return api::RespondError(c, 400, "missing or unreadable SDP offer body", "invalid_offer");
  }
  auto started = live_->Start(c.RequestCtx(), channel_id, quality, c.Body());
  if (!started) {
    logger::Warning("live_controller", "start live view for channel {}: {}", channel_id, started.error().Message());
    const auto f = MapLiveStartError(started.error());
    return api::RespondError(c, f.status, f.message, f.code);
  }
  // The client left while the start was running. It never learns the session id and so cannot send
  // the DELETE; without this stop the session would be left without its viewer.
  if (c.RequestCtx().Done()) {
    logger::Info("live_controller", "live view for channel {} aborted by the client after start: {}", channel_id,
                 c.RequestCtx().Err().Message());
    live_->Stop(started->first);
    return;
  }
  // The address the client sends its DELETE to.
  c.SetHeader("Location", "/api/v1/live/sessions/" + started->first);
  c.Data(201, "application/sdp", std::move(started->second));
}

void LiveController::HandleStopSession(api::Context& c) {
  // Stop reports nothing back, so the answer is 204 whether or not the session was known.
  live_->Stop(c.Param("id"));
  c.Status(204);
}

// ---------------------------------------------------------------- discovery

namespace {

// The unbuffered hand-over between the discovery service's listener calls
// and the streaming handler.
struct Handover {
  Mutex mu;
  // Shared by the handler and all listener calls, which wait for different things. Hence
  // notify_all throughout: waking a single waiter could pick one that cannot go on.
  std::condition_variable cv;
  std::optional<discovery::Onvif> slot GUARDED_BY(mu);
  // The handler is leaving: listener calls must stop waiting and drop their device.
  bool done GUARDED_BY(mu) = false;
  bool wake GUARDED_BY(mu) = false;  // the request ended
};

// The next camera a listener call hands over; none once the request ended.
std::optional<discovery::Onvif> TakeDevice(Handover& h) {
  MutexLock lock(h.mu);
  h.cv.wait(lock.Native(), [&]() REQUIRES(h.mu) { return h.wake || h.slot.has_value(); });
  // A filled slot wins over `wake`: a device handed over just as the time ran out is still
  // returned, and a later call that finds the slot empty ends the loop.
  if (!h.slot) return std::nullopt;
  std::optional<discovery::Onvif> device = std::move(h.slot);
  // A moved-from optional still counts as filled; without the reset, listener calls would go on
  // waiting for an empty slot.
  h.slot.reset();
  h.cv.notify_all();
  return device;
}

}  // namespace

void OnvifController::HandleDiscoverDevices(api::Context& c) {
  constexpr std::string_view tag = "onvif_controller";
  if (!discovery_service_) {
    // Here the missing service is told inside a 200 stream, as a single error object.
    if (!c.BeginStream(200, "application/json-seq")) return;
    logger::Error(tag, "DiscoveryService is not initialized.");
    dtos::ResponseDTO r{.Message = "Discovery service not available", .Status = "error"};
    c.WriteChunk(dtos::Encode(r) + "\n");
    return;
  }
  // Shared with the listener, so the mutex and condition variable stay alive for a call still
  // running when the handler returns.
  auto h = std::make_shared<Handover>();
  // Registered before the probe goes out, so that an early answer is not lost; its call waits
  // until the loop below takes the device.
  auto unsubscribe = discovery_service_->OnDeviceFound([h](const discovery::Onvif& device) {
    MutexLock lock(h->mu);
    // Several calls may come at once; each waits here until the slot is free.
    h->cv.wait(lock.Native(), [&]() REQUIRES(h->mu) { return h->done || !h->slot; });
    if (h->done) return;
    h->slot = device;
    h->cv.notify_all();
    // Unbuffered: wait until the handler took it, or gave up.
    h->cv.wait(lock.Native(), [&]() REQUIRES(h->mu) { return h->done || !h->slot; });
  });
  // The listener goes and every waiting listener call is released on every
  // way out of the handler.
  struct Release {
    std::shared_ptr<Handover> h;
    std::function<void()> unsubscribe;
    ~Release() {
      if (unsubscribe) unsubscribe();
      MutexLock lock(h->mu);
      h->done = true;
      // A device nobody took is dropped; `done` ends both waits in the listener.
      h->slot.reset();
      h->cv.notify_all();
    }
  } release{h, unsubscribe};

  // Answered only once the scan's probes are out: an empty list then says
  // that nothing answered, never that nobody was asked.
  if (auto probed = discovery_service_->TriggerProbe(); !probed) {
    logger::Warning(tag, "ONVIF discovery could not scan: {}", probed.error());
    return api::RespondError(c, 503, fmt::format("the network could not be scanned: {}", probed.error().Message()),
                             "discovery_unavailable");
  }
  if (!c.BeginStream(200, "application/json-seq")) return;
  // Ends when the window is over or the request ends, whichever is first. The window starts only
  // now, after the probes are out.
  auto [limit, cancel] = WithTimeout(c.RequestCtx(), window_);
  // TakeDevice sleeps on the condition variable and would not notice the context ending; this
  // wakes it.
  auto woken = limit.OnDone([h] {
    MutexLock lock(h->mu);
    h->wake = true;
    h->cv.notify_all();
  });
  std::set<std::string> seen;
  int64_t found = 0;
  bool failed = false;
  while (auto device = TakeDevice(*h)) {
    const std::string key =
        device->URN.empty() ? fmt::format("{}:{}:{}", device->Hostname, device->Port, device->Path) : device->URN;
    // A camera may answer more than once; only its first answer is written. Without a URN the key
    // is host, port and path, such as "cam1:80:/onvif".
    if (!seen.insert(key).second) continue;
    logger::Debug(tag, "Streaming discovered device: {}", device->Hostname);
    nlohmann::json j = *device;
    if (!c.WriteChunk(j.dump() + "\n")) {
      logger::Error(tag, "Failed to encode device to stream: {}", "the client went away");
      failed = true;
      break;
    }
    ++found;
  }
  if (!failed) logger::Debug(tag, "ONVIF discovery streaming finished due to context done (timeout/cancelled).");
  // Asks the request's own context, not `limit`: true only if the window ran out with the client
  // still there.
  const bool timed_out = !failed && !c.RequestCtx().Done();
  woken.Reset();
  cancel();
  if (analytics_ && timed_out) {
    // Counts distinct devices written, and is sent for a scan that found none as well.
    analytics_->Track(c.RequestCtx(), "onvif_discovery_completed", {{"found_count", found}});
  }
}

}  // namespace brisol::controllers
