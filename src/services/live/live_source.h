// Live sources: where a local browser's live view of a camera comes from.
// The local API hands an offer, a channel id and a quality to Start; the
// service asks its providers in order for a Stream of the media bus (this
// hub's relayed camera stream; another hub of the account, or a phone,
// viewed over WebRTC; a direct pull of a camera on the local network), asks
// the WebRTC service to answer the offer with it and gives the stream back
// once, when the browser's session ends.
//
//   auto live = live::NewService({...lookups of the store, the media service, the WebRTC service...});
//   auto [session_id, answer] = *live->Start(ctx, channel_id, "sd", offer);
//   live->Stop(session_id);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "models/account.h"
#include "models/records.h"
#include "streaming/held_stream.h"

namespace brisol::streaming {
class Stream;
}

namespace brisol::live {

inline constexpr ErrorKind kErrCameraNotFound{"camera not found"};
inline constexpr ErrorKind kErrCameraOffline{"camera offline"};

// "hd" (the largest profile), "sd" (the smallest at least 320 wide), "hd720"
// (the largest at most 720 high); anything else counts as "hd".
using Quality = std::string;
inline constexpr std::string_view kQualityHD = "hd";
inline constexpr std::string_view kQualitySD = "sd";
inline constexpr std::string_view kQualityHD720 = "hd720";

using SourceKind = std::string;
inline constexpr std::string_view kSourceHub = "hub";
inline constexpr std::string_view kSourceRemoteHub = "remoteHub";
inline constexpr std::string_view kSourceMobileCamera = "mobileCamera";
inline constexpr std::string_view kSourceDirect = "direct";

// A stream held for one viewer; `Release` gives it back (once).
using HeldStream = streaming::HeldStream;

struct Source {
  std::shared_ptr<streaming::Stream> Stream;
  SourceKind Kind;
  std::function<void()> Release;
};

// One way to find a source. No source and no error: the provider does not
// serve the channel and the next one is asked; an error ends the search.
// Thread-safe: implementations open sources for any request thread.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<std::optional<Source>> Open(const Ctx& ctx, const std::string& channel_id, const Quality& quality) = 0;
};

// The WebRTC service as the live sources use it.
struct LocalAnswerer {
  // (session id, answer SDP); `on_end` runs once when the session ends.
  std::function<Result<std::pair<std::string, std::string>>(const Ctx&, std::shared_ptr<streaming::Stream>,
                                                            const std::string& offer, std::function<void()> on_end)>
      AnswerLocal;
  std::function<void(const std::string& session_id)> CloseLocal;
  // An error when no further local session can be answered now.
  std::function<Status()> CheckCapacity;
};

// The store, the media service, presence, viewer sessions and direct pulls,
// each as the one operation a provider calls.
using InstallationLookup = std::function<Result<std::optional<models::Installation>>(const Ctx&)>;
using HubChannelLookup =
    std::function<Result<std::vector<models::HubChannel>>(const Ctx&, const std::string& channel_id)>;
using StreamResolver =
    std::function<Result<std::shared_ptr<streaming::Stream>>(const Ctx&, const std::string& hub_profile_id)>;
using RemoteProfileLookup =
    std::function<Result<std::vector<models::RemoteHubProfile>>(const Ctx&, const std::string& channel_id)>;
using ChannelDeviceLookup =
    std::function<Result<std::optional<models::Channel>>(const Ctx&, const std::string& channel_id)>;
// (online, known).
using PeerPresence = std::function<std::pair<bool, bool>(const std::string& peer_id)>;
using PeerViewer =
    std::function<Result<HeldStream>(const Ctx&, const std::string& peer_id, const std::string& channel_id)>;
// `allow_basic`: whether the camera may be answered with Basic (see
// models::ClearTextCredentialsAllowed).
using DirectPuller = std::function<Result<HeldStream>(const Ctx&, const std::string& key, const std::string& source_url,
                                                      bool allow_basic)>;

// This hub's own relayed camera streams.
// Thread-safe: const after construction; its lookups serve any thread.
class LocalProvider final : public Provider {
 public:
  LocalProvider(HubChannelLookup hub_channels, StreamResolver streams, InstallationLookup installation);
  Result<std::optional<Source>> Open(const Ctx& ctx, const std::string& channel_id, const Quality& quality) override;

