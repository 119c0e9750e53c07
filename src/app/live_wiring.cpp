/*
 * Turns the pointers in a LiveViewWiring into callbacks: LiveViewConfig makes the WebRTC service's
 * settings, NewLiveSources makes the live service that sits on top of it. The callbacks copy what
 * they need out of the wiring, so the struct may go away afterwards, but the repositories are held
 * as raw pointers and must outlive both results. The WebRTC service and the stream supervisor are
 * held weakly and locked on each call, so the live sources don't keep them alive. The WebRTC
 * service has to exist before NewLiveSources runs, because its presence table is fetched only
 * there.
 */
#include "app/live_wiring.h"

#include "analytics/analytics.h"
#include "clients/core_clients.h"
#include "clients/middleware/standard_headers.h"
#include "repositories/account_repositories.h"
#include "repositories/channels_repository.h"
#include "repositories/hub_channels_repository.h"
#include "repositories/hub_profiles_repository.h"
#include "repositories/remote_hub_profile_repository.h"
#include "services/live/live_source.h"
#include "services/media/stream_supervisor.h"

namespace brisol::app {

namespace {
// The ICE servers of the cloud configuration in the WebRTC layer's form.
webrtc::ICEServerFetcher ICEFetcher(const std::shared_ptr<clients::ConfigClient>& config) {
  // The captured shared_ptr keeps the config client alive as long as the fetcher. The servers are
  // asked for on each call and nothing is cached here; an empty list is passed on as a success.
  return [config](const Ctx& ctx) -> Result<std::vector<webrtc::ICEServer>> {
    auto servers = config->GetICEServers(ctx);
    if (!servers) return Unexpected(servers.error());
    std::vector<webrtc::ICEServer> out;
    for (auto& s : *servers) out.push_back({.urls = s.URLs, .username = s.Username, .credential = s.Credential});
    return out;
  };
}
}  // namespace

webrtc::Config LiveViewConfig(const LiveViewWiring& w) {
  // Locals, so that the lambdas below capture the pointers by value. Capturing `w` by reference
  // would leave them dangling once the caller's struct is gone.
  auto* installations = w.Installations;
  auto* auth = w.Auth;
  auto* hub_profiles = w.HubProfiles;
  auto* hub_channels = w.HubChannels;
  return webrtc::Config{
      .SignalingURL = w.SignalingURL,
      .PeerID = [installations](const Ctx& ctx) -> Result<std::string> {
        auto rec = installations->Get(ctx);
        if (!rec) return Unexpected(Wrap(rec.error(), "get installation"));
        // A read can succeed without finding a record. That case and an empty ID both become
        // errors, so a successful result is never an empty peer ID.
        if (!*rec || (*rec)->ID.empty()) return Unexpected(Errorf("installation id not available"));
        return (*rec)->ID;
      },
      .Token = [auth](const Ctx& ctx) -> Result<std::string> {
        auto rec = auth->Get(ctx);
        if (!rec) return Unexpected(Wrap(rec.error(), "get auth record"));
        // value_or folds a missing token and an empty one into the same error, which makes the
        // dereference below valid.
        if (!*rec || (*rec)->AccessToken.value_or("").empty()) {
          return Unexpected(Errorf("no valid access token available"));
        }
        return *(*rec)->AccessToken;
      },
      .Headers =
          [headers = w.Headers](const Ctx& ctx, ws::Headers& out) {
            if (!headers) return;
            httpclient::Header h;
            headers->ApplyToHeader(ctx, h);
            for (const auto& [name, values] : h.Fields()) {
              // A header with several values becomes one entry per value: A with values 1 and 2 is
              // appended as (A, 1) and (A, 2). Entries already in `out` stay.
              for (const auto& v : values) out.emplace_back(name, v);
            }
          },
      .Streams = w.Streams,
      .FetchICEServers = w.ConfigClient ? ICEFetcher(w.ConfigClient) : webrtc::ICEServerFetcher(),
      .OnSessionEnd =
          [tracker = w.Analytics, also = w.OnSessionEnd](const webrtc::LiveViewSession& s) {
            // Runs before the tracker check, so the extra callback gets the session even when
            // there is no analytics service.
            if (also) also(s);
            if (!tracker) return;
            // The session's ChannelID is sent as the hub profile id. The cast to seconds drops the
            // fraction: 59.9 s is sent as 59, and 0.8 s as 0.
            tracker->Track(
                Ctx::Background(), "live_view_ended",
                {{"hub_profile_id", s.ChannelID},
                 {"connected", s.Connected},
                 {"duration_seconds",
                  static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(s.Duration).count())},
                 {"candidate_type", s.CandidateType}});
          },
      .RemoteAccess = [hub_profiles, hub_channels](const Ctx& ctx, const std::string& id) -> Result<bool> {
        // The id names a hub profile, while the flag sits on its hub channel, hence two lookups. A
        // failure in either is returned as an error and not as false, so "not allowed" and "could
        // not be determined" stay distinct.
        auto hp = hub_profiles->GetByID(ctx, id);
        if (!hp) return Unexpected(Wrapf(hp.error(), "hub profile {}", id));
        auto hc = hub_channels->GetByID(ctx, hp->HubChannelID);
        if (!hc) return Unexpected(Wrapf(hc.error(), "hub channel of {}", id));
        return hc->AllowRemoteAccess;
      },
  };
}

