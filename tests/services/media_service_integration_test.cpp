// The media service end to end: test cameras seeded into a store with
// `hubdev seed`, then the real supervisor, frame capture, motion processing
// and recording manager. Event clips are read back with ffprobe.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "app/change_listeners.h"
#include "base/child_process.h"
#include "base/url.h"
#include "eventmanager/recording_manager.h"
#include "framecapture/frame_capture_service.h"
#include "frameprocessing/frame_processing_service.h"
#include "logger/stream_names.h"
#include "repositories/settings_repositories.h"
#include "services/media/media_service.h"
#include "services/media_store.h"
#include "support/child_processes.h"
#include "support/log_capture.h"
#include "support/silent_peer.h"
#include "support/test_support.h"
#include "support/testcam.h"
#include "utils/file_manager.h"
#include "utils/stream_url.h"

namespace brisol::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects the clips handed on for upload.
class ClipCollector : public eventmanager::EventUploaderInterface {
 public:
  void ApplyConfig(const eventmanager::RuntimeEventRecordingConfig&) override {}
  eventmanager::RuntimeEventRecordingConfig GetConfig() const override { return {}; }
  eventmanager::UploadQueue GetUploadQueue() override { return queue_; }
  void SetHubID(const std::string&) override {}
  Status Start() override { return Ok(); }
  Status Stop() override { return Ok(); }
  std::vector<eventmanager::RecordedEvent> Take() {
    std::vector<eventmanager::RecordedEvent> out;
    while (auto e = queue_->TryRecv()) out.push_back(*e);
    return out;
  }

 private:
  eventmanager::UploadQueue queue_ = std::make_shared<Chan<eventmanager::RecordedEvent>>(100);
};

struct SeededCamera {
  std::string hub_channel;
  std::string main;  // stream paths
  std::string sub;
  std::string main_label;  // the main stream as log lines name it
};

// Every "ready" and "removed" per stream path.
class EventCounter {
 public:
  explicit EventCounter(StreamSupervisor& sup) : sup_(sup) {
    sup_.SubscribeEvents(events_);
    thread_ = std::thread([this] {
      while (auto e = events_->Recv()) {
        std::lock_guard lock(mu_);
        counts_[e->PathName + " " + e->Operation]++;
      }
    });
  }
  ~EventCounter() {
    sup_.UnsubscribeEvents(events_);
    events_->Close();
    thread_.join();
  }
  int Count(const std::string& path, std::string_view operation) {
    std::lock_guard lock(mu_);
    return counts_[path + " " + std::string(operation)];
  }

 private:
  StreamSupervisor& sup_;
  EventChannel events_ = std::make_shared<Chan<StreamEvent>>(64);
  std::mutex mu_;
  std::map<std::string, int> counts_;
  std::thread thread_;
};

// The hub's media side over a store seeded by `hubdev seed`, wired as the
// hub wires it.
class MediaIntegration : public ::testing::Test {
 protected:
  void TearDown() override {
    if (media_) Shutdown();
  }

  void Seed(const std::vector<std::string>& cameras) {
    std::string command = std::string(BRISOL_BINARY_DIR) + "/tools/hubdev/hubdev seed '" + data_.Path() +
                          "' --key-dir '" + data_.Join("keys") + "'";
    for (const auto& c : cameras) command += " --camera '" + c + "'";
    std::string output;
    ASSERT_EQ(testing::RunCommand(command, &output), 0) << output;
    ASSERT_EQ(output.find("cam-secret"), std::string::npos) << output;
  }

