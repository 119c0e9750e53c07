// Media service sub-commands.
//
//   hubdev seed DIR --camera rtsp://user:pass@127.0.0.1:8554/main [--camera URL] [--deny-remote]
//                   [--remote-hub OTHER_DIR] [--phone PEER_ID] [--unsent]
//   hubdev media-run DIR [--seconds N] [--log-level debug] [--log-dir LOGS] [--toggle-motion SECONDS]
//
// `seed` writes a store in DIR: this installation's record, the hub with its
// id, and per camera a device with one channel, its profiles (sizes asked of
// the camera's stream) and a hub channel with recording and motion
// detection on; event recording is switched on. A camera whose address ends
// in "/main" and that also answers on ".../sub" (tools/testcam
// --path /main --path /sub=640x360) gets that sub-stream as a second profile.
// --remote-hub copies the cameras of the hub whose store is in OTHER_DIR
// and records its hub profiles as remote hub profiles (the hub views them
// over WebRTC); --phone adds a phone used as a camera (seed_remote.h).
// --unsent records the hub and the cameras as local changes not sent yet, as
// if a user had added them on the hub: the first sync after a sign-in then
// sends them to the cloud (without it, a cloud that does not know them has
// the round delete them).
//
// `media-run` runs the media service over that store as the hub does (the
// stream supervisor, frame capture, frame processing and the event recording
// manager, with DIR as the data folder) until SIGINT or SIGTERM, printing
// stream events, motion sessions and finished clips, then closes it and
// prints how long closing took. --toggle-motion flips the motion switch of
// every hub channel through the store at that period (motion episodes for
// soak runs).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "app/change_listeners.h"
#include "base/chan.h"
#include "base/task_group.h"
#include "base/url.h"
#include "base/uuid.h"
#include "database/init_db.h"
#include "eventmanager/recording_manager.h"
#include "framecapture/frame_capture_service.h"
#include "frameprocessing/frame_processing_service.h"
#include "hub_store.h"
#include "hubdev.h"
#include "logger/logger.h"
#include "models/stream_choice.h"
#include "notifications/change_notifier.h"
#include "repositories/account_repositories.h"
#include "repositories/device_repository.h"
#include "repositories/hub_channels_repository.h"
#include "repositories/hub_profiles_repository.h"
#include "repositories/hub_repository.h"
#include "repositories/settings_repositories.h"
#include "repositories/sync_repositories.h"
#include "seed_remote.h"
#include "services/hub/hub_service.h"
#include "services/media/media_service.h"
#include "session/session.h"
#include "streaming/stream.h"
#include "streaming/url_pull.h"
#include "utils/file_manager.h"
#include "utils/stream_url.h"

