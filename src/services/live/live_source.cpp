/*
 * Turns a channel id and a wanted quality into a live stream and answers a viewer's WebRTC offer
 * with it. Start checks capacity, asks the providers in order for a source, and hands the stream
 * to the answerer together with a release that runs once. A provider replies in one of three ways:
 * a source, an empty optional meaning "not mine, ask the next", or an error that ends the search.
 * The order is this hub, then other hubs and phones, then a direct pull on the local network, and
 * the remote provider relies on the direct one coming after it.
 */
#include "services/live/live_source.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "logger/logger.h"
#include "utils/stream_url.h"
#include "webrtc/viewer_key.h"

namespace brisol::live {
namespace {

constexpr std::string_view kTag = "live";

// A remote hub profile's sizes are plain integers (0 when unset).
std::optional<int> Present(int v) { return v; }

// RemoteProvider and DirectProvider both decide by this test. They must agree: a channel the first
// passes on as a LAN camera has to be one the second accepts, or the search would end in "not
// found" instead of "offline".
bool IsLANDevice(const models::Device& device) {
  return device.DeviceType == models::kDeviceTypeOnvif || device.DeviceType == models::kDeviceTypeStream;
}

// A once-only wrapper, so a release reached along two ways runs once.
std::function<void()> Once(std::function<void()> fn) {
  // The flag is shared because std::function copies its callable and a std::once_flag cannot be
  // copied. All copies of the wrapper thus count as one, whichever is called first.
  auto flag = std::make_shared<std::once_flag>();
  return [flag, fn = std::move(fn)] {
    std::call_once(*flag, [&] {
      if (fn) fn();
    });
  };
}

}  // namespace

// ---------------------------------------------------------------------------
// Profile choice

int BestUnderHeightCap(size_t n, const SizeOf& size, int cap) {
  // Entries without a usable height, or taller than the cap, are skipped. Starting the best area
  // at -1 lets a fitting entry of unknown width (area 0) win when nothing better fits. With cap
  // 720, sizes 1920x1080, 1280x720 and 640x360 give the second: the first is too tall and 921600
  // beats 230400. The result is -1 when nothing fits.
  int best = -1;
  int64_t best_area = -1;
  for (size_t i = 0; i < n; i++) {
    auto [w, h] = size(i);
    if (!h || *h <= 0 || *h > cap) continue;
    const int64_t area = w ? int64_t{*w} * *h : 0;
    if (area > best_area) {
      best_area = area;
      best = static_cast<int>(i);
    }
  }
  return best;
}

// One pass finds the smallest entry at least 320 wide and the largest entry overall; ties keep the
// earlier one. SD takes the small one, or the large one if none is wide enough. HD and
// unrecognised qualities take the large one. HD720 falls back to SD when nothing is 720 high or
// less, so 3840x2160 with 1920x1080 gives 1920x1080. An empty list gives -1.
int PickIndex(size_t n, const SizeOf& size, std::string_view quality) {
  if (n == 0) return -1;
  if (quality == kQualityHD720) {
    if (int i = BestUnderHeightCap(n, size, 720); i >= 0) return i;
    quality = kQualitySD;
  }
  int small = -1, large = -1;
  int64_t small_area = 0, large_area = -1;
  for (size_t i = 0; i < n; i++) {
    auto [w, h] = size(i);
    const int64_t area = (w && h) ? int64_t{*w} * *h : 0;
    // The width floor keeps thumbnail-sized streams out of SD: of 1920x1080, 640x360 and 160x120
    // it picks 640x360.
    if (w && *w >= 320 && (small < 0 || area < small_area)) {
      small = static_cast<int>(i);
      small_area = area;
    }
    if (area > large_area) {
      large = static_cast<int>(i);
      large_area = area;
    }
  }
  if (quality == kQualitySD) return small >= 0 ? small : large;
  return large;
}

const models::HubProfile* PickProfile(const std::vector<models::HubProfile>& profiles, std::string_view quality) {
  const int i = PickIndex(
      profiles.size(),
      [&](size_t at) -> std::pair<std::optional<int>, std::optional<int>> {
        const auto& p = profiles[at].Profile;
        // A hub profile whose camera profile is not loaded counts as size unknown, area 0, so it
        // is chosen only when no sized one beats it.
        if (!p) return {std::nullopt, std::nullopt};
        return {p->Width, p->Height};
      },
      quality);
  return i < 0 ? nullptr : &profiles[static_cast<size_t>(i)];
}

// Returns a reference, so the list must not be empty; OpenRemoteHub ensures that by creating each
// group together with its first profile.
const models::RemoteHubProfile& PickRemoteProfile(const std::vector<models::RemoteHubProfile>& profiles,
                                                  std::string_view quality) {
  const int i = PickIndex(
      profiles.size(),
      [&](size_t at) -> std::pair<std::optional<int>, std::optional<int>> {
        return {Present(profiles[at].Width), Present(profiles[at].Height)};
      },
      quality);
  return profiles[static_cast<size_t>(std::max(i, 0))];
}

const models::Profile* PickDirectProfile(const std::vector<models::Profile>& profiles, std::string_view quality) {
  const int i = PickIndex(
      profiles.size(),
      [&](size_t at) -> std::pair<std::optional<int>, std::optional<int>> {
        return {profiles[at].Width, profiles[at].Height};
      },
      quality);
  return i < 0 ? nullptr : &profiles[static_cast<size_t>(i)];
}

// Lists the profiles to try in order: the best match, then the largest as a fallback. For SD with
// 640x360 and 1920x1080 that is both, in this order; for HD the best match is already the largest,
// so one entry is enough.
std::vector<const models::HubProfile*> ProfileChoices(const std::vector<models::HubProfile>& profiles,
                                                      std::string_view quality) {
  std::vector<const models::HubProfile*> out;
  const models::HubProfile* first = PickProfile(profiles, quality);
  if (first == nullptr) return out;
  out.push_back(first);
  if (quality != kQualityHD) {
    const models::HubProfile* largest = PickProfile(profiles, kQualityHD);
    if (largest != nullptr && largest->ID != first->ID) out.push_back(largest);
  }
  return out;
}

// ---------------------------------------------------------------------------
// This hub

LocalProvider::LocalProvider(HubChannelLookup hub_channels, StreamResolver streams, InstallationLookup installation)
    : hub_channels_(std::move(hub_channels)), streams_(std::move(streams)), installation_(std::move(installation)) {}

Result<std::optional<Source>> LocalProvider::Open(const Ctx& ctx, const std::string& channel_id,
                                                  const Quality& quality) {
  auto installation = installation_(ctx);
  if (!installation) return Unexpected(Wrap(installation.error(), "live: look up this hub's installation id"));
  // Without the id, this hub's channels cannot be told from another hub's, so this is an error and
  // not "not mine", which would send the search on to the remote hubs.
  if (!*installation || (*installation)->ID.empty()) {
    return Unexpected(Errorf("live: this hub's installation id is not available yet"));
  }
  const std::string& hub_id = (*installation)->ID;
  auto all = hub_channels_(ctx, channel_id);
  if (!all) return Unexpected(Wrapf(all.error(), "live: look up hub channel for {}", channel_id));
  std::vector<models::HubChannel> mine;
  for (auto& hc : *all) {
    if (hc.HubID == hub_id) mine.push_back(std::move(hc));
  }
  if (mine.empty()) return std::optional<Source>();
  // A channel may have several hub channels here; those with more hub profiles go first, and equal
  // ones keep the lookup's order.
  std::stable_sort(mine.begin(), mine.end(), [](const models::HubChannel& a, const models::HubChannel& b) {
    return a.HubProfiles.size() > b.HubProfiles.size();
  });
  Error last(kErrCameraOffline);
  for (const auto& hc : mine) {
    auto choices = ProfileChoices(hc.HubProfiles, quality);
    if (choices.empty()) {
      last = Error(kErrCameraOffline);
      continue;
    }
    for (const models::HubProfile* hp : choices) {
      auto stream = streams_(ctx, hp->ID);
      if (stream)
        return std::optional<Source>(Source{.Stream = *stream, .Kind = std::string(kSourceHub), .Release = [] {}});
      // Each failure is recast as offline and replaces the one before, so the caller sees the
      // cause of the last attempt.
      last = KindErrorf(kErrCameraOffline, "{}", stream.error());
    }
  }
  // This hub serves the camera: the others are not asked.
  return Unexpected(last);
}

// ---------------------------------------------------------------------------
// Other hubs and phones

RemoteProvider::RemoteProvider(RemoteProfileLookup profiles, ChannelDeviceLookup channels, PeerPresence presence,
                               PeerViewer viewer, std::chrono::nanoseconds view_deadline)
    : profiles_(std::move(profiles)),
      channels_(std::move(channels)),
      presence_(std::move(presence)),
      viewer_(std::move(viewer)),
      view_deadline_(view_deadline) {}

Result<std::optional<Source>> RemoteProvider::Open(const Ctx& ctx, const std::string& channel_id,
                                                   const Quality& quality) {
  auto profiles = profiles_(ctx, channel_id);
  if (!profiles) return Unexpected(Wrapf(profiles.error(), "live: look up remote hub profiles for {}", channel_id));
  if (!profiles->empty()) {
    auto source = OpenRemoteHub(ctx, channel_id, *profiles, quality);
    if (source) return std::optional<Source>(std::move(*source));
    // Only "offline" may lead to a direct pull. Other failures, such as the caller giving up, end
    // the search here.
    if (!Is(source.error(), kErrCameraOffline)) return Unexpected(source.error());
    auto lan = IsLANCamera(ctx, channel_id);
    if (!lan) return Unexpected(lan.error());
    // For a camera that is not on the LAN the offline error is kept, since passing on would end in
    // the less accurate "not found".
    if (!*lan) return Unexpected(source.error());
    logger::Info(kTag, "No hub streaming channel {} is reachable ({}), trying a direct LAN pull", channel_id,
                 source.error());
    return std::optional<Source>();
  }
  auto channel = channels_(ctx, channel_id);
  if (!channel) return Unexpected(Wrapf(channel.error(), "live: look up channel {} for a mobile camera", channel_id));
  // No hub streams this channel, but a phone used as a camera is itself the peer, so its device id
  // is what gets viewed.
  if (*channel && (*channel)->Device && (*channel)->Device->DeviceType == models::kDeviceTypeMobileCamera) {
    auto source = View(ctx, (*channel)->Device->ID, "", kSourceMobileCamera);
    if (!source) return Unexpected(source.error());
    return std::optional<Source>(std::move(*source));
  }
  return std::optional<Source>();
}

Result<bool> RemoteProvider::IsLANCamera(const Ctx& ctx, const std::string& channel_id) {
  auto channel = channels_(ctx, channel_id);
  if (!channel) return Unexpected(Wrapf(channel.error(), "live: look up channel {} device", channel_id));
  return *channel && (*channel)->Device && IsLANDevice(*(*channel)->Device);
}

// Groups the profiles by hub, drops hubs known to be offline, and tries the rest one after another
// under a single deadline shared by all of them.
Result<Source> RemoteProvider::OpenRemoteHub(const Ctx& ctx, const std::string& channel_id,
                                             const std::vector<models::RemoteHubProfile>& profiles,
                                             const Quality& quality) {
  struct Candidate {
    std::string hub_id;
    bool online = false;
    std::vector<models::RemoteHubProfile> profiles;
  };
  std::vector<Candidate> hubs;
  for (const auto& p : profiles) {
    auto it = std::find_if(hubs.begin(), hubs.end(), [&](const Candidate& c) { return c.hub_id == p.HubID; });
    if (it == hubs.end()) {
      hubs.push_back(Candidate{.hub_id = p.HubID});
      // push_back may move the vector's storage, so the iterator is taken anew before it is used.
      it = hubs.end() - 1;
    }
    it->profiles.push_back(p);
  }
  std::vector<Candidate> candidates;
  for (auto& c : hubs) {
    auto [online, known] = presence_(c.hub_id);
    // A hub whose presence is unknown stays in the list; it may still answer.
    if (known && !online) continue;  // never tried
    c.online = online;
    candidates.push_back(std::move(c));
  }
  // Hubs reported online go first and the rest keep the order in which they were found. With A not
  // reported online, B online, C known offline and D online, the order is B, D, A.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.online && !b.online; });
  auto [limited, cancel] = WithTimeout(ctx, view_deadline_);
  // Cancels the limited context on every way out, success included, so a viewer can use it for
  // opening the view but not for the lifetime of the stream.
  struct CancelOnExit {
    CancelFunc fn;
    ~CancelOnExit() { fn(); }
  } cancel_on_exit{cancel};
  for (const auto& c : candidates) {
    if (limited.Done()) break;
    const auto& chosen = PickRemoteProfile(c.profiles, quality);
    auto source = View(limited, c.hub_id, chosen.ID, kSourceRemoteHub);
    if (source) return source;
    if (Is(source.error(), kErrCameraOffline)) continue;
    // The shared deadline ran out while the caller still waits: this counts as unreachable, so it
    // ends in the offline error below and Open can still try the LAN.
    if (limited.Done() && !ctx.Done()) break;
    return source;
  }
  if (ctx.Done()) return Unexpected(Wrapf(ctx.Err(), "live: view {}", channel_id));
  return Unexpected(KindErrorf(kErrCameraOffline, "no hub streaming {} is reachable", channel_id));
}

Result<Source> RemoteProvider::View(const Ctx& ctx, const std::string& peer_id, const std::string& channel_id,
                                    std::string_view kind) {
  // Checked again although OpenRemoteHub filtered already: the phone path comes here unfiltered,
  // and a hub may have gone offline while earlier ones were tried.
  auto [online, known] = presence_(peer_id);
  if (known && !online) return Unexpected(KindErrorf(kErrCameraOffline, "{} {} is offline", kind, peer_id));
  auto held = viewer_(ctx, peer_id, channel_id);
  if (!held) {
    // A peer that is not connected is reported as offline, which makes OpenRemoteHub move on to
    // the next hub; other errors stop it.
    if (Is(held.error(), webrtc::kErrPeerNotConnected)) {
      return Unexpected(KindErrorf(kErrCameraOffline, "{}", held.error()));
    }
    return Unexpected(Wrapf(held.error(), "live: view {} {}", kind, peer_id));
  }
  return Source{.Stream = std::move(held->Stream), .Kind = std::string(kind), .Release = std::move(held->Release)};
}

// ---------------------------------------------------------------------------
// Cameras on the local network

DirectProvider::DirectProvider(ChannelDeviceLookup channels, DirectPuller pulls)
    : channels_(std::move(channels)), pulls_(std::move(pulls)) {}

Result<std::optional<Source>> DirectProvider::Open(const Ctx& ctx, const std::string& channel_id,
                                                   const Quality& quality) {
  auto channel = channels_(ctx, channel_id);
  if (!channel) return Unexpected(Wrapf(channel.error(), "live: look up channel {} for direct pull", channel_id));
  if (!*channel || !(*channel)->Device || !IsLANDevice(*(*channel)->Device)) return std::optional<Source>();
  const models::Device& device = *(*channel)->Device;
  const models::Profile* profile = PickDirectProfile((*channel)->Profiles, quality);
  // The camera is a LAN device, so it is claimed here: with no profile to pull from it is offline,
  // not unknown.
  if (profile == nullptr) return Unexpected(kErrCameraOffline);
  // The camera's address never reaches an error with its password.
  auto url = utils::BuildStreamURL(profile->URL, device.Username.value_or(""), device.Password.value_or(""));
  if (!url) {
    return Unexpected(KindErrorf(kErrCameraOffline, "build source url for profile {}: {}", profile->ID,
                                 utils::RedactURLCredentials(url.error().Message())));
  }
  // The key depends on the profile alone, so two qualities that pick the same profile give the
  // same key. It also names the pull in errors in place of the address, which carries the login.
  const std::string key = "direct/" + profile->ID;
  auto held = pulls_(ctx, key, *url, models::ClearTextCredentialsAllowed(device));
  if (!held) {
    return Unexpected(
        KindErrorf(kErrCameraOffline, "pull {}: {}", key, utils::RedactURLCredentials(held.error().Message())));
  }
  return std::optional<Source>(Source{
      .Stream = std::move(held->Stream), .Kind = std::string(kSourceDirect), .Release = std::move(held->Release)});
}

// ---------------------------------------------------------------------------
// The service

Service::Service(LocalAnswerer rtc, std::vector<std::unique_ptr<Provider>> providers)
    : rtc_(std::move(rtc)), providers_(std::move(providers)) {}

// The first provider to return a source or an error decides; later ones are asked only after an
// empty answer.
Result<Source> Service::Resolve(const Ctx& ctx, const std::string& channel_id, const Quality& quality) {
  for (auto& provider : providers_) {
    auto source = provider->Open(ctx, channel_id, quality);
    if (!source) return Unexpected(source.error());
    if (*source) {
      if (!(*source)->Stream) {
        // The hold is given back before failing, since no session will exist to release it later.
        if ((*source)->Release) (*source)->Release();
        return Unexpected(Errorf("live: provider for {} returned ok with a nil source", channel_id));
      }
      return std::move(**source);
    }
  }
  return Unexpected(kErrCameraNotFound);
}

Result<std::pair<std::string, std::string>> Service::Start(const Ctx& ctx, const std::string& channel_id,
                                                           const Quality& quality, const std::string& offer) {
  // A hub that must refuse the session starts no view or pull for it.
  if (rtc_.CheckCapacity) {
    if (auto st = rtc_.CheckCapacity(); !st) {
      return Unexpected(Wrapf(st.error(), "live: start session for {}", channel_id));
    }
  }
  auto source = Resolve(ctx, channel_id, quality);
  if (!source) return Unexpected(source.error());
  // Both the answerer and the failure path below may call the release; the wrapper makes sure the
  // view or pull is given back once.
  auto release = Once(std::move(source->Release));
  auto answered = rtc_.AnswerLocal(ctx, source->Stream, offer, release);
  if (!answered) {
    release();
    return Unexpected(Wrapf(answered.error(), "live: start session for {}", channel_id));
  }
  return std::move(*answered);
}

// Nothing is released here directly: the source's release was handed to the answerer in Start.
void Service::Stop(const std::string& session_id) { rtc_.CloseLocal(session_id); }

// The order of the list is the order of asking. Local comes first so a camera of this hub is not
// fetched through another one, and direct comes last because it takes over LAN cameras that no
// remote hub could deliver.
std::unique_ptr<Service> NewService(ServiceDeps deps) {
  std::vector<std::unique_ptr<Provider>> providers;
  providers.push_back(std::make_unique<LocalProvider>(deps.HubChannels, deps.Streams, deps.Installation));
  providers.push_back(std::make_unique<RemoteProvider>(deps.RemoteProfiles, deps.Channels, deps.Presence, deps.Viewer));
  providers.push_back(std::make_unique<DirectProvider>(deps.Channels, deps.Pulls));
  return std::make_unique<Service>(std::move(deps.Answerer), std::move(providers));
}

}  // namespace brisol::live