  void Build(StreamSupervisorOptions options = {}) {
    ::setenv("BRISOL_DATA_DIR", data_.Path().c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(store_.Open(data_.Path()));
    auto event_settings = repositories::NewEventRecordingConfigRepository(store_.db)->GetOrCreate(ctx_);
    ASSERT_TRUE(event_settings);
    ASSERT_TRUE(event_settings->Enabled) << "seed switches event recording on";

    auto sup = NewStreamSupervisor(std::move(options));
    ASSERT_TRUE(sup) << sup.error().Message();
    supervisor_ = *sup;
    events_ = std::make_unique<EventCounter>(*supervisor_);
    capture_ = std::make_unique<framecapture::FrameCaptureService>(framecapture::FrameCaptureServiceConfig{});
    processing_ =
        std::make_unique<frameprocessing::FrameProcessingService>(frameprocessing::FrameProcessorServiceConfig{});
    ASSERT_TRUE(capture_->Start(ctx_));
    ASSERT_TRUE(processing_->Start(ctx_, capture_.get()));
    manager_ = eventmanager::NewRecordingManager(
        eventmanager::FromModel(*event_settings, &utils::GetFileManager()), processing_.get(),
        app::SubscriptionOf(app::ListenerId::kRecording, store_.notifier.get()),
        eventmanager::ReaderFromRepository(store_.hub_channels.get()), clips_,
        NewRecordingManagerHubReader(*store_.hub_service));
    ASSERT_TRUE(manager_->Start());
    media_ = NewMediaService({.Supervisor = supervisor_,
                              .HubChannels = store_.hub_channels.get(),
                              .HubChannelConfigs = store_.configs.get(),
                              .HubProfiles = store_.hub_profiles.get(),
                              .Changes = app::SubscriptionOf(app::ListenerId::kMedia, store_.notifier.get()),
                              .HubService = store_.hub_service.get(),
                              .FrameCapture = capture_.get(),
                              .FrameProcessing = processing_.get(),
                              .EventRecordingManager = manager_,
                              .Files = &utils::GetFileManager()});
  }

  std::vector<SeededCamera> Cameras() {
    std::vector<SeededCamera> out;
    auto hub = store_.hub_service->GetCurrentHub(ctx_);
    EXPECT_TRUE(hub && *hub);
    for (const auto& hc : (*hub)->HubChannels) {
      SeededCamera cam{hc.ID, "", ""};
      const models::HubProfile* main = hc.MainHubProfile();
      for (const auto& hp : hc.HubProfiles) (&hp == main ? cam.main : cam.sub) = hc.ID + "/" + hp.ProfileID;
      cam.main_label = logger::Labelled(cam.main, hc.Name);
      out.push_back(cam);
    }
    return out;
  }

  // The shutdown of the hub, timed: the media service, capture, processing,
  // then the recording manager.
  std::chrono::milliseconds Shutdown() {
    const auto t0 = std::chrono::steady_clock::now();
    media_->Close();
    (void)capture_->Stop();
    (void)processing_->Stop();
    (void)manager_->Stop();
    media_.reset();
    events_.reset();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }

  void SetSwitches(const std::string& hub_channel, std::optional<bool> motion, std::optional<bool> recording) {
    auto hc = store_.hub_channels->GetByID(ctx_, hub_channel);
    ASSERT_TRUE(hc) << hc.error().Message();
    if (motion) hc->IsMotionDetectionEnabled = *motion;
    if (recording) hc->IsDeviceRecordingEnabled = *recording;
    ASSERT_TRUE(store_.hub_channels->Update(session::WithOrigin(ctx_, "user"), *hc));
  }

  bool Captured(const std::string& path) {
    auto streams = capture_->GetStreams();
    return std::find(streams.begin(), streams.end(), path) != streams.end();
  }

  size_t SegmentFiles(const std::string& path) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(data_.Join("segments/" + path), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      n += it->path().extension() == ".mp4" ? 1 : 0;
    }
    return n;
  }

  std::set<std::string> SegmentNames(const std::string& path) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(data_.Join("segments/" + path), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      names.insert(it->path().filename().string());
    }
    return names;
  }

  testing::TempDir data_;
  Ctx ctx_ = Ctx::Background();
  MediaStore store_;
  std::shared_ptr<StreamSupervisor> supervisor_;
  std::unique_ptr<EventCounter> events_;
  std::unique_ptr<framecapture::FrameCaptureService> capture_;
  std::unique_ptr<frameprocessing::FrameProcessingService> processing_;
  std::shared_ptr<ClipCollector> clips_ = std::make_shared<ClipCollector>();
  std::shared_ptr<eventmanager::RecordingManager> manager_;
  std::shared_ptr<MediaService> media_;
};