namespace hubdev {
namespace {

using namespace brisol;
using namespace std::chrono_literals;
namespace fp = brisol::frameprocessing;

// ---------------------------------------------------------------------------
// seed

// One camera stream: its address without credentials and its size, read
// from its parameter sets by a pull of our own (no child is handed the
// address); a stream of sound alone has none.
Result<models::Profile> ProbeProfile(const Url& url, const std::string& name) {
  auto pulled = streaming::PullURL(url.String());
  if (!pulled) return Unexpected(pulled.error());
  const auto& medias = pulled->Stream->Desc.medias;
  const bool video = std::any_of(medias.begin(), medias.end(), [](const auto& m) { return m->type == "video"; });
  auto size = video ? streaming::WaitPictureSize(Ctx::Background(), pulled->Stream, 10s) : std::nullopt;
  pulled->Release();
  if (video && !size) return Unexpected(Errorf("no picture size within 10s"));
  Url plain = url;
  plain.ClearUser();
  models::Profile profile;
  profile.ID = NewUUID();
  profile.Name = name;
  profile.URL = plain.String();
  if (size) {
    profile.Width = size->first;
    profile.Height = size->second;
  }
  profile.Transport = std::string(models::kTransportUDP);
  return profile;
}

Result<models::Device> DescribeCamera(const std::string& address, int number) {
  auto url = Url::Parse(address);
  if (!url) return Unexpected(Wrapf(url.error(), "camera {}", number));
  // The sub-stream is asked for beside the main stream: a probe takes
  // seconds, most of them waiting for the camera.
  std::optional<std::future<Result<models::Profile>>> sub;
  const std::string& path = url->Path();
  if (path.size() >= 5 && path.ends_with("/main")) {
    Url sub_url = *url;
    sub_url.SetPath(path.substr(0, path.size() - 4) + "sub");
    sub = std::async(std::launch::async, [sub_url] { return ProbeProfile(sub_url, "sub"); });
  }
  auto main = ProbeProfile(*url, "main");
  if (!main) return Unexpected(Wrapf(main.error(), "camera {}: {}", number, utils::RedactURLCredentials(address)));
  models::Channel channel;
  channel.ID = NewUUID();
  channel.Name = "channel 1";
  channel.Profiles.push_back(std::move(*main));
  if (sub) {
    if (auto profile = sub->get()) channel.Profiles.push_back(std::move(*profile));
  }
  models::Device device;
  device.ID = NewUUID();
  device.Name = fmt::format("camera {}", number);
  device.URL = channel.Profiles.front().URL;
  device.DeviceType = std::string(models::kDeviceTypeStream);
  if (url->HasUser()) {
    device.Username = url->Username();
    device.Password = url->Password().value_or("");
  }
  channel.DeviceID = device.ID;
  device.Channels.push_back(std::move(channel));
  return device;
}

int RunSeed(int argc, char** argv) {
  CLI::App app{"Write a store with this installation's hub and one channel per camera"};
  std::string dir, key_dir;
  std::vector<std::string> cameras, remote_hubs, phones;
  bool deny_remote = false, unsent = false, no_motion = false;
  app.add_option("dir", dir, "folder of default.db (created when missing)")->required();
  app.add_option("--camera", cameras, "RTSP address of a camera (credentials allowed); may be repeated");
  app.add_option("--remote-hub", remote_hubs, "data folder of another hub whose profiles this hub may view");
  app.add_option("--phone", phones, "peer id of a phone used as a camera");
  app.add_flag("--deny-remote", deny_remote, "the cameras' hub channels refuse remote viewers");
  app.add_flag("--no-motion", no_motion, "the cameras' hub channels record without motion detection");
  app.add_flag("--unsent", unsent, "record the hub and the cameras as local changes the next sync sends");
  app.add_option("--key-dir", key_dir, "folder of the credential key (default: the hub's)");
  CLI11_PARSE(app, argc, argv);
  SetupConsoleLogging("warning");

  auto store = OpenHubStore(dir, key_dir);
  if (!store) {
    fmt::print(stderr, "seed: {}\n", store.error().Message());
    return 1;
  }
  auto& installations = store->installations;
  auto& hubs = store->hubs;
  auto& devices = store->devices;
  auto& hub_channels = store->hub_channels;
  auto event_settings = repositories::NewEventRecordingConfigRepository(store->db);
  const Ctx ctx = Ctx::Background();

  auto fail = [](const Error& err) {
    fmt::print(stderr, "seed: {}\n", utils::RedactURLCredentials(err.Message()));
    return 1;
  };
  auto sync_items = repositories::NewSyncItemRepository(store->db);
  auto mark = [&](const std::string& id, std::string_view type) -> Status {
    if (!unsent) return Ok();
    auto item = sync_items->CreateOrUpdateByObjectId(ctx, id, std::string(type));
    if (!item) return Unexpected(item.error());
    return Ok();
  };
  auto installation = installations->Get(ctx);
  if (!installation) return fail(installation.error());
  if (!*installation) {
    models::Installation fresh;
    fresh.ID = NewUUID();
    fresh.Platform = "linux";
    auto saved = installations->Save(ctx, fresh);
    if (!saved) return fail(saved.error());
    *installation = *saved;
  }
  auto all_hubs = hubs->GetAll(ctx);
  if (!all_hubs) return fail(all_hubs.error());
  auto found =
      std::find_if(all_hubs->begin(), all_hubs->end(), [&](const auto& h) { return h.ID == (*installation)->ID; });
  models::Hub hub;
  if (found != all_hubs->end()) {
    hub = *found;
  } else {
    hub.ID = (*installation)->ID;
    hub.Name = "hubdev";
    if (auto st = hubs->CreateOrUpdate(ctx, hub); !st) return fail(st.error());
  }
  if (auto st = mark(hub.ID, models::kObjectTypeHub); !st) return fail(st.error());
  auto events = event_settings->GetOrCreate(ctx);
  if (!events) return fail(events.error());
  events->Enabled = true;
  if (auto st = event_settings->Update(ctx, *events); !st) return fail(st.error());

  fmt::print("hub {}\n", hub.ID);
  // Every camera is probed at once; they are stored in the order given.
  std::vector<std::future<Result<models::Device>>> described;
  described.reserve(cameras.size());
  for (size_t i = 0; i < cameras.size(); ++i) {
    described.push_back(std::async(std::launch::async, DescribeCamera, cameras[i], static_cast<int>(i) + 1));
  }
  for (auto& pending : described) {
    auto device = pending.get();
    if (!device) return fail(device.error());
    if (auto st = devices->Create(ctx, *device); !st) return fail(st.error());
    if (auto st = hubs->AddDevice(ctx, hub, *device); !st) return fail(st.error());
    const models::Channel& channel = device->Channels.front();
    models::HubChannel hub_channel;
    hub_channel.ID = NewUUID();
    hub_channel.HubID = hub.ID;
    hub_channel.Name = device->Name;
    hub_channel.ChannelID = channel.ID;
    hub_channel.IsDeviceRecordingEnabled = true;
    hub_channel.IsMotionDetectionEnabled = !no_motion;
    hub_channel.AllowRemoteAccess = !deny_remote;
    auto [recording, sub] = models::IngestProfiles(channel.Profiles);
    for (const models::Profile* profile : {recording, sub}) {
      if (profile == nullptr) continue;
      models::HubProfile hub_profile;
      hub_profile.ID = NewUUID();
      hub_profile.Name = profile->Name;
      hub_profile.HubChannelID = hub_channel.ID;
      hub_profile.ProfileID = profile->ID;
      hub_channel.HubProfiles.push_back(std::move(hub_profile));
    }
    if (auto st = hub_channels->Create(ctx, hub_channel); !st) return fail(st.error());
    Status marked = mark(device->ID, models::kObjectTypeDevice);
    if (marked) marked = mark(channel.ID, models::kObjectTypeChannel);
    for (const auto& profile : channel.Profiles) {
      if (marked) marked = mark(profile.ID, models::kObjectTypeProfile);
    }
    if (marked) marked = mark(hub_channel.ID, models::kObjectTypeHubChannel);
    for (const auto& hub_profile : hub_channel.HubProfiles) {
      if (marked) marked = mark(hub_profile.ID, models::kObjectTypeHubProfile);
    }
    if (!marked) return fail(marked.error());
    fmt::print("hub channel {} ({}) channel {}\n", hub_channel.ID, device->Name, channel.ID);
    for (const auto& profile : channel.Profiles) {
      fmt::print("  stream {}/{} {} {}x{}\n", hub_channel.ID, profile.ID, profile.Name, profile.Width.value_or(0),
                 profile.Height.value_or(0));
    }
    for (const auto& hub_profile : hub_channel.HubProfiles) {
      fmt::print("  hub profile {} {}\n", hub_profile.ID, hub_profile.Name);
    }
  }
  for (const auto& other : remote_hubs) {
    if (auto st = SeedRemoteHub(*store, other, key_dir); !st) return fail(st.error());
  }
  for (const auto& phone : phones) {
    if (auto st = SeedPhone(*store, phone); !st) return fail(st.error());
  }
  return 0;
}

// ---------------------------------------------------------------------------
// media-run

// Prints each finished clip instead of uploading it.
class PrintingUploader : public eventmanager::EventUploaderInterface {
 public:
  void ApplyConfig(const eventmanager::RuntimeEventRecordingConfig& config) override {
    std::lock_guard lock(mu_);
    config_ = config;
  }
  eventmanager::RuntimeEventRecordingConfig GetConfig() const override {
    std::lock_guard lock(mu_);
    return config_;
  }
  eventmanager::UploadQueue GetUploadQueue() override { return queue_; }
  void SetHubID(const std::string&) override {}
  Status Start() override {
    tasks_.Go([queue = queue_] {
      while (auto event = queue->Recv()) {
        const auto seconds = std::chrono::duration<double>(event->EventEndTime - event->EventStartTime).count();
        Print(fmt::format("clip {} {} ({:.1f} s)", event->StreamID, event->FilePath, seconds));
      }
    });
    return Ok();
  }
  Status Stop() override {
    queue_->Close();
    (void)tasks_.Wait();  // an uploader task that never ran had no clip to print
    return Ok();
  }

