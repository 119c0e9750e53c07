// `hubdev live-hub DIR --core URL --signal wss://... --token T [--ca-file CA]`:
// live view as the hub runs it, over the store in DIR (see `hubdev seed`):
// the media service pulls the current hub's cameras, the live view service
// answers remote viewers through the signalling socket and views other hubs
// and phones, and a small HTTP server gives local browsers
//   GET  /                      a page (window.brisolView(channel, quality), brisolStop, brisolPush)
//   POST /live/<channel id>?quality=sd   an offer, answered (201, Location /live/sessions/<id>)
//   DELETE /live/sessions/<id>  ends that session
//   GET  /ws                    the push socket; POST /broadcast/<action> pushes a notice
//   GET  /status                {"peers":N,"viewers":N,"clients":N}
// The cloud access layer is wired as the application shell will: the ICE
// servers of the cloud configuration (ConfigClient), the standard client
// headers on the signalling dial, the access token and peer id from the
// store (--token is stored first), and "live_view_ended" through the
// analytics sender. Prints "HTTP http://HOST:PORT/" when it serves and one
// "ended ..." line per ended remote session.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/core.h>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "analytics/analytics.h"
#include "app/change_listeners.h"
#include "app/live_wiring.h"
#include "base/chan.h"
#include "base/gotext.h"
#include "base/url.h"
#include "base/uuid.h"
#include "buildinfo/buildinfo.h"
#include "clients/cloud_clients.h"
#include "clients/core_clients.h"
#include "config/config.h"
#include "http_server.h"
#include "hub_store.h"
#include "hubdev.h"
#include "logger/logger.h"
#include "services/hub/hub_service.h"
#include "services/live/live_source.h"
#include "services/media/media_service.h"
#include "services/media/stream_supervisor.h"
#include "services/sockets/ws_hub.h"
#include "services/sockets/ws_upgrade.h"
#include "streaming/stream.h"
#include "viewer_page.h"
#include "webrtc/service.h"

