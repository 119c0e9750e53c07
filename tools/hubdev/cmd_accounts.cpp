// Account camera, workflow and still-frame sub-commands, over the store of
// the data directory ($BRISOL_DATA_DIR) and a cloud environment (flags as
// for `hubdev sync`):
//
//   hubdev cameras                        the account's camera list as JSON
//   hubdev ai-workflow PROMPT [--hub-channel ID]
//                                         a workflow generated from the prompt and bound to a hub
//                                         channel (or the channel's workflow rewritten); prints it
//   hubdev still --snapshot URL --user U [--camera STREAM_URL] --out FILE
//                                         one picture from a camera's snapshot endpoint (password on
//                                         standard input); Basic goes only to the host of --camera
//   hubdev still --stream URL --out FILE [--filter analysis|thumbnail] [--timeout S]
//                                         one key frame of a stream through ffmpeg
//   hubdev thumbnails [--interval-minutes N] [--retry-delay S]
//   hubdev snapshot-analysis              run that service over the store until SIGINT
//
// Nothing secret is printed: no token and no camera password.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "app/change_listeners.h"
#include "base/url.h"
#include "clients/platform_clients.h"
#include "hub_stack.h"
#include "hubdev.h"
#include "services/account/account_camera_service.h"
#include "services/account/ai_workflow_service.h"
#include "services/stills/snapshot_analysis_service.h"
#include "services/stills/still_frame.h"
#include "services/stills/thumbnail_service.h"
#include "services/uploads/workflow_asset_service.h"
#include "streaming/url_pull.h"
#include "utils/file_manager.h"

namespace hubdev {
namespace {

using namespace brisol;

int RunCameras(int argc, char** argv) {
  CLI::App app{"The account's camera list as JSON"};
  HubFlags flags;
  return WithHubStack(app, flags, argc, argv, [&](HubStack& s) {
    services::AccountCameraService cameras({.Devices = s.repos.Devices.get(),
                                            .Hubs = s.hub_service.get(),
                                            .RemoteHubProfiles = s.repos.RemoteHubProfiles.get(),
                                            .Layouts = s.repos.Layouts.get()});
    auto rows = cameras.GetAccountCameras(Ctx::Background());
    if (!rows) return Fail(rows.error());
    Print(services::AccountCamerasJSON(*rows));
    return 0;
  });
}

int RunAIWorkflow(int argc, char** argv) {
  CLI::App app{"A cloud analysis workflow from a prompt, bound to a hub channel"};
  HubFlags flags;
  std::string prompt, hub_channel;
  app.add_option("prompt", prompt, "what the workflow looks for")->required();
  app.add_option("--hub-channel", hub_channel, "the hub channel (default: the best one without a workflow)");
  return WithHubStack(app, flags, argc, argv, [&](HubStack& s) {
    s.sync->StartListeners(Ctx::Background());
    clients::WorkflowClient client(s.cloud->Platform());
    services::AIWorkflowService workflows(&client, s.repos.HubChannels.get());
    workflows.SetAnalytics(s.analytics.get());
    std::optional<std::string> target;
    if (!hub_channel.empty()) target = hub_channel;
    auto result = workflows.CreateWorkflowFromPrompt(Ctx::Background(), prompt, target);
    if (!result) return Fail(result.error());
    Print(services::AIWorkflowResultJSON(*result));
    return 0;
  });
}

int RunStill(int argc, char** argv) {
  CLI::App app{"One still picture of a camera"};
  std::string snapshot, stream, user, camera, out, filter = "analysis";
  double timeout = 30;
  app.add_option("--snapshot", snapshot, "the camera's snapshot address (http or https)");
  app.add_option("--stream", stream, "a stream address or a picture file");
  app.add_option("--user", user, "the camera's user name (--snapshot; password on standard input)");
  app.add_option("--camera", camera, "the camera's stream address: Basic credentials go only to its host");
  app.add_option("--out", out, "the JPEG file to write")->required();
  app.add_option("--filter", filter, "analysis (at most 1280 wide) or thumbnail (640x480)")
      ->check(CLI::IsMember({"analysis", "thumbnail"}));
  app.add_option("--timeout", timeout, "seconds the ffmpeg run may take");
  CLI11_PARSE(app, argc, argv);
  SetupConsoleLogging("info");
  if (snapshot.empty() == stream.empty()) return Fail(Error("give either --snapshot or --stream"));
  const Ctx ctx = Ctx::Background();
  if (!snapshot.empty()) {
    const std::string password = user.empty() ? std::string() : ReadPassword();
    services::ThumbnailTarget basic_to;
    basic_to.CameraURL = camera;
    auto jpeg = services::FetchSnapshot(ctx, {}, snapshot, user, password, services::SnapshotBasicHost(basic_to));
    if (!jpeg) return Fail(Error(services::RedactSnapshotLog(jpeg.error().Message(), {.Password = password})));
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, jpeg->data(), jpeg->size()) != static_cast<ssize_t>(jpeg->size())) {
      if (fd >= 0) ::close(fd);
      return Fail(Errorf("cannot write {}", out));
    }
    ::close(fd);
    Print(fmt::format("snapshot: {} bytes written to {}", jpeg->size(), out));
    return 0;
  }
  const std::string vf =
      std::string(filter == "thumbnail" ? services::kThumbnailFilter : services::kSnapshotAnalysisFilter);
  // A stream is pulled here and fed to ffmpeg, as the hub does.
  services::FrameInput input{.File = stream};
  streaming::HeldStream held;
  if (auto u = Url::Parse(stream); u && (u->Scheme() == "rtsp" || u->Scheme() == "rtsps")) {
    auto pulled = streaming::PullURL(stream);
    if (!pulled) return Fail(pulled.error());
    held = std::move(*pulled);
    input = {.Stream = held.Stream};
  }
  auto ran =
      services::RunFrameFFmpeg(ctx, input, out, vf, std::chrono::milliseconds(static_cast<int64_t>(timeout * 1000)));
  if (held.Release) held.Release();
  if (!ran) return Fail(ran.error());
  Print(fmt::format("frame written to {}", out));
  return 0;
}

