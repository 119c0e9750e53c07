// The hub's cloud jobs over the store of the data directory
// ($BRISOL_DATA_DIR), against a cloud environment (by default "local", the
// fake cloud; the flags of the hub commands move its addresses):
//
//   hubdev socket [--alert DEVICE_ID] [--seconds N] [--socket URL]
//                               the command socket: prints each command the cloud sends
//                               ("command Sync", the round's figures; "command Logout"),
//                               the notices for the web pages and, with --alert, one motion
//                               alert sent once connected; runs until SIGINT or N seconds
//   hubdev upload-clip FILE --hub-channel ID [--start TIME]
//                               one event clip through the clip uploader, as the recording
//                               manager hands it over (the stored "delete after upload"
//                               setting applies); prints "completed" or "failed" and the
//                               peak resident memory
//   hubdev installation [--register]
//                               this installation's record brought up to date and printed;
//                               --register also reports it to the cloud and waits for it
//
// Nothing secret is printed: no token, no signature, no camera password.
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "clients/platform_clients.h"
#include "eventmanager/recording_manager.h"
#include "hub_stack.h"
#include "hubdev.h"
#include "services/sockets/broadcaster.h"
#include "services/sockets/ws_client.h"
#include "services/support/installation_service.h"
#include "services/uploads/event_uploader_service.h"
#include "services/uploads/workflow_asset_service.h"

namespace hubdev {
namespace {

using namespace brisol;
using namespace std::chrono_literals;

// The notices the push hub would send to the web pages.
class PrintingBroadcaster : public services::Broadcaster {
 public:
  void Broadcast(std::string_view action) override { Print(fmt::format("broadcast {}", action)); }
  void Broadcast(std::string_view action, const nlohmann::json&) override { Broadcast(action); }
};

// The synchronisation service as the command socket sees it, printing each
// round it runs.
class PrintingSync : public services::SyncExecutor {
 public:
  explicit PrintingSync(services::SyncService& sync) : sync_(sync) {}
  Status Sync(const Ctx& ctx, bool force) override {
    Print("command Sync");
    auto report = sync_.SyncWithReport(ctx, force);
    if (!report) {
      Print("sync failed: " + report.error().Message());
      return Unexpected(report.error());
    }
    Print(ReportLine(*report));
    return Ok();
  }

 private:
  services::SyncService& sync_;
};

// The authentication service as the command socket sees it.
class PrintingAuth : public services::AuthExecutor {
 public:
  explicit PrintingAuth(services::AuthService& auth) : auth_(auth) {}
  Status Logout(const Ctx& ctx) override {
    Print("command Logout");
    auto out = auth_.Logout(ctx);
    Print(out ? std::string("signed out") : "sign-out failed: " + out.error().Message());
    return out;
  }
  Result<models::Auth> RefreshToken(const Ctx& ctx) override {
    auto fresh = auth_.RefreshToken(ctx);
    Print(fresh ? std::string("token refreshed") : "token refresh failed: " + fresh.error().Message());
    return fresh;
  }