namespace hubdev {
namespace {

using namespace brisol;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

std::chrono::nanoseconds Seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// The local API's answer to a live source's error.
http::status StatusOf(const Error& err) {
  if (Is(err, live::kErrCameraNotFound)) return http::status::not_found;
  if (Is(err, live::kErrCameraOffline)) return http::status::service_unavailable;
  if (Is(err, webrtc::kErrTooManyPeers)) return http::status::too_many_requests;
  if (Is(err, webrtc::kErrDescriptionRefused) || Is(err, rtc::kErrNoCommonCodec)) return http::status::bad_request;
  return http::status::internal_server_error;
}

int RunLiveHub(int argc, char** argv) {
  CLI::App app{
      "Run live view over the store in DIR: remote viewers, other hubs and phones through the signalling "
      "socket, local browsers and the push socket over HTTP"};
  std::string dir, key_dir, listen = "127.0.0.1:0", core, signal, token, ca_file, analytics_url, level = "info";
  std::vector<std::string> local_addresses;
  bool relay_only = false;
  double connect_timeout = 30, disconnect_grace = 30, viewer_idle = 10, seconds = 0;
  app.add_option("dir", dir, "the hub's data folder (default.db)")->required();
  app.add_option("--http", listen, "HOST:PORT of the page, the live sources and the push socket (port 0 picks one)");
  app.add_option("--core", core, "the cloud's core API (ICE servers)");
  app.add_option("--signal", signal, "signalling socket address (wss://, or ws:// on loopback)");
  app.add_option("--token", token, "access token of the cloud");
  app.add_option("--ca-file", ca_file, "the cloud's CA file (PEM)");
  app.add_option("--analytics", analytics_url, "the analytics endpoint (live_view_ended)");
  app.add_option("--key-dir", key_dir, "folder of the credential key (default: the hub's)");
  app.add_option("--local-address", local_addresses, "gather ICE candidates on this address only (repeatable)");
  app.add_flag("--relay-only", relay_only, "use relayed (TURN) candidates only");
  app.add_option("--connect-timeout", connect_timeout, "seconds a peer may take to connect after its answer");
  app.add_option("--disconnect-grace", disconnect_grace, "seconds a remote peer's ICE may stay disconnected");
  app.add_option("--viewer-idle", viewer_idle, "seconds a viewer session stays after its last holder");
  app.add_option("--seconds", seconds, "stop after this many seconds (0: on SIGINT or SIGTERM)");
  app.add_option("--log-level", level, "debug, info, warning or error");
  CLI11_PARSE(app, argc, argv);
  SetupConsoleLogging(level);
  auto fail = [](const std::string& what) {
    fmt::print(stderr, "live-hub: {}\n", what);
    return 1;
  };

  auto store = OpenHubStore(dir, key_dir);
  if (!store) return fail(store.error().Message());
  auto& channels = store->channels;
  auto& remote_profiles = store->remote_hub_profiles;
  const Ctx bg = Ctx::Background();
  auto installation = store->installations->Get(bg);
  if (!installation || !*installation || (*installation)->ID.empty()) return fail("no installation in the store");
  const std::string hub_id = (*installation)->ID;

  // The cloud access layer, as the shell builds it.
  if (!token.empty()) {
    auto auth = store->auth->Get(bg);
    models::Auth record = auth && *auth ? **auth : models::Auth{};
    record.AccessToken = token;
    if (auto saved = store->auth->Save(bg, record); !saved) return fail(saved.error().Message());
  }
  std::optional<clients::CloudClients> cloud;
  std::shared_ptr<clients::ConfigClient> config_client;
  if (!core.empty()) {
    auto made = clients::NewCloudClients({.BackendURL = core,
                                          .PlatformURL = core,
                                          .HTTP = {.CAFile = ca_file},
                                          .Installations = store->installations.get(),
                                          .InitialToken = token,
                                          .Provider = clients::AuthTokenProvider(store->auth.get()),
                                          .Updater = clients::AuthTokenUpdater(store->auth.get())});
    if (!made) return fail(made.error().Message());
    cloud = std::move(*made);
    config_client = std::make_shared<clients::ConfigClient>(cloud->Core());
  }
  std::shared_ptr<analytics::AnalyticsService> tracker;
  if (!analytics_url.empty()) {
    config::Config analytics_cfg;
    analytics_cfg.MixpanelToken = "hubdev";
    analytics_cfg.MixpanelEnabled = true;
    analytics_cfg.AnalyticsURL = analytics_cfg.AnalyticsEUURL = analytics_url;
    analytics::AnalyticsOptions options;
    options.HTTP.CAFile = ca_file;
    tracker = analytics::NewAnalyticsService(analytics_cfg, hub_id, "", false, {}, options);
  }

  // The media service over the stream supervisor.
  services::HubService hub_service({.Hubs = store->hubs.get(), .Installations = store->installations.get()});
  auto supervisor = services::NewStreamSupervisor();
  if (!supervisor) return fail(supervisor.error().Message());
  auto media =
      services::NewMediaService({.Supervisor = *supervisor,
                                 .HubChannels = store->hub_channels.get(),
                                 .HubChannelConfigs = store->hub_channel_configs.get(),
                                 .HubProfiles = store->hub_profiles.get(),
                                 .Changes = app::SubscriptionOf(app::ListenerId::kMedia, store->notifier.get()),
                                 .HubService = &hub_service});
  if (auto st = media->LoadCurrentHubStreams(); !st) Print(fmt::format("load: {}", st.error().Message()));

  // The live view service.
  auto api = webrtc::NewAPI();
  if (!api) return fail(api.error().Message());
  api->LocalAddresses = local_addresses;
  api->RelayOnly = relay_only;
  api->ConnectTimeout = Seconds(connect_timeout);
  api->RemoteDisconnectGrace = Seconds(disconnect_grace);
  brisol::app::LiveViewWiring wiring{
      .SignalingURL = signal,
      .Installations = store->installations.get(),
      .Auth = store->auth.get(),
      .HubProfiles = store->hub_profiles.get(),
      .HubChannels = store->hub_channels.get(),
      .Channels = channels.get(),
      .RemoteHubProfiles = remote_profiles.get(),
      .Headers = cloud ? cloud->Headers() : nullptr,
      .ConfigClient = config_client,
      .Analytics = tracker,
      .Streams = [&media](const Ctx& ctx, const std::string& id) { return media->ResolveStream(ctx, id); },
      .OnSessionEnd =
          [](const webrtc::LiveViewSession& s) {
            Print(fmt::format("ended channel={} connected={} duration={} candidate={}", s.ChannelID, s.Connected,
                              FormatDuration(s.Duration), s.CandidateType.empty() ? "-" : s.CandidateType));
          },
  };
  webrtc::Config config = brisol::app::LiveViewConfig(wiring);
  webrtc::ServiceOptions options{.Api = *api, .CAFile = ca_file, .ViewerIdle = Seconds(viewer_idle)};
  // Without a signalling socket only local browsers are answered.
  auto svc = signal.empty() ? webrtc::NewServiceWithSender(std::move(config), nullptr, std::move(options))
                            : webrtc::NewService(std::move(config), std::move(options));
  if (!svc) return fail(svc.error().Message());
  auto closer = std::make_shared<brisol::app::StreamCloser>(*svc);
  media->SetStreamCloser(closer);
  (*supervisor)->SetDirectStreamCloser(closer);
  // The live sources.
  auto sources = brisol::app::NewLiveSources(wiring, *svc, *supervisor);
  // The push socket and the HTTP side.
  services::WSHub push;
  (void)push.Start();
  HTTPServer server([&](Request& req, Response& res, tcp::socket& sock) -> bool {
    const std::string target(req.target());
    const std::string path = target.substr(0, target.find('?'));
    if (req.method() == http::verb::get && path == "/ws") {
      push.HandleUpgrade(services::UpgradeRequest{std::move(sock), std::move(req)});
      return false;
    }
    if (req.method() == http::verb::get && (path == "/" || path == "/index.html")) {
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = kViewerPage;
      return true;
    }
    if (req.method() == http::verb::get && path == "/status") {
      res.set(http::field::content_type, "application/json");
      res.body() =
          nlohmann::json{
              {"peers", (*svc)->PeerCount()}, {"viewers", (*svc)->ViewerCount()}, {"clients", push.ClientCount()}}
              .dump();
      return true;
    }
    if (req.method() == http::verb::post && path.starts_with("/broadcast/")) {
      push.Broadcast(path.substr(11));
      return true;
    }
    if (req.method() == http::verb::post && path.starts_with("/live/")) {
      std::string quality = "hd";
      if (auto q = target.find("quality="); q != std::string::npos) quality = target.substr(q + 8);
      const std::string channel = path.substr(6);
      auto started = sources->Start(Ctx::Background(), channel, quality, req.body());
      if (!started) {
        res.result(StatusOf(started.error()));
        res.set(http::field::content_type, "text/plain");
        res.body() = started.error().Message() + "\n";
        Print(fmt::format("live {} refused: {}", channel, started.error().Message()));
        return true;
      }
      res.result(http::status::created);
      res.set(http::field::content_type, "application/sdp");
      res.set(http::field::location, "/live/sessions/" + started->first);
      res.body() = started->second;
      Print(fmt::format("live session {} for {}", started->first, channel));
      return true;
    }
    if (req.method() == http::verb::delete_ && path.starts_with("/live/sessions/")) {
      sources->Stop(path.substr(15));
      return true;
    }
    res.result(http::status::not_found);
    return true;
  });
  if (auto st = server.Listen(listen); !st) return fail(st.error().Message());
  if (auto st = (*svc)->Start(); !st) Print(fmt::format("live view start: {}", st.error().Message()));
  Print(fmt::format("hub {}", hub_id));
  Print(fmt::format("HTTP http://{}:{}/", server.Host(), server.Port()));

  WaitForSignal(seconds);
  server.Stop();
  (*svc)->Stop();
  (void)push.Stop();
  media->Close();
  if (tracker) tracker->Close(std::chrono::seconds(3));
  Print("stopped");
  return 0;
}

Command live_hub_command("live-hub", "run live view over a seeded store (remote viewers, hubs, phones, browsers)",
                         RunLiveHub);

}  // namespace
}  // namespace hubdev