std::string Probe(const std::string& file, const std::string& entries) {
  std::string out;
  testing::RunCommand("ffprobe -v error -show_entries " + entries + " -of csv=p=0 '" + file + "'", &out);
  return out;
}

size_t FilesUnder(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    n += it->is_regular_file() ? 1 : 0;
  }
  return n;
}

bool PortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The ffmpeg capture child, once there is one: the child whose filter asks
// for grey pictures (its command line names no stream).
int CaptureChild() {
  for (const auto& [pid, name] : testing::Children()) {
    if (name == "ffmpeg" && testing::CommandLineAndEnvironment(pid).find("format=gray") != std::string::npos) {
      return pid;
    }
  }
  return 0;
}

// Any local account reads every command line (ps): a capture child's holds
// no password, neither the camera's nor the relay's, whether it captures
// from the hub's relay or from a camera stream the hub does not pull; nor
// does its environment hold the tokens the daemon was started with.
TEST_F(MediaIntegration, CaptureChildrenCarryNoPassword) {
  testing::LogCapture log;
  ::setenv("JWT_SECRET", "jwt-signing-secret", 1);
  ::setenv("BRISOL_TOKEN", "cli-token-secret", 1);
  struct Unset {
    ~Unset() {
      ::unsetenv("JWT_SECRET");
      ::unsetenv("BRISOL_TOKEN");
    }
  } unset;
  auto cam = testing::TestCam::Start(
      {.width = 640, .height = 360, .user = "admin", .password = "cam-secret", .extra_paths = {"/sub=320x180"}});
  ASSERT_TRUE(cam);
  ASSERT_NO_FATAL_FAILURE(Seed({(*cam)->URLWithCredentials()}));
  ASSERT_NO_FATAL_FAILURE(Build());
  const SeededCamera c = Cameras().at(0);
  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return log.Contains(fmt::format("Capturing frames for {} from the relay of substream", c.main_label)); },
      20s));
  auto relay = Url::Parse(*media_->LocalStreamURL(c.hub_channel, c.main.substr(c.main.find('/') + 1)));
  ASSERT_TRUE(relay && relay->Password());
  auto check = [&](const char* source) {
    int pid = 0;
    ASSERT_TRUE(testing::WaitUntil([&] { return (pid = CaptureChild()) != 0; }, 15s)) << source;
    const std::string seen = testing::CommandLineAndEnvironment(pid);
    EXPECT_EQ(seen.find("cam-secret"), std::string::npos) << source << "\n" << seen;
    EXPECT_EQ(seen.find(*relay->Password()), std::string::npos) << source << "\n" << seen;
    EXPECT_FALSE(testing::HoldsAddressWithPassword(seen)) << source << "\n" << seen;
    EXPECT_EQ(seen.find("jwt-signing-secret"), std::string::npos) << source;
    EXPECT_EQ(seen.find("cli-token-secret"), std::string::npos) << source;
  };
  check("relay of the sub-stream");

  // The hub stops pulling the sub-stream: capture reads it from the camera.
  auto hub_profiles = store_.hub_profiles->GetByHubChannelID(ctx_, c.hub_channel);
  ASSERT_TRUE(hub_profiles);
  for (const auto& hp : *hub_profiles) {
    if (c.hub_channel + "/" + hp.ProfileID == c.sub) {
      ASSERT_TRUE(store_.hub_profiles->Delete(ctx_, hp.ID));
    }
  }
  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return log.Contains(fmt::format("Capturing frames for {} from the substream \"sub\"", c.main_label)); },
      20s))
      << log.Text();
  check("camera's sub-stream");
  EXPECT_EQ(log.Text().find("cam-secret"), std::string::npos);
}