std::unique_ptr<live::Service> NewLiveSources(const LiveViewWiring& w, const std::weak_ptr<webrtc::Service>& p2p,
                                              const std::weak_ptr<services::StreamSupervisor>& supervisor) {
  // `held` keeps the service alive only while this function runs. If the service is already gone
  // here, `presence` stays null for the lifetime of the live sources.
  auto held = p2p.lock();
  auto presence = held ? held->PresenceTable() : nullptr;
  auto* installations = w.Installations;
  auto* hub_channels = w.HubChannels;
  auto* channels = w.Channels;
  auto* remote_profiles = w.RemoteHubProfiles;
  return live::NewService({
      .Answerer = {.AnswerLocal = [p2p](const Ctx& ctx, const std::shared_ptr<streaming::Stream>& stream,
                                        const std::string& offer,
                                        std::function<void()> on_end) -> Result<std::pair<std::string, std::string>> {
                     // The locked pointer is kept for the whole call, so the service can't be
                     // destroyed halfway through it.
                     auto s = p2p.lock();
                     if (!s) return Unexpected(Errorf("live view stopped"));
                     auto answered = s->AnswerLocal(ctx, stream, offer, std::move(on_end));
                     if (!answered) return Unexpected(answered.error());
                     // Only the session's ID is handed out with the second value, not the session
                     // itself.
                     return std::make_pair(answered->first.ID, std::move(answered->second));
                   },
                   .CloseLocal =
                       [p2p](const std::string& id) {
                         // With the service gone there is nothing left to close, so this does
                         // nothing where the other callbacks report an error.
                         if (auto s = p2p.lock()) s->CloseLocal(id);
                       },
                   .CheckCapacity = [p2p]() -> Status {
                     auto s = p2p.lock();
                     return s ? s->CheckLocalCapacity() : Status(Unexpected(Errorf("live view stopped")));
                   }},
      .Installation = [installations](const Ctx& ctx) { return installations->Get(ctx); },
      .HubChannels = [hub_channels](
                         const Ctx& ctx,
                         const std::string& id) { return hub_channels->GetAllByChannelIdWithProfiles(ctx, id); },
      .Streams = w.Streams,
      .RemoteProfiles = [remote_profiles](const Ctx& ctx,
                                          const std::string& id) { return remote_profiles->ListByChannelID(ctx, id); },
      .Channels = [channels](const Ctx& ctx,
                             const std::string& id) { return channels->GetByIDWithDeviceAndProfiles(ctx, id); },
      .Presence =
          [presence](const std::string& peer) {
            // Without a presence table both flags are false for every peer.
            return presence ? presence->Online(peer) : std::pair<bool, bool>{false, false};
          },
      .Viewer = [p2p](const Ctx& ctx, const std::string& peer, const std::string& channel) -> Result<live::HeldStream> {
        auto s = p2p.lock();
        if (!s) return Unexpected(Errorf("live view stopped"));
        auto viewed = s->View(ctx, peer, channel);
        if (!viewed) return Unexpected(viewed.error());
        // Release is passed on without being called: giving the stream back is up to whoever
        // receives the HeldStream.
        return live::HeldStream{.Stream = viewed->Stream, .Release = viewed->Release};
      },
      .Pulls = [supervisor](const Ctx& ctx, const std::string& key, const std::string& url,
                            bool allow_basic) -> Result<live::HeldStream> {
        // Direct pulls need only the supervisor, so they still work when the WebRTC service has
        // gone.
        auto s = supervisor.lock();
        if (!s) return Unexpected(Errorf("stream supervisor stopped"));
        auto pulled = s->Acquire(ctx, key, url, allow_basic);
        if (!pulled) return Unexpected(pulled.error());
        return live::HeldStream{.Stream = pulled->Stream, .Release = pulled->Release};
      },
  });
}

}  // namespace brisol::app