 private:
  services::AuthService& auth_;
};

std::string SocketURL(const HubStack& s, const std::string& flag) { return flag.empty() ? s.cfg.SocketURL : flag; }

services::WSClientOptions SocketOptions(const HubFlags& flags) {
  services::WSClientOptions options;
  options.CAFile = flags.ca_file;
  return options;
}

enum class Wait { kDone, kSignal, kTimeOut };

// Waits until the client is connected, a signal arrives or `seconds` pass.
Wait WaitConnected(services::WSClient& client, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (client.ConnectionStatus().first) return Wait::kDone;
    if (WaitForSignal(0.1)) return Wait::kSignal;
  }
  return Wait::kTimeOut;
}

int RunSocket(int argc, char** argv) {
  CLI::App app{"Run the cloud command socket; print commands, notices and alert results"};
  HubFlags flags;
  std::string socket_url, alert;
  double seconds = 0;
  app.add_option("--socket", socket_url, "address of the command socket in place of the environment's");
  app.add_option("--alert", alert, "send one motion alert for this device once connected");
  app.add_option("--seconds", seconds, "stop after this many seconds (0: at SIGINT or SIGTERM)");
  return WithHubStack(app, flags, argc, argv, [&](HubStack& s) {
    s.sync->StartListeners(Ctx::Background());

    PrintingSync sync(*s.sync);
    PrintingAuth auth(*s.auth_service);
    PrintingBroadcaster broadcaster;
    auto client = std::make_shared<services::WSClient>(SocketURL(s, socket_url), s.repos.Auth.get(), &sync, &auth,
                                                       &broadcaster, s.cloud->Headers(), SocketOptions(flags));
    if (auto st = client->Start(); !st) return Fail(st.error());
    const auto started = std::chrono::steady_clock::now();
    Wait waited = Wait::kDone;
    if (!alert.empty()) {
      waited = WaitConnected(*client, seconds > 0 ? seconds : 30);
      if (waited == Wait::kDone) {
        Print("connected");
        auto sent = client->SendMotionDetected(alert);
        Print(sent ? std::string("alert sent") : "alert failed: " + sent.error().Message());
      } else {
        Print("alert failed: not connected");
      }
    }
    if (waited != Wait::kSignal) {
      const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      (void)WaitForSignal(seconds > 0 ? std::max(0.1, seconds - spent) : 0);
    }
    (void)client->Stop();
    s.sync->Stop();
    Print("stopped");
    return 0;
  });
}

int RunUploadClip(int argc, char** argv) {
  CLI::App app{"Upload one event clip as the clip uploader does"};
  HubFlags flags;
  std::string file, hub_channel, start_text;
  app.add_option("file", file, "the clip (an MP4 file)")->required();
  app.add_option("--hub-channel", hub_channel, "the hub channel the clip belongs to")->required();
  app.add_option("--start", start_text, "the clip's start (RFC 3339; default: now)");
  return WithHubStack(app, flags, argc, argv, [&](HubStack& s) {
    const Ctx ctx = Ctx::Background();

    std::error_code ec;
    const auto path = std::filesystem::absolute(file, ec);
    if (ec || !std::filesystem::is_regular_file(path, ec)) return Fail(Errorf("{} is not a file", file));
    SysTime start = std::chrono::time_point_cast<SysTime::duration>(std::chrono::system_clock::now());
    if (!start_text.empty()) {
      auto parsed = ParseRFC3339(start_text);
      if (!parsed) return Fail(Errorf("--start: {} is not an RFC 3339 time", GoQuote(start_text)));
      start = *parsed;
    }
    auto settings = s.repos.EventRecordingConfigs->GetOrCreate(ctx);
    if (!settings) return Fail(settings.error());
    auto hub = s.hub_service->GetCurrentHub(ctx);
    if (!hub) return Fail(hub.error());

    const middleware::HTTPClientOptions transfer{.CAFile = flags.ca_file};
    clients::WorkflowAssetClient asset_client(s.cloud->Platform());
    clients::WorkflowClient workflow_client(s.cloud->Platform());
    services::WorkflowAssetService assets(s.repos.HubChannels.get(), &asset_client, &workflow_client, transfer);
    auto uploader = services::NewEventUploaderService(&assets, eventmanager::FromModel(*settings, nullptr),
                                                      *hub ? (*hub)->ID : std::string(), transfer);
    auto event = eventmanager::NewRecordedEvent(hub_channel, hub_channel + "/main", path.string(),
                                                path.filename().string(), start, start);
    const auto size = std::filesystem::file_size(path, ec);
    auto done = uploader->Process(std::move(event));
    Print(fmt::format("upload {}: {}", done.UploadStatus, done.FileName));
    if (!std::filesystem::exists(path, ec)) Print("clip removed (delete after upload is on)");
    // The upload streams the file: the peak stays flat whatever its size.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    Print(fmt::format("peak resident memory: {} MiB for {} MiB of clip", usage.ru_maxrss / 1024, size >> 20));
    return done.UploadStatus == "completed" ? 0 : 1;
  });
}

void PrintInstallation(const models::Installation& i) {
  Print(fmt::format("installation {}: udid {}, platform {}, os {}, model {}, language {}, locale {}, version {}", i.ID,
                    i.UDID.value_or(""), i.Platform, i.OSVersion.value_or(""), i.DeviceModel.value_or(""),
                    i.Language.value_or(""), i.Locale.value_or(""), i.AppVersion.value_or("")));
}

int RunInstallation(int argc, char** argv) {
  CLI::App app{"Bring this installation's record up to date and print it"};
  HubFlags flags;
  bool do_register = false;
  app.add_flag("--register", do_register, "also report the record to the cloud and wait for the answer");
  return WithHubStack(app, flags, argc, argv, [&](HubStack& s) {
    clients::InstallationClient client(s.cloud->Core());
    // Without --register nothing goes to the cloud.
    services::InstallationService installations(s.session.get(), s.repos.Installations.get(),
                                                do_register ? &client : nullptr, s.repos.Users.get());
    auto saved = do_register ? installations.RegisterInstallation(Ctx::Background())
                             : installations.EnsureInstallationUpToDate(Ctx::Background());
    if (!saved) return Fail(saved.error());
    PrintInstallation(*saved);
    if (do_register) Print("registered with the cloud");
    return 0;
  });
}

Command socket_cmd("socket", "the cloud command socket ([--alert DEVICE_ID]): prints commands and completions",
                   RunSocket);
Command upload_clip_cmd("upload-clip", "upload one event clip (FILE --hub-channel ID) as the clip uploader does",
                        RunUploadClip);
Command installation_cmd("installation", "bring the installation record up to date and print it ([--register])",
                         RunInstallation);

}  // namespace
}  // namespace hubdev