// Two cameras, a moving one with audio and a still one, each serving a main
// stream and a smaller sub-stream: everything is pulled once, motion is
// captured from the sub-streams through the relay, a motion episode on the
// moving camera gives one clip and the still camera none; the channel
// switches are followed without restarting other pulls; Close leaves
// nothing running.
TEST_F(MediaIntegration, TwoCamerasFromStoreToClipAndBack) {
  testing::LogCapture log;
  testing::ChildWatcher children("ffmpeg");
  auto moving = testing::TestCam::Start({.audio = "aac",
                                         .width = 640,
                                         .height = 360,
                                         .user = "admin",
                                         .password = "cam-secret",
                                         .extra_paths = {"/sub=320x180"}});
  auto still = testing::TestCam::Start({.width = 640, .height = 360, .still = true, .extra_paths = {"/sub=320x180"}});
  ASSERT_TRUE(moving && still);
  ASSERT_NO_FATAL_FAILURE(Seed({(*moving)->URLWithCredentials(), (*still)->URL()}));
  ASSERT_NO_FATAL_FAILURE(Build());
  auto cameras = Cameras();
  ASSERT_EQ(cameras.size(), 2u);
  const SeededCamera& a = cameras[0];  // seeded in order: the moving camera first
  const SeededCamera& b = cameras[1];
  ASSERT_FALSE(a.sub.empty() || b.sub.empty()) << "each camera has a sub-stream";
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(media_->LoadCurrentHubStreams());

  for (const auto* path : {&a.main, &a.sub, &b.main, &b.sub}) {
    ASSERT_TRUE(testing::WaitUntil([&] { return events_->Count(*path, kStreamEventReady) == 1; }, 20s)) << *path;
  }
  for (const auto& cam : {a, b}) {
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          return log.Contains(
              fmt::format("Capturing frames for {} from the relay of substream \"sub\" 320x180", cam.main_label));
        },
        20s))
        << cam.main;
  }
  auto relay = Url::Parse(*media_->LocalStreamURL(a.hub_channel, a.main.substr(a.main.find('/') + 1)));
  ASSERT_TRUE(relay);
  const int relay_port = std::stoi(relay->Port());

  // A motion episode on the moving camera, ended by its motion switch: the
  // capture stops, the recording goes on, and the episode's clip follows.
  ASSERT_TRUE(testing::WaitUntil([&] { return log.Contains("Motion detected on stream " + a.main); }, 30s));
  const auto episode_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(4s);  // the episode's length
  SetSwitches(a.hub_channel, false, std::nullopt);
  ASSERT_TRUE(testing::WaitUntil([&] { return !Captured(a.main); }));
  const auto episode = std::chrono::steady_clock::now() - episode_start;
  const auto segments_then = SegmentNames(a.main);
  std::vector<eventmanager::RecordedEvent> got;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        for (auto& e : clips_->Take()) got.push_back(e);
        return !got.empty();
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(60s - (std::chrono::steady_clock::now() - t0))))
      << "a clip within a minute";
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].StreamID, a.main);
  EXPECT_EQ(fs::path(got[0].FilePath).parent_path(),
            fs::path(data_.Join("events/" + a.hub_channel + "_" + a.main.substr(a.main.find('/') + 1))));
  EXPECT_EQ(Probe(got[0].FilePath, "stream=codec_name"), "hevc\naac\n");
  const double seconds = std::stod(Probe(got[0].FilePath, "format=duration"));
  // Pre-roll, the episode, post-roll and a segment's slack.
  const double longest = 5 + std::chrono::duration<double>(episode).count() + 5 + 2;
  EXPECT_GE(seconds, 3.0);
  EXPECT_LE(seconds, longest);
  EXPECT_TRUE(testing::WaitUntil([&] { return SegmentNames(a.main) != segments_then; }))
      << "segments are still recorded with motion off";

  // The still camera gave no clip; no pull restarted so far.
  EXPECT_EQ(FilesUnder(data_.Join("events/" + b.hub_channel + "_" + b.main.substr(b.main.find('/') + 1))), 0u);
  for (const auto* path : {&a.main, &a.sub, &b.main, &b.sub}) EXPECT_EQ(events_->Count(*path, kStreamEventRemoved), 0);

  // Recording off restarts that one pull, without a recorder; nothing else.
  SetSwitches(a.hub_channel, std::nullopt, false);
  ASSERT_TRUE(testing::WaitUntil([&] { return events_->Count(a.main, kStreamEventReady) == 2; }, 20s));
  auto handle = supervisor_->GetHandle(a.main);
  ASSERT_TRUE(handle);
  EXPECT_EQ((*handle)->Recorder(), nullptr);
  const size_t files = SegmentFiles(a.main);
  std::this_thread::sleep_for(3s);  // longer than a segment
  EXPECT_EQ(SegmentFiles(a.main), files) << "no segment is written with recording off";
  for (const auto* path : {&a.sub, &b.main, &b.sub}) EXPECT_EQ(events_->Count(*path, kStreamEventRemoved), 0) << *path;
  EXPECT_TRUE(clips_->Take().empty()) << "the still camera gave no clip";

  auto took = Shutdown();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(testing::CountChildren("ffmpeg"), 0);
  EXPECT_FALSE(PortAccepts(relay_port)) << "the relay is closed";
  const std::string text = log.Text();
  EXPECT_EQ(text.find("cam-secret"), std::string::npos);
  EXPECT_EQ(text.find(*relay->Password()), std::string::npos);
  // Nor did any child's command line or environment hold one: the captures
  // and the clip's render, which every local account sees with ps.
  bool capture = false, render = false;
  for (const std::string& seen : children.Seen()) {
    capture = capture || seen.find("format=gray") != std::string::npos;
    render = render || seen.find("libx265") != std::string::npos;
    EXPECT_EQ(seen.find("cam-secret"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(*relay->Password()), std::string::npos) << seen;
    EXPECT_FALSE(testing::HoldsAddressWithPassword(seen)) << seen;
  }
  EXPECT_TRUE(capture && render) << "capture and render children seen";
}