 private:
  mutable std::mutex mu_;
  eventmanager::RuntimeEventRecordingConfig config_;
  eventmanager::UploadQueue queue_ = std::make_shared<Chan<eventmanager::RecordedEvent>>(100);
  TaskGroup tasks_;
};

// The frame processing service, printing the start and end of every motion
// session of the streams it processes.
class PrintingProcessing : public fp::FrameProcessingServiceInterface {
 public:
  explicit PrintingProcessing(fp::FrameProcessingServiceInterface& inner) : inner_(inner) {}
  ~PrintingProcessing() override { (void)printers_.Wait(); }  // a printer that never ran printed nothing

  Status AddStreamProcessor(const std::string& path, fp::FrameProcessorType type,
                            const fp::ProcessorConfig& config) override {
    auto st = inner_.AddStreamProcessor(path, type, config);
    if (!st) return st;
    if (auto results = inner_.Subscribe(path)) {
      printers_.Go([path, results = *results] {
        // A plain time and a flag: g++ 12 at -O1 (the thread sanitizer
        // build) takes an optional time for one read before it is set.
        std::chrono::system_clock::time_point since{};
        bool moving = false;
        while (auto result = results->Recv()) {
          if ((*result)->IsDetected && !moving) {
            moving = true;
            since = (*result)->Timestamp;
            Print(fmt::format("motion started {} (score {:.3f})", path, (*result)->Confidence));
          } else if (!(*result)->IsDetected && moving) {
            const auto seconds = std::chrono::duration<double>((*result)->Timestamp - since).count();
            Print(fmt::format("motion ended {} after {:.1f} s", path, seconds));
            moving = false;
          }
        }
      });
    }
    return st;
  }
  Status ApplyGlobalConfig(const std::optional<fp::FrameProcessorServiceConfig>& c) override {
    return inner_.ApplyGlobalConfig(c);
  }
  Status ApplyStreamConfig(const std::string& path, const fp::ProcessorConfig& c) override {
    return inner_.ApplyStreamConfig(path, c);
  }
  fp::FrameProcessorServiceConfig GetConfiguration() const override { return inner_.GetConfiguration(); }
  std::vector<std::string> GetProcessedStreams() const override { return inner_.GetProcessedStreams(); }
  std::map<std::string, int> GetStreamWorkerCounts() const override { return inner_.GetStreamWorkerCounts(); }
  Status RemoveStreamProcessor(const std::string& path, fp::FrameProcessorType type) override {
    return inner_.RemoveStreamProcessor(path, type);
  }
  Status ResetMotionDetection(const std::string& path) override { return inner_.ResetMotionDetection(path); }
  Status Start(const Ctx& ctx, framecapture::FrameCaptureServiceInterface* capture) override {
    return inner_.Start(ctx, capture);
  }
  Status Stop() override { return inner_.Stop(); }
  Result<std::shared_ptr<fp::ResultChan>> Subscribe(const std::string& path) override { return inner_.Subscribe(path); }
  Status Unsubscribe(const std::string& path, const std::shared_ptr<fp::ResultChan>& queue) override {
    return inner_.Unsubscribe(path, queue);
  }