// The hub's streams for the services run here without a media service: no
// relay, and each camera pulled by a pull of our own (never by a child).
class OwnPulls : public services::IngestRelay {
 public:
  std::shared_ptr<streaming::Stream> LocalStream(const std::string&, const std::string&) override { return nullptr; }
  Result<streaming::HeldStream> PullCamera(const Ctx&, const std::string&, const std::string& url,
                                           bool allow_basic) override {
    return streaming::PullURL(url, {.AllowBasic = allow_basic});
  }
};

int RunThumbnails(int argc, char** argv) {
  CLI::App app{"The thumbnail service over the store until SIGINT"};
  HubFlags flags;
  int interval = 10;
  double retry_delay = 30;
  app.add_option("--interval-minutes", interval, "minutes between two pictures of a camera")
      ->check(CLI::PositiveNumber);
  app.add_option("--retry-delay", retry_delay, "seconds between the attempts of one cycle");
  return WithHubStack(app, flags, argc, argv, [&](HubStack& s) {
    clients::ThumbnailsClient client(s.cloud->Core(), {.CAFile = flags.ca_file});
    auto uploads = services::NewThumbnailUploadClient(client);
    OwnPulls pulls;
    services::ThumbnailService thumbnails({
        .Hubs = s.hub_service.get(),
        .Ingest = &pulls,
        .Changes = app::SubscriptionOf(app::ListenerId::kThumbnails, s.notifier.get()),
        .Files = &utils::GetFileManager(),
        .Uploads = uploads.get(),
        .Config = {.IntervalMinutes = interval},
        .IngestWaitLimit = std::chrono::seconds(0),
        .RetryDelay = std::chrono::milliseconds(static_cast<int64_t>(retry_delay * 1000)),
    });
    (void)thumbnails.Start(Ctx::Background());
    Print(fmt::format("thumbnails: {} camera(s); Ctrl-C stops", thumbnails.Jobs().size()));
    (void)WaitForSignal(0);
    thumbnails.Stop();
    Print("thumbnails stopped");
    return 0;
  });
}

int RunSnapshotAnalysis(int argc, char** argv) {
  CLI::App app{"The snapshot analysis service over the store until SIGINT"};
  HubFlags flags;
  return WithHubStack(app, flags, argc, argv, [&](HubStack& s) {
    clients::WorkflowAssetClient asset_client(s.cloud->Platform());
    clients::WorkflowClient workflow_client(s.cloud->Platform());
    services::WorkflowAssetService assets(s.repos.HubChannels.get(), &asset_client, &workflow_client,
                                          {.CAFile = flags.ca_file});
    OwnPulls pulls;
    services::SnapshotAnalysisService analysis(
        {.Hubs = s.hub_service.get(),
         .Ingest = &pulls,
         .Changes = app::SubscriptionOf(app::ListenerId::kSnapshotAnalysis, s.notifier.get()),
         .Analyzer = &assets,
         .IngestWaitLimit = std::chrono::seconds(0)});
    (void)analysis.Start(Ctx::Background());
    Print(fmt::format("snapshot analysis: {} channel(s); Ctrl-C stops", analysis.Jobs().size()));
    (void)WaitForSignal(0);
    analysis.Stop();
    Print("snapshot analysis stopped");
    return 0;
  });
}

Command cameras_cmd("cameras", "the account's camera list as JSON", RunCameras);
Command ai_workflow_cmd("ai-workflow", "ai-workflow PROMPT [--hub-channel ID]: a workflow bound to a hub channel",
                        RunAIWorkflow);
Command still_cmd("still", "still --snapshot URL --user U | --stream URL, --out FILE: one camera picture", RunStill);
Command thumbnails_cmd("thumbnails", "camera thumbnails over the store until SIGINT", RunThumbnails);
Command snapshot_analysis_cmd("snapshot-analysis", "snapshot analysis over the store until SIGINT",
                              RunSnapshotAnalysis);

}  // namespace
}  // namespace hubdev