// Killing the capture's ffmpeg restarts it after 1 s, then 2 s; the third
// end moves it from the sub-stream's relay to the main stream's.
TEST_F(MediaIntegration, KilledCaptureRestartsWithBackOffThenMovesToTheMainRelay) {
  testing::LogCapture log;
  auto cam = testing::TestCam::Start({.width = 640, .height = 360, .extra_paths = {"/sub=320x180"}});
  ASSERT_TRUE(cam);
  ASSERT_NO_FATAL_FAILURE(Seed({(*cam)->URL()}));
  ASSERT_NO_FATAL_FAILURE(Build());
  const SeededCamera c = Cameras().at(0);
  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return log.Contains(fmt::format("Capturing frames for {} from the relay of substream", c.main_label)); },
      20s));

  const char* waits[] = {"1s", "2s", "4s"};
  for (int i = 0; i < 3; ++i) {
    int pid = 0;
    ASSERT_TRUE(testing::WaitUntil([&] { return (pid = CaptureChild()) != 0; }, 15s)) << waits[i];
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return log.Contains(fmt::format("Restarting frame capture for {} in {}", c.main_label, waits[i])); },
        15s))
        << waits[i];
    ASSERT_TRUE(
        testing::WaitUntil([&] { return log.Count("Restarted frame capture for " + c.main_label) == i + 1; }, 15s))
        << waits[i];
  }
  EXPECT_EQ(log.Count(fmt::format("Restarted frame capture for {} from the relay of substream", c.main_label)), 2);
  EXPECT_TRUE(log.Contains(fmt::format(
      "Frame capture for {} ended 3 times in a row on the relay of substream \"sub\" 320x180; capturing from the "
      "main relay until the stream is next started",
      c.main_label)));
  EXPECT_TRUE(log.Contains(fmt::format("Restarted frame capture for {} from the main relay", c.main_label)));
  EXPECT_TRUE(testing::WaitUntil([&] { return CaptureChild() != 0; }));
  EXPECT_EQ(testing::ChildPids("ffmpeg").size(), 1u);
}