 private:
  fp::FrameProcessingServiceInterface& inner_;
  TaskGroup printers_;
};

int RunMedia(int argc, char** argv) {
  CLI::App app{"Run the media service over the store in DIR until SIGINT or SIGTERM"};
  std::string dir, key_dir, level = "info", log_dir;
  double seconds = 0, toggle = 0;
  app.add_option("dir", dir, "the data folder: default.db, segments and events")->required();
  app.add_option("--toggle-motion", toggle, "flip every channel's motion switch at this period in seconds");
  app.add_option("--key-dir", key_dir, "folder of the credential key (default: the hub's)");
  app.add_option("--seconds", seconds, "stop after this many seconds (0: at SIGINT or SIGTERM)");
  app.add_option("--log-level", level, "debug, info, warning or error");
  app.add_option("--log-dir", log_dir, "also write app.log in this folder");
  CLI11_PARSE(app, argc, argv);
  (void)logger::Initialize(
      {.console = true, .file = !log_dir.empty(), .directory = log_dir, .level = logger::ParseLevel(level)});
  // The data folder of every path the services ask the file manager for.
  ::setenv("BRISOL_DATA_DIR", std::filesystem::absolute(dir).c_str(), 1);
  const utils::FileManager& files = utils::GetFileManager();

  auto store = OpenHubStore(dir, key_dir);
  if (!store) {
    fmt::print(stderr, "media-run: {}\n", store.error().Message());
    return 1;
  }
  const Ctx ctx = Ctx::Background();
  auto& notifier = store->notifier;
  auto& hub_channels = store->hub_channels;
  auto capture_settings = repositories::NewFrameCaptureConfigRepository(store->db)->GetOrCreate(ctx);
  auto processing_settings = repositories::NewFrameProcessingConfigRepository(store->db)->GetOrCreate(ctx);
  auto event_settings = repositories::NewEventRecordingConfigRepository(store->db)->GetOrCreate(ctx);
  if (!capture_settings || !processing_settings || !event_settings) {
    fmt::print(stderr, "media-run: reading the settings failed\n");
    return 1;
  }
  services::HubService hub_service({.Hubs = store->hubs.get(), .Installations = store->installations.get()});

  auto supervisor = services::NewStreamSupervisor();
  if (!supervisor) {
    fmt::print(stderr, "media-run: {}\n", supervisor.error().Message());
    return 1;
  }
  framecapture::FrameCaptureService capture(CaptureConfig(*capture_settings));
  fp::FrameProcessingService processing_service(ProcessingConfig(*processing_settings));
  PrintingProcessing processing(processing_service);
  (void)capture.Start(ctx);
  (void)processing.Start(ctx, &capture);
  auto manager = eventmanager::NewRecordingManager(eventmanager::FromModel(*event_settings, &files), &processing,
                                                   app::SubscriptionOf(app::ListenerId::kRecording, notifier.get()),
                                                   eventmanager::ReaderFromRepository(hub_channels.get()),
                                                   std::make_shared<PrintingUploader>(),
                                                   services::NewRecordingManagerHubReader(hub_service));
  if (auto st = manager->Start(); !st) {
    fmt::print(stderr, "media-run: {}\n", st.error().Message());
    return 1;
  }

  auto events = std::make_shared<Chan<services::StreamEvent>>(64);
  (*supervisor)->SubscribeEvents(events);
  std::thread event_printer([&] {
    while (auto event = events->Recv()) Print(fmt::format("stream {} {}", event->PathName, event->Operation));
  });
  auto media = services::NewMediaService({
      .Supervisor = *supervisor,
      .HubChannels = hub_channels.get(),
      .HubChannelConfigs = store->hub_channel_configs.get(),
      .HubProfiles = store->hub_profiles.get(),
      .Changes = app::SubscriptionOf(app::ListenerId::kMedia, notifier.get()),
      .HubService = &hub_service,
      .FrameCapture = &capture,
      .FrameProcessing = &processing,
      .EventRecordingManager = manager,
      .Files = &files,
  });
  if (auto st = media->LoadCurrentHubStreams(); !st) {
    fmt::print(stderr, "media-run: {}\n", st.error().Message());
  }
  auto [toggle_ctx, stop_toggling] = WithCancel(ctx);
  std::thread toggler([&, toggling = toggle_ctx] {
    if (toggle <= 0) return;
    const auto period = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(toggle));
    while (!toggling.WaitFor(period)) {
      auto all = hub_channels->GetAll(ctx);
      if (!all) continue;
      for (auto& hub_channel : *all) {
        hub_channel.IsMotionDetectionEnabled = !hub_channel.IsMotionDetectionEnabled;
        if (hub_channels->Update(session::WithOrigin(ctx, "user"), hub_channel)) {
          Print(
              fmt::format("motion switch {} {}", hub_channel.IsMotionDetectionEnabled ? "on" : "off", hub_channel.ID));
        }
      }
    }
  });
  WaitForSignal(seconds);
  stop_toggling();
  toggler.join();

  // The hub's shutdown order: the media service (pulls and relay), then
  // capture and processing; the recording manager last, which ends renders
  // in progress.
  const auto t0 = std::chrono::steady_clock::now();
  media->Close();
  (*supervisor)->UnsubscribeEvents(events);
  events->Close();
  event_printer.join();
  (void)capture.Stop();
  (void)processing.Stop();
  (void)manager->Stop();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  Print(fmt::format("closed in {} ms", took.count()));
  return 0;
}

Command seed_cmd("seed", "write a store with this installation's hub and a channel per camera (--camera URL)", RunSeed);
Command media_run_cmd("media-run", "run the media service over the store in DIR until SIGINT", RunMedia);

}  // namespace
}  // namespace hubdev