 private:
  HubChannelLookup hub_channels_;
  StreamResolver streams_;
  InstallationLookup installation_;
};

// Another hub serving the camera, or a phone used as the camera.
// Thread-safe: const after construction; its lookups serve any thread.
class RemoteProvider final : public Provider {
 public:
  RemoteProvider(RemoteProfileLookup profiles, ChannelDeviceLookup channels, PeerPresence presence, PeerViewer viewer,
                 std::chrono::nanoseconds view_deadline = std::chrono::seconds(10));
  Result<std::optional<Source>> Open(const Ctx& ctx, const std::string& channel_id, const Quality& quality) override;

 private:
  Result<Source> OpenRemoteHub(const Ctx& ctx, const std::string& channel_id,
                               const std::vector<models::RemoteHubProfile>& profiles, const Quality& quality);
  Result<Source> View(const Ctx& ctx, const std::string& peer_id, const std::string& channel_id, std::string_view kind);
  Result<bool> IsLANCamera(const Ctx& ctx, const std::string& channel_id);

  RemoteProfileLookup profiles_;
  ChannelDeviceLookup channels_;
  PeerPresence presence_;
  PeerViewer viewer_;
  std::chrono::nanoseconds view_deadline_;
};

// A direct pull of a camera on the local network ("direct/<profile id>").
// Thread-safe: const after construction; its lookups serve any thread.
class DirectProvider final : public Provider {
 public:
  DirectProvider(ChannelDeviceLookup channels, DirectPuller pulls);
  Result<std::optional<Source>> Open(const Ctx& ctx, const std::string& channel_id, const Quality& quality) override;

 private:
  ChannelDeviceLookup channels_;
  DirectPuller pulls_;
};

// Thread-safe: const after construction; its providers and answerer serve any thread.
class Service {
 public:
  Service(LocalAnswerer rtc, std::vector<std::unique_ptr<Provider>> providers);

  // (session id, answer SDP). Errors: kErrCameraNotFound, kErrCameraOffline
  // (wrapped), "live: start session for <id>: <cause>" (the WebRTC
  // service's kErrTooManyPeers among them, also before anything is
  // resolved), store failures "live: look up ...".
  Result<std::pair<std::string, std::string>> Start(const Ctx& ctx, const std::string& channel_id,
                                                    const Quality& quality, const std::string& offer);
  void Stop(const std::string& session_id);
  Result<Source> Resolve(const Ctx& ctx, const std::string& channel_id, const Quality& quality);

 private:
  LocalAnswerer rtc_;
  std::vector<std::unique_ptr<Provider>> providers_;
};

struct ServiceDeps {
  LocalAnswerer Answerer;
  InstallationLookup Installation;
  HubChannelLookup HubChannels;
  StreamResolver Streams;
  RemoteProfileLookup RemoteProfiles;
  ChannelDeviceLookup Channels;
  PeerPresence Presence;
  PeerViewer Viewer;
  DirectPuller Pulls;
};

// The service with the providers in their order: local, remote (10 s),
// direct.
std::unique_ptr<Service> NewService(ServiceDeps deps);

// Profile choice by quality over `n` entries whose (width, height) `size`
// gives (either may be missing); the chosen index or -1.
using SizeOf = std::function<std::pair<std::optional<int>, std::optional<int>>(size_t)>;
int PickIndex(size_t n, const SizeOf& size, std::string_view quality);
int BestUnderHeightCap(size_t n, const SizeOf& size, int cap);

const models::HubProfile* PickProfile(const std::vector<models::HubProfile>& profiles, std::string_view quality);
const models::RemoteHubProfile& PickRemoteProfile(const std::vector<models::RemoteHubProfile>& profiles,
                                                  std::string_view quality);
const models::Profile* PickDirectProfile(const std::vector<models::Profile>& profiles, std::string_view quality);
// The first choice at the quality and, when the quality is not "hd" and it
// differs, the largest as the second.
std::vector<const models::HubProfile*> ProfileChoices(const std::vector<models::HubProfile>& profiles,
                                                      std::string_view quality);

}  // namespace brisol::live