// A camera whose sub-stream the hub does not pull, and that accepts the
// connection for it and never answers: frame capture waits for that pull on
// its own, so meanwhile a reload, and another camera's capture start, go
// ahead, and the hub still stops at once.
TEST_F(MediaIntegration, ACameraThatNeverAnswersHoldsUpNoOtherStream) {
  testing::LogCapture log;
  testing::SilentPeer silent;
  auto cam = testing::TestCam::Start({.width = 640, .height = 360, .extra_paths = {"/other"}});
  ASSERT_TRUE(cam);
  ASSERT_NO_FATAL_FAILURE(Seed({(*cam)->URL(), (*cam)->URLFor("/other")}));
  // The hub waits a minute for the silent camera: longer than all this takes.
  ASSERT_NO_FATAL_FAILURE(Build({.DirectAcquireTimeout = 60s, .RTSPTimeout = 60s}));
  const auto cameras = Cameras();
  ASSERT_EQ(cameras.size(), 2u);
  const SeededCamera& silent_cam = cameras[0];
  const SeededCamera& other = cameras[1];
  // The first camera's sub-stream: at the silent peer, not pulled by the hub,
  // so motion is captured straight from it.
  auto hub_channel = store_.hub_channels->GetByID(ctx_, silent_cam.hub_channel);
  ASSERT_TRUE(hub_channel && hub_channel->Channel);
  models::Profile sub;
  sub.ChannelID = hub_channel->Channel->ID;
  sub.Name = "sub";
  sub.URL = "rtsp://" + silent.address_ + "/sub";
  sub.Width = 320;
  sub.Height = 180;
  sub.Transport = "tcp";
  ASSERT_TRUE(store_.profiles->Create(ctx_, sub));
  SetSwitches(other.hub_channel, false, std::nullopt);

  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  ASSERT_TRUE(testing::WaitUntil([&] { return silent.Waiting() > 0; }, 30s)) << log.Text();

  // While the pull waits for its answer: the other camera's motion switch
  // (a reload by the store's change) starts its capture, and a reload of
  // our own returns.
  SetSwitches(other.hub_channel, true, std::nullopt);
  EXPECT_TRUE(testing::WaitUntil([&] { return Captured(other.main); }, 20s)) << log.Text();
  EXPECT_TRUE(media_->LoadCurrentHubStreams());
  EXPECT_GT(silent.Waiting(), 0u) << "the silent camera's pull is still waiting";
  EXPECT_TRUE(
      log.Contains(fmt::format("Capturing frames for {} from the substream \"sub\" 320x180", silent_cam.main_label)));
  EXPECT_FALSE(log.Contains("could not read its stream")) << log.Text();

  // The stop ends the wait.
  EXPECT_LT(Shutdown(), 5s);
  EXPECT_EQ(testing::CountChildren("ffmpeg"), 0);
}

// A camera that sends sound alone starts no frame capture (motion needs
// video), and says so once: not again at a reload, at its motion switch
// turned off and on, or at a new connection.
TEST_F(MediaIntegration, ACameraWithoutVideoStartsNoCaptureAndSaysSoOnce) {
  testing::LogCapture log;
  auto cam = testing::TestCam::Start({.codec = "none", .audio = "pcmu"});
  ASSERT_TRUE(cam) << cam.error().Message();
  ASSERT_NO_FATAL_FAILURE(Seed({(*cam)->URL()}));
  ASSERT_NO_FATAL_FAILURE(Build());
  const auto cameras = Cameras();
  ASSERT_EQ(cameras.size(), 1u);
  const SeededCamera& c = cameras[0];
  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  const std::string told = fmt::format("No motion detection for {}: its stream has no video (G711)", c.main_label);
  ASSERT_TRUE(testing::WaitUntil([&] { return log.Contains(told); }, 30s)) << log.Text();

  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  SetSwitches(c.hub_channel, false, std::nullopt);
  SetSwitches(c.hub_channel, true, std::nullopt);
  (*cam)->DropClients();
  ASSERT_TRUE(testing::WaitUntil([&] { return events_->Count(c.main, "ready") >= 2; }, 30s)) << log.Text();
  // The pipelines of the new connection, brought in line.
  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  EXPECT_EQ(log.Count(told), 1) << log.Text();
  EXPECT_FALSE(Captured(c.main));
  EXPECT_EQ(CaptureChild(), 0);
  EXPECT_FALSE(log.Contains("Capturing frames for")) << log.Text();
  EXPECT_FALSE(log.Contains("Frame capture for")) << log.Text();
}

}  // namespace
}  // namespace brisol::services
