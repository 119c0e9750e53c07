// The media service over a real store, with a scripted supervisor, capture
// service and processing service and a real recording manager: what it
// loads, which pipelines a stream event starts and stops, how it follows the
// store, restarts captures, resolves live streams and closes.
#include "services/media/media_service.h"
#include "app/change_listeners.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/uuid.h"
#include "eventmanager/recording_manager.h"
#include "framecapture/frame_capture_service.h"
#include "frameprocessing/frame_processing_service.h"
#include "lib/rtp/format.h"
#include "logger/stream_names.h"
#include "services/media_store.h"
#include "streaming/stream.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "utils/file_manager.h"

namespace brisol::services {
namespace {

namespace fs = std::filesystem;
namespace fp = brisol::frameprocessing;
using namespace std::chrono_literals;

constexpr char kRelayAuth[] = "hub-1:relay-secret";

// ---------------------------------------------------------------------------
// Scripted collaborators

class FakeSegmentRecorder : public segments::SegmentRecorderInterface {
 public:
  explicit FakeSegmentRecorder(std::string dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
  std::string GetPathFormat() const override { return dir_ + "/%Y-%m-%d_%H-%M-%S-%f"; }
  segments::RecordFormat GetFormat() const override { return segments::RecordFormat::kFMP4; }
  segments::SegmentCompleteHook SetOnSegmentComplete(segments::SegmentCompleteHook hook) override {
    std::lock_guard lock(mu_);
    std::swap(hook_, hook);
    return hook;
  }
  bool HasHook() {
    std::lock_guard lock(mu_);
    return static_cast<bool>(hook_);
  }
  // Writes a segment file starting `n` seconds after a fixed time and
  // reports it closed.
  void Complete(int n) {
    const SysTime start = SysTime(std::chrono::seconds(1'700'000'000 + n * 5));
    const std::string path = fmt::format("{}/2023-11-14_22-{:02}-{:02}-000000.mp4", dir_, 13 + n * 5 / 60, n * 5 % 60);
    std::ofstream(path) << "x";
    segments::SegmentCompleteHook hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook) hook({path, start, start + 5s, 5s});
  }
  size_t Files() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }

 private:
  std::string dir_;
  std::mutex mu_;
  segments::SegmentCompleteHook hook_;
};

// A stream of H.264 video whose parameter sets have not come yet: a camera
// whose picture motion detection can read.
std::shared_ptr<streaming::Stream> VideoStream() {
  auto video = std::make_shared<rtsp::Media>();
  video->type = "video";
  video->formats.push_back(std::make_shared<rtp::H264Format>());
  auto stream = std::make_shared<streaming::Stream>();
  stream->Desc.medias.push_back(std::move(video));
  return stream;
}

class FakeHandle : public StreamHandle {
 public:
  FakeHandle(std::string path, std::shared_ptr<FakeSegmentRecorder> recorder)
      : path_(std::move(path)), recorder_(std::move(recorder)), stream_(VideoStream()) {}
  std::string LocalRTSPURL() const override { return fmt::format("rtsp://{}@127.0.0.1:8554/{}", kRelayAuth, path_); }
  std::string PathName() const override { return path_; }
  std::shared_ptr<segments::SegmentRecorderInterface> Recorder() const override { return recorder_; }
  std::shared_ptr<streaming::Stream> Stream() const override { return stream_; }
  std::shared_ptr<FakeSegmentRecorder> Segments() const { return recorder_; }

 private:
  std::string path_;
  std::shared_ptr<FakeSegmentRecorder> recorder_;
  std::shared_ptr<streaming::Stream> stream_;
};

// Records every load; the test decides which paths are connected and which
// events are published.
class FakeSupervisor : public StreamSupervisor {
 public:
  // Records "KEY URL basic|digest" and refuses.
  Result<streaming::HeldStream> Acquire(const Ctx&, const std::string& key, const std::string& url,
                                        bool allow_basic) override {
    std::lock_guard lock(mu_);
    acquired_.push_back(key + " " + url + (allow_basic ? " basic" : " digest"));
    return Unexpected(Error("not here"));
  }
  std::vector<std::string> Acquired() {
    std::lock_guard lock(mu_);
    return acquired_;
  }
  void Close() override { closed_++; }
  std::optional<std::shared_ptr<StreamHandle>> GetHandle(const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = handles_.find(path);
    if (it == handles_.end()) return std::nullopt;
    return it->second;
  }
  void Load(const std::map<std::string, StreamConfig>& configs) override {
    std::lock_guard lock(mu_);
    loads_.push_back(configs);
  }
  std::optional<PullStatus> GetPullStatus(const std::string&) override { return std::nullopt; }
  void SetDirectStreamCloser(std::shared_ptr<DirectStreamCloser>) override {}
  void SubscribeEvents(EventChannel channel) override {
    std::lock_guard lock(mu_);
    subscribers_.push_back(std::move(channel));
  }
  void UnsubscribeEvents(const EventChannel& channel) override {
    std::lock_guard lock(mu_);
    std::erase(subscribers_, channel);
  }

  // Connects the path (with a segment recorder in `record_dir` when given)
  // and publishes "ready".
  std::shared_ptr<FakeHandle> Connect(const std::string& path, const std::string& record_dir = "",
                                      bool publish = true) {
    auto handle = std::make_shared<FakeHandle>(
        path, record_dir.empty() ? nullptr : std::make_shared<FakeSegmentRecorder>(record_dir));
    {
      std::lock_guard lock(mu_);
      handles_[path] = handle;
    }
    if (publish) Publish(path, kStreamEventReady);
    return handle;
  }
  void Disconnect(const std::string& path, std::string_view operation = kStreamEventNotReady, bool publish = true) {
    {
      std::lock_guard lock(mu_);
      handles_.erase(path);
    }
    if (publish) Publish(path, operation);
  }
  // Offered without waiting, as the real supervisor does.
  void Publish(const std::string& path, std::string_view operation) {
    std::lock_guard lock(mu_);
    for (auto& s : subscribers_) s->TrySend({path, std::string(operation)});
  }
  size_t LoadCount() {
    std::lock_guard lock(mu_);
    return loads_.size();
  }
  std::map<std::string, StreamConfig> LastLoad() {
    std::lock_guard lock(mu_);
    return loads_.empty() ? std::map<std::string, StreamConfig>{} : loads_.back();
  }
  size_t Subscribers() {
    std::lock_guard lock(mu_);
    return subscribers_.size();
  }
  std::atomic<int> closed_{0};

 private:
  std::vector<std::string> acquired_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<StreamHandle>> handles_;
  std::vector<std::map<std::string, StreamConfig>> loads_;
  std::vector<EventChannel> subscribers_;
};

class FakeCapture : public framecapture::FrameCaptureServiceInterface {
 public:
  Status AddStream(const std::string& path, const framecapture::Source& source) override {
    {
      std::unique_lock lock(mu_);
      blocked_cv_.wait(lock, [&] { return !blocked_; });
      added_.push_back({path, source});
      if (refusal_) return Unexpected(*refusal_);
      streams_[path] = source;
    }
    return Ok();
  }
  // Every later AddStream is refused with `refusal`.
  void Refuse(Error refusal) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(refusal);
  }
  Status ApplyGlobalConfig(const std::optional<framecapture::FrameCaptureServiceConfig>&) override { return Ok(); }
  Status ApplyStreamConfig(const std::string& path, std::optional<int> fps, std::optional<int> width) override {
    std::lock_guard lock(mu_);
    applied_[path] = {fps, width};
    return Ok();
  }
  int GetFrameRate() const override { return 2; }
  Result<std::pair<int, int>> GetStreamDimensions(const std::string&) const override { return std::pair{320, 180}; }
  int GetStreamFrameRate(const std::string&) const override { return 2; }
  std::vector<std::string> GetStreams() const override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [path, source] : streams_) out.push_back(path);
    return out;
  }
  void OnCaptureEnded(framecapture::CaptureEndedCallback callback) override {
    std::lock_guard lock(mu_);
    ended_ = std::move(callback);
  }
  Status RemoveStream(const std::string& path) override {
    std::lock_guard lock(mu_);
    if (streams_.erase(path) == 0) {
      return Unexpected(Error(framecapture::kStreamNotExist, fmt::format("stream {} does not exist", path)));
    }
    return Ok();
  }
  Status RestartStream(const std::string& path, const framecapture::Source& source) override {
    std::lock_guard lock(mu_);
    if (!streams_.contains(path)) return Unexpected(Wrapf(Error(framecapture::kStreamNotExist), "restarting {}", path));
    restarted_.push_back(source.URL);
    return Ok();
  }
  Status SetFrameRate(int) override { return Ok(); }
  Status SetTargetWidth(int) override { return Ok(); }
  Status Start(const Ctx&) override { return Ok(); }
  Status Stop() override { return Ok(); }
  Result<std::shared_ptr<framecapture::FrameChan>> Subscribe(const std::string&) override {
    return std::make_shared<framecapture::FrameChan>(1);
  }
  Status Unsubscribe(const std::string&, const std::shared_ptr<framecapture::FrameChan>&) override { return Ok(); }

  void End(const std::string& path) {
    framecapture::CaptureEndedCallback callback;
    {
      std::lock_guard lock(mu_);
      callback = ended_;
    }
    callback(path);
  }
  std::optional<framecapture::Source> Source(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = streams_.find(path);
    if (it == streams_.end()) return std::nullopt;
    return it->second;
  }
  size_t AddCount(const std::string& path) const {
    std::lock_guard lock(mu_);
    return std::count_if(added_.begin(), added_.end(), [&](const auto& a) { return a.first == path; });
  }
  std::vector<std::string> Restarted() const {
    std::lock_guard lock(mu_);
    return restarted_;
  }
  void Block(bool blocked) {
    {
      std::lock_guard lock(mu_);
      blocked_ = blocked;
    }
    blocked_cv_.notify_all();
  }
  bool HasPending() const {
    std::lock_guard lock(mu_);
    return blocked_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable blocked_cv_;
  bool blocked_ = false;
  std::optional<Error> refusal_;
  std::map<std::string, framecapture::Source> streams_;
  std::vector<std::pair<std::string, framecapture::Source>> added_;
  std::vector<std::string> restarted_;
  std::map<std::string, std::pair<std::optional<int>, std::optional<int>>> applied_;
  framecapture::CaptureEndedCallback ended_;
};

class FakeProcessing : public fp::FrameProcessingServiceInterface {
 public:
  Status AddStreamProcessor(const std::string& path, fp::FrameProcessorType, const fp::ProcessorConfig& c) override {
    std::lock_guard lock(mu_);
    configs_[path] = c;
    return Ok();
  }
  Status ApplyGlobalConfig(const std::optional<fp::FrameProcessorServiceConfig>&) override { return Ok(); }
  Status ApplyStreamConfig(const std::string& path, const fp::ProcessorConfig& c) override {
    std::lock_guard lock(mu_);
    if (refuse_.contains(path)) return Unexpected(Error("refused"));
    applied_[path] = c;
    return Ok();
  }
  fp::FrameProcessorServiceConfig GetConfiguration() const override { return {}; }
  std::vector<std::string> GetProcessedStreams() const override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [path, c] : configs_) out.push_back(path);
    return out;
  }
  std::map<std::string, int> GetStreamWorkerCounts() const override { return {}; }
  Status RemoveStreamProcessor(const std::string& path, fp::FrameProcessorType) override {
    std::lock_guard lock(mu_);
    if (configs_.erase(path) == 0) {
      return Unexpected(Error(fp::kErrNoProcessors, fmt::format("stream {} does not exist", path)));
    }
    return Ok();
  }
  Status ResetMotionDetection(const std::string&) override { return Ok(); }
  Status Start(const Ctx&, framecapture::FrameCaptureServiceInterface*) override { return Ok(); }
  Status Stop() override { return Ok(); }
  Result<std::shared_ptr<fp::ResultChan>> Subscribe(const std::string& path) override {
    std::lock_guard lock(mu_);
    if (!configs_.contains(path) || refuse_subscribe_) return Unexpected(Errorf("stream {} has no processors", path));
    return std::make_shared<fp::ResultChan>(10);
  }
  Status Unsubscribe(const std::string&, const std::shared_ptr<fp::ResultChan>&) override { return Ok(); }

  std::optional<fp::ProcessorConfig> Config(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = configs_.find(path);
    if (it == configs_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<fp::ProcessorConfig> Applied(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = applied_.find(path);
    if (it == applied_.end()) return std::nullopt;
    return it->second;
  }
  std::set<std::string> refuse_;
  bool refuse_subscribe_ = false;

 private:
  mutable std::mutex mu_;
  std::map<std::string, fp::ProcessorConfig> configs_;
  std::map<std::string, fp::ProcessorConfig> applied_;
};

// The store's hub channel settings, whose reads wait once armed, as on a
// stalled disk, until released.
class StallingConfigs : public repositories::HubChannelConfigRepository {
 public:
  explicit StallingConfigs(repositories::HubChannelConfigRepository* store) : store_(store) {}
  Status Delete(const Ctx& ctx, const std::string& id) override { return store_->Delete(ctx, id); }
  Result<models::HubChannelConfig> GetByHubChannelID(const Ctx& ctx, const std::string& id) override {
    {
      std::unique_lock lock(mu_);
      if (armed_) entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !armed_; });
    }
    return store_->GetByHubChannelID(ctx, id);
  }
  Result<models::HubChannelConfig> GetOrCreate(const Ctx& ctx, const std::string& id) override {
    return store_->GetOrCreate(ctx, id);
  }
  Status Update(const Ctx& ctx, models::HubChannelConfig& config) override { return store_->Update(ctx, config); }

  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    armed_ = false;
    changed_.notify_all();
  }

 private:
  repositories::HubChannelConfigRepository* store_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool entered_ = false;
};

class Files : public utils::FileManager {
 public:
  explicit Files(std::string root) : root_(std::move(root)) {}
  Status EnsureDirectoryExists(const std::string&) const override { return Ok(); }
  Result<std::string> GetBasePath(utils::PathType) const override { return root_; }
  Result<std::string> GetCachePath() const override { return Unexpected(Error("none")); }
  Result<std::string> GetCrashLogPath() const override { return Unexpected(Error("none")); }
  Result<std::string> GetDatabasePath() const override { return Unexpected(Error("none")); }
  Result<std::string> GetEventsPath(std::string_view) const override { return root_ + "/events"; }
  Result<std::string> GetLogPath() const override { return Unexpected(Error("none")); }
  Result<std::string> GetRecordingsPath(std::string_view) const override { return Unexpected(Error("none")); }
  Result<std::string> GetSegmentsPath(std::string_view sub) const override {
    std::string dir = root_ + "/segments/" + std::string(sub);
    fs::create_directories(dir);
    return dir;
  }
  Result<std::string> GetSnapshotsPath(std::string_view) const override { return Unexpected(Error("none")); }

 private:
  std::string root_;
};

class RecordingCloser : public P2PStreamCloser {
 public:
  void CloseStream(const std::shared_ptr<streaming::Stream>& stream) override {
    std::lock_guard lock(mu);
    closed.push_back(stream);
  }
  std::mutex mu;
  std::vector<std::shared_ptr<streaming::Stream>> closed;
};

// The camera profile id of a stream path.
std::string ProfileOf(const std::string& path) { return path.substr(path.find('/') + 1); }

models::Profile MakeProfile(const std::string& name, int width, int height, std::string url = "") {
  models::Profile p;
  p.ID = NewUUID();
  p.Name = name;
  p.URL = url.empty() ? "rtsp://cam.local:554/" + name : url;
  if (width > 0) p.Width = width;
  if (height > 0) p.Height = height;
  p.Transport = "udp";
  return p;
}

// ---------------------------------------------------------------------------
// The store and the service

struct Camera {
  std::string hub_channel;
  std::string main;  // stream paths
  std::string sub;
  models::Device device;
};

class MediaServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(store_.Open(dir_.Path()));
    files_ = std::make_unique<Files>(dir_.Path());
  }
  void TearDown() override {
    if (media_) media_->Close();
  }

  void MakeHub() {
    models::Installation installation;
    installation.ID = NewUUID();
    installation.Platform = "linux";
    ASSERT_TRUE(store_.installations->Save(ctx_, installation));
    hub_.ID = installation.ID;
    hub_.Name = "home";
    ASSERT_TRUE(store_.hubs->CreateOrUpdate(ctx_, hub_));
  }

  // A camera with a 1920x1080 main profile and the given further profiles;
  // the hub serves the main profile and those named in `served`.
  Camera AddCamera(std::vector<models::Profile> others = {}, std::set<std::string> served = {}, bool recording = true,
                   bool motion = true) {
    models::Device device;
    device.ID = NewUUID();
    device.Name = "cam";
    device.DeviceType = "stream";
    device.Username = "admin";
    device.Password = "cam-secret";
    models::Channel channel;
    channel.ID = NewUUID();
    channel.DeviceID = device.ID;
    channel.Name = "ch";
    channel.Profiles.push_back(MakeProfile("main", 1920, 1080));
    for (auto& p : others) channel.Profiles.push_back(std::move(p));
    device.Channels.push_back(channel);
    EXPECT_TRUE(store_.devices->Create(ctx_, device));
    models::HubChannel hc;
    hc.ID = NewUUID();
    hc.HubID = hub_.ID;
    hc.Name = "cam";
    hc.ChannelID = channel.ID;
    hc.IsDeviceRecordingEnabled = recording;
    hc.IsMotionDetectionEnabled = motion;
    Camera cam{hc.ID, "", "", device};
    for (const auto& p : device.Channels[0].Profiles) {
      if (p.Name != "main" && !served.contains(p.Name)) continue;
      models::HubProfile hp;
      hp.ID = NewUUID();
      hp.Name = p.Name;
      hp.HubChannelID = hc.ID;
      hp.ProfileID = p.ID;
      hc.HubProfiles.push_back(hp);
      (p.Name == "main" ? cam.main : cam.sub) = hc.ID + "/" + p.ID;
    }
    EXPECT_TRUE(store_.hub_channels->Create(ctx_, hc));
    return cam;
  }
  std::string PathOf(const Camera& cam, const std::string& profile_name) {
    for (const auto& p : cam.device.Channels[0].Profiles) {
      if (p.Name == profile_name) return cam.hub_channel + "/" + p.ID;
    }
    return "";
  }

  eventmanager::RuntimeEventRecordingConfig EventConfig(bool enabled = true) {
    eventmanager::RuntimeEventRecordingConfig c;
    c.Enabled = enabled;
    c.PreBufferDuration = 5s;
    c.PostBufferDuration = 5s;
    c.DebounceTimeout = 5s;
    c.OutputPath = dir_.Join("events");
    c.MaxSegments = 3;
    return c;
  }

  // How long the service waits for a burst of store changes to end before
  // it loads; short to keep the tests quick.
  std::chrono::milliseconds change_settle_ = 50ms;
  // The longest a burst waits for its load; none: the listeners' table's.
  std::optional<std::chrono::milliseconds> change_longest_wait_;

  void Start(bool enabled = true, bool notifier = true) {
    manager_ = eventmanager::NewRecordingManager(EventConfig(enabled), &processing_, {},
                                                 eventmanager::ReaderFromRepository(store_.hub_channels.get()), nullptr,
                                                 nullptr);
    auto changes = app::SubscriptionOf(app::ListenerId::kMedia, notifier ? store_.notifier.get() : nullptr);
    changes.QuietPeriod = change_settle_;
    if (change_longest_wait_) changes.LongestWait = *change_longest_wait_;
    media_ = NewMediaService({.Supervisor = supervisor_,
                              .HubChannels = store_.hub_channels.get(),
                              .HubChannelConfigs = configs_ != nullptr ? configs_ : store_.configs.get(),
                              .HubProfiles = store_.hub_profiles.get(),
                              .Changes = changes,
                              .HubService = store_.hub_service.get(),
                              .FrameCapture = &capture_,
                              .FrameProcessing = &processing_,
                              .EventRecordingManager = manager_,
                              .Files = files_.get(),
                              .TimerClock = &clock_,
                              .IngestChanged = ingest_changed_});
  }

  // One camera on the hub, its main stream connected.
  Camera RunningCamera() {
    MakeHub();
    Camera cam = AddCamera();
    Start();
    EXPECT_TRUE(media_->LoadCurrentHubStreams());
    supervisor_->Connect(cam.main, dir_.Join("seg"));
    return cam;
  }

  bool HasRecorder(const std::string& path) { return manager_->GetActiveWrappers().contains(path); }
  bool Captured(const std::string& path) { return capture_.Source(path).has_value(); }
  bool Processed(const std::string& path) { return processing_.Config(path).has_value(); }
  // Waits until the main stream of `cam` runs capture, processing and its
  // event recorder.
  bool Running(const std::string& path) {
    return testing::WaitUntil([&] { return Captured(path) && Processed(path) && HasRecorder(path); });
  }

  testing::TempDir dir_;
  Ctx ctx_ = Ctx::Background();
  MediaStore store_;
  std::unique_ptr<Files> files_;
  models::Hub hub_;
  std::shared_ptr<FakeSupervisor> supervisor_ = std::make_shared<FakeSupervisor>();
  FakeCapture capture_;
  FakeProcessing processing_;
  FakeClock clock_;
  std::shared_ptr<eventmanager::RecordingManager> manager_;
  std::shared_ptr<MediaService> media_;
  std::function<void()> ingest_changed_;
  // The hub channel settings the service reads; the store's when null.
  repositories::HubChannelConfigRepository* configs_ = nullptr;
};

// ---------------------------------------------------------------------------
// Current hub and loading

TEST_F(MediaServiceTest, CurrentHubNeedsAnInstallationAndItsHub) {
  auto none = store_.hub_service->GetCurrentHub(ctx_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no installation";
  models::Installation installation;
  installation.ID = NewUUID();
  installation.Platform = "linux";
  ASSERT_TRUE(store_.installations->Save(ctx_, installation));
  auto still_none = store_.hub_service->GetCurrentHub(ctx_);
  ASSERT_TRUE(still_none) << still_none.error().Message();
  EXPECT_FALSE(*still_none) << "no hub with the installation's id";
  hub_.ID = installation.ID;
  hub_.Name = "home";
  ASSERT_TRUE(store_.hubs->CreateOrUpdate(ctx_, hub_));
  Camera cam = AddCamera({MakeProfile("sub", 640, 360)}, {"sub"});
  auto hub = store_.hub_service->GetCurrentHub(ctx_);
  ASSERT_TRUE(hub && *hub);
  ASSERT_EQ((*hub)->HubChannels.size(), 1u);
  const auto& hc = (*hub)->HubChannels[0];
  ASSERT_TRUE(hc.Channel && hc.Channel->Device);
  EXPECT_EQ(hc.Channel->Device->Password.value_or(""), "cam-secret");
  EXPECT_EQ(hc.HubProfiles.size(), 2u);
  EXPECT_TRUE(hc.HubProfiles[0].Profile.has_value());
}

TEST_F(MediaServiceTest, LoadsOneStreamPerServedProfileAndRecordsOnlyTheMainStream) {
  testing::LogCapture log;
  Start();
  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  EXPECT_TRUE(log.Contains("No current hub found, stopping all managed streams"));
  ASSERT_EQ(supervisor_->LoadCount(), 1u);
  EXPECT_TRUE(supervisor_->LastLoad().empty());

  MakeHub();
  Camera cam = AddCamera({MakeProfile("sub", 640, 360)}, {"sub"});
  Camera quiet = AddCamera({}, {}, /*recording=*/false);
  // A hub channel whose camera channel is gone, and a served profile without
  // an address.
  models::HubChannel orphan;
  orphan.ID = NewUUID();
  orphan.HubID = hub_.ID;
  orphan.ChannelID = NewUUID();
  ASSERT_TRUE(store_.hub_channels->Create(ctx_, orphan));
  Camera no_address = AddCamera({MakeProfile("sub", 640, 360, "")}, {"sub"});
  ASSERT_TRUE(media_->LoadCurrentHubStreams());

  auto set = supervisor_->LastLoad();
  std::set<std::string> paths;
  for (const auto& [path, c] : set) paths.insert(path);
  EXPECT_EQ(paths, (std::set<std::string>{cam.main, cam.sub, quiet.main, no_address.main, no_address.sub}));
  const StreamConfig& main = set.at(cam.main);
  EXPECT_EQ(main.PathName, cam.main);
  EXPECT_EQ(logger::StreamLabelText(cam.main), cam.main + " (\"cam\")") << "the hub channel's name, for log lines";
  EXPECT_EQ(main.SourceURL, "rtsp://admin:cam-secret@cam.local:554/main");
  EXPECT_TRUE(main.Record);
  EXPECT_EQ(main.RecordPath, dir_.Path() + "/segments/" + cam.main + "/%Y-%m-%d_%H-%M-%S-%f");
  EXPECT_EQ(main.PartDuration, 1s);
  EXPECT_EQ(main.SegmentDuration, 5s) << "the manager's segment duration is 0";
  EXPECT_EQ(main.ReconnectInterval, 5s);
  EXPECT_FALSE(set.at(cam.sub).Record) << "only the main stream records";
  EXPECT_FALSE(set.at(quiet.main).Record) << "the recording switch is off";
  EXPECT_TRUE(log.Contains(fmt::format("Hub channel {} has no device, skipping", orphan.ID)));
  EXPECT_TRUE(log.Contains("Reloading 5 managed streams for hub home"));
  EXPECT_EQ(log.Text().find("cam-secret"), std::string::npos);
}

// A hub profile that names a stream of another camera's channel is pulled
// without this camera's login: the login goes to its own streams alone.
TEST_F(MediaServiceTest, ACamerasLoginGoesOnlyToItsOwnStreams) {
  MakeHub();
  Camera cam = AddCamera();
  Camera stranger = AddCamera();
  models::Profile elsewhere = MakeProfile("elsewhere", 640, 360, "rtsp://elsewhere.example:8554/x");
  elsewhere.ChannelID = stranger.device.Channels[0].ID;
  ASSERT_TRUE(store_.profiles->Create(ctx_, elsewhere));
  models::HubProfile hp;
  hp.ID = NewUUID();
  hp.Name = "elsewhere";
  hp.HubChannelID = cam.hub_channel;
  hp.ProfileID = elsewhere.ID;
  ASSERT_TRUE(store_.hub_profiles->Create(ctx_, hp));
  Start();
  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  auto set = supervisor_->LastLoad();
  EXPECT_EQ(set.at(cam.main).SourceURL, "rtsp://admin:cam-secret@cam.local:554/main");
  EXPECT_EQ(set.at(cam.hub_channel + "/" + elsewhere.ID).SourceURL, "rtsp://elsewhere.example:8554/x");
}

// Segments serve event clips alone, and only a running event recorder trims
// them: with event recording disabled nothing is recorded.
TEST_F(MediaServiceTest, NothingIsRecordedWhileEventRecordingIsDisabled) {
  MakeHub();
  Camera cam = AddCamera();
  Start(/*enabled=*/false);
  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  EXPECT_FALSE(supervisor_->LastLoad().at(cam.main).Record);
  auto enabled = eventmanager::NewRecordingManager(EventConfig(true), &processing_, {}, nullptr, nullptr, nullptr);
  ASSERT_TRUE(enabled->ApplyConfig([&] {
    auto c = EventConfig(true);
    c.SegmentDuration = 2s;
    return c;
  }()));
  ASSERT_TRUE(media_->UpdateEventRecordingManager(enabled));
  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  EXPECT_TRUE(supervisor_->LastLoad().at(cam.main).Record);
  EXPECT_EQ(supervisor_->LastLoad().at(cam.main).SegmentDuration, 2s);
}

// ---------------------------------------------------------------------------
// Pipelines of stream events

TEST_F(MediaServiceTest, ReadyMainStreamStartsCaptureProcessingAndRecorderAndNotReadyStopsThem) {
  testing::LogCapture log;
  MakeHub();
  Camera cam = AddCamera({MakeProfile("sub", 640, 360)}, {"sub"});
  Start();
  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  auto closer = std::make_shared<RecordingCloser>();
  media_->SetStreamCloser(closer);

  // A sub-stream alone gets nothing.
  supervisor_->Connect(cam.sub);
  ASSERT_TRUE(testing::WaitUntil([&] { return media_->IsIngesting(cam.hub_channel, ProfileOf(cam.sub)); }));
  auto handle = supervisor_->Connect(cam.main, dir_.Join("seg-main"));
  ASSERT_TRUE(Running(cam.main));
  EXPECT_FALSE(Captured(cam.sub) || Processed(cam.sub) || HasRecorder(cam.sub));
  // Captured from the served sub-stream's relay, with its size.
  auto source = capture_.Source(cam.main);
  EXPECT_EQ(source->URL, (*supervisor_->GetHandle(cam.sub))->LocalRTSPURL());
  EXPECT_EQ(source->Width, 640);
  EXPECT_EQ(source->Height, 360);
  EXPECT_TRUE(log.Contains(
      fmt::format("Capturing frames for {} (\"cam\") from the relay of substream \"sub\" 640x360", cam.main)));
  auto config = processing_.Config(cam.main);
  EXPECT_EQ(std::get<int64_t>(config->Parameters.at("history")), 500);
  EXPECT_EQ(config->FrameRate, 2);
  EXPECT_TRUE(handle->Segments()->HasHook()) << "the event recorder watches the segments";

  // Live view of the main stream, resolved twice, then the stream ends.
  auto hub_profiles = store_.hub_profiles->GetByHubChannelID(ctx_, cam.hub_channel);
  std::string main_hub_profile;
  for (const auto& hp : *hub_profiles) {
    if (cam.main.ends_with(hp.ProfileID)) main_hub_profile = hp.ID;
  }
  auto first = media_->ResolveStream(ctx_, main_hub_profile);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(media_->ResolveStream(ctx_, main_hub_profile));

  supervisor_->Disconnect(cam.main);
  ASSERT_TRUE(
      testing::WaitUntil([&] { return !Captured(cam.main) && !Processed(cam.main) && !HasRecorder(cam.main); }));
  EXPECT_FALSE(handle->Segments()->HasHook());
  {
    std::lock_guard lock(closer->mu);
    ASSERT_EQ(closer->closed.size(), 1u) << "the viewers of the stream are closed once";
    EXPECT_EQ(closer->closed[0], *first);
  }
  auto gone = media_->ResolveStream(ctx_, main_hub_profile);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), fmt::format("stream {} (\"cam\") is not ready", cam.main));
  EXPECT_EQ(log.Text().find("relay-secret"), std::string::npos);
}

// A pipeline change reads the store before it takes the pipelines' lock: a
// read that stalls holds that change alone, never the others.
TEST_F(MediaServiceTest, AStalledReadHoldsNoOtherPipelineChange) {
  MakeHub();
  Camera cam = AddCamera();
  StallingConfigs stalling(store_.configs.get());
  configs_ = &stalling;
  Start();
  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  struct Released {
    StallingConfigs& configs;
    ~Released() { configs.Release(); }
  } released{stalling};
  stalling.Arm();
  // The ready stream's pipelines read the channel's motion settings.
  supervisor_->Connect(cam.main, dir_.Join("seg"));
  ASSERT_TRUE(stalling.WaitEntered());
  auto other = std::async(std::launch::async, [&] { return media_->UpdateEventRecordingManager(manager_); });
  // Generous: a loaded machine; the fault waits for as long as the read.
  const bool answered = other.wait_for(10s) == std::future_status::ready;
  stalling.Release();
  EXPECT_TRUE(answered) << "a pipeline change waited for another one's read";
  EXPECT_TRUE(other.get());
  EXPECT_TRUE(Running(cam.main));
}

// A camera that frame capture keeps out (its limit of streams reached) is
// told by the capture service, once; the media service adds no error of its
// own at every attempt.
TEST_F(MediaServiceTest, CameraPastTheCaptureLimitIsNoErrorAtEveryAttempt) {
  testing::LogCapture log;
  capture_.Refuse(Error(framecapture::kErrStreamLimitReached, "maximum concurrent streams limit reached (10)"));
  Camera cam = RunningCamera();
  ASSERT_TRUE(testing::WaitUntil([&] { return capture_.AddCount(cam.main) == 1 && HasRecorder(cam.main); }));
  supervisor_->Disconnect(cam.main);
  ASSERT_TRUE(testing::WaitUntil([&] { return !HasRecorder(cam.main); }));
  supervisor_->Connect(cam.main, dir_.Join("seg"));
  ASSERT_TRUE(testing::WaitUntil([&] { return capture_.AddCount(cam.main) == 2 && HasRecorder(cam.main); }));
  EXPECT_FALSE(Captured(cam.main));
  EXPECT_FALSE(log.Contains("[ERROR]")) << log.Text();
}

// The pages follow a camera's online state: told when its stream comes up
// or goes away, by then in the state a reader of IsIngesting sees.
TEST_F(MediaServiceTest, TellsWhenACameraComesOnlineOrGoesAway) {
  MakeHub();
  Camera cam = AddCamera();
  std::mutex mu;
  std::vector<bool> seen;  // IsIngesting of the main stream at each call
  ingest_changed_ = [&] {
    const bool online = media_->IsIngesting(cam.hub_channel, ProfileOf(cam.main));
    std::lock_guard lock(mu);
    seen.push_back(online);
  };
  auto told = [&] {
    std::lock_guard lock(mu);
    return seen;
  };
  Start();
  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  EXPECT_TRUE(told().empty()) << "a load alone changes no state";
  const std::vector<std::pair<std::function<void()>, bool>> steps = {
      {[&] { supervisor_->Connect(cam.main, dir_.Join("seg")); }, true},
      {[&] { supervisor_->Disconnect(cam.main); }, false},  // "not_ready": the camera dropped
      {[&] { supervisor_->Connect(cam.main, dir_.Join("seg")); }, true},
      {[&] { supervisor_->Disconnect(cam.main, kStreamEventRemoved); }, false},  // a reload or a delete
  };
  for (size_t i = 0; i < steps.size(); i++) {
    SCOPED_TRACE(i);
    steps[i].first();
    ASSERT_TRUE(testing::WaitUntil([&] { return told().size() == i + 1; }));
    EXPECT_EQ(told()[i], steps[i].second);
  }
}

// When the main stream's capture started straight from the camera (its
// sub-stream was not up yet), the sub-stream's relay takes over once it is.
TEST_F(MediaServiceTest, CaptureMovesOntoTheSubStreamRelayOnceItIsUp) {
  MakeHub();
  Camera cam = AddCamera({MakeProfile("sub", 640, 360)}, {"sub"});
  Start();
  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  supervisor_->Connect(cam.main, dir_.Join("seg"));
  ASSERT_TRUE(Running(cam.main));
  EXPECT_EQ(capture_.Source(cam.main)->URL, "rtsp://admin:cam-secret@cam.local:554/sub");
  supervisor_->Connect(cam.sub);
  ASSERT_TRUE(testing::WaitUntil([&] { return capture_.AddCount(cam.main) == 2; }));
  EXPECT_EQ(capture_.Source(cam.main)->URL, (*supervisor_->GetHandle(cam.sub))->LocalRTSPURL());
  ASSERT_TRUE(Running(cam.main));
  // A second "ready" of the sub-stream on the same connection changes nothing.
  supervisor_->Publish(cam.sub, kStreamEventReady);
  supervisor_->Publish(cam.main, kStreamEventReady);
  supervisor_->Disconnect(cam.sub);
  // Events are handled in order: once the main stream's end is, so are those.
  supervisor_->Disconnect(cam.main);
  ASSERT_TRUE(testing::WaitUntil([&] { return !Captured(cam.main); }));
  EXPECT_EQ(capture_.AddCount(cam.main), 2u);
}

TEST_F(MediaServiceTest, ACameraTheHubMovedByItselfIsNeverAnsweredWithBasic) {
  testing::LogCapture log;
  MakeHub();
  Camera cam = AddCamera({MakeProfile("sub", 640, 360)});  // the sub-stream is read straight from the camera
  Start();
  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  EXPECT_TRUE(supervisor_->LastLoad().at(cam.main).AllowBasic);
  // Moved by the hub: the address the user gave is kept aside.
  ASSERT_TRUE(store_.devices->SetUserAddress(ctx_, cam.device.ID, "cam.old:80"));
  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  EXPECT_FALSE(supervisor_->LastLoad().at(cam.main).AllowBasic);
  // Frame capture reads the sub-stream through the hub's own pull of the
  // camera, which answers Digest only.
  supervisor_->Connect(cam.main, dir_.Join("seg"));
  ASSERT_TRUE(Running(cam.main));
  auto source = capture_.Source(cam.main);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->URL, "rtsp://admin:cam-secret@cam.local:554/sub");
  EXPECT_FALSE(source->Open(ctx_));
  ASSERT_EQ(supervisor_->Acquired().size(), 1u);
  EXPECT_TRUE(supervisor_->Acquired()[0].starts_with("direct/")) << supervisor_->Acquired()[0];
  EXPECT_TRUE(supervisor_->Acquired()[0].ends_with(" rtsp://admin:cam-secret@cam.local:554/sub digest"))
      << supervisor_->Acquired()[0];
}

TEST(MotionSourceProfiles, SmallestFittingSubStreamsFirst) {
  std::vector<models::Profile> profiles = {
      MakeProfile("main", 1920, 1080),
      MakeProfile("medium", 640, 360),
      MakeProfile("small", 320, 180),
      MakeProfile("narrow", 300, 200),
      MakeProfile("http", 480, 270, "http://cam/x"),
      MakeProfile("same", 1920, 1080),
      MakeProfile("small-too", 320, 180),
      MakeProfile("unsized", 0, 0),
  };
  auto names = [](const std::vector<const models::Profile*>& ps) {
    std::vector<std::string> out;
    for (const auto* p : ps) out.push_back(p->Name);
    return out;
  };
  EXPECT_EQ(names(MotionSourceProfiles(profiles, profiles[0].ID)),
            (std::vector<std::string>{"small", "small-too", "medium"}));
  profiles[0].Width.reset();
  EXPECT_TRUE(MotionSourceProfiles(profiles, profiles[0].ID).empty()) << "a main stream without a size";
  EXPECT_TRUE(MotionSourceProfiles(profiles, "missing").empty());
}

// The relay's size comes from the camera's parameter sets, so the capture of
// the main relay needs no probe; without them it is left to the probe.
TEST(StreamPictureSize, FromTheFirstVideoParameterSets) {
  // 1920x1080 and 960x540 parameter sets.
  const rtp::Bytes h264_sps = {0x67, 0x42, 0xc0, 0x28, 0xd9, 0x00, 0x78, 0x02, 0x27, 0xe5, 0x84, 0x00, 0x00,
                               0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xf0, 0x3c, 0x60, 0xc9, 0x20};
  const rtp::Bytes h265_sps = {0x42, 0x01, 0x01, 0x02, 0x20, 0x00, 0x00, 0x03, 0x00, 0xb0, 0x00, 0x00,
                               0x03, 0x00, 0x00, 0x03, 0x00, 0x7b, 0xa0, 0x07, 0x82, 0x00, 0x88, 0x7d,
                               0xb6, 0x71, 0x8b, 0x92, 0x44, 0x80, 0x53, 0x88, 0x88, 0x92, 0xcf, 0x24,
                               0xa6, 0x92, 0x72, 0xc9, 0x12, 0x49, 0x22, 0xdc, 0x91, 0xaa, 0x48, 0xfc,
                               0xa2, 0x23, 0xff, 0x00, 0x01, 0x00, 0x01, 0x6a, 0x02, 0x02, 0x02, 0x01};
  struct Case {
    const char* name;
    std::vector<rtp::FormatPtr> formats;
    std::pair<int, int> size;
  };
  const Case cases[] = {
      {"no format", {}, {0, 0}},
      {"H.264 before any parameter set", {std::make_shared<rtp::H264Format>()}, {0, 0}},
      {"H.264", {std::make_shared<rtp::H264Format>(96, 1, h264_sps)}, {1920, 1080}},
      {"H.265", {std::make_shared<rtp::H265Format>(96, rtp::H265Params{.sps = h265_sps})}, {960, 540}},
      {"an unreadable set is no size", {std::make_shared<rtp::H264Format>(96, 1, rtp::Bytes{0x67, 0x42})}, {0, 0}},
  };
  EXPECT_EQ(StreamPictureSize(nullptr), (std::pair{0, 0}));
  for (const Case& c : cases) {
    streaming::Stream stream;
    auto media = std::make_shared<rtsp::Media>();
    media->type = "video";
    media->formats = c.formats;
    stream.Desc.medias.push_back(media);
    EXPECT_EQ(StreamPictureSize(&stream), c.size) << c.name;
  }
}

TEST(LiveViewShowsVideo, H264AndH265Alone) {
  const auto sdp = [](const std::string& medias) {
    auto desc = rtsp::ParseSDP("v=0\r\ns=x\r\n" + medias);
    EXPECT_TRUE(desc) << desc.error().Message();
    return desc ? *desc : rtsp::Description{};
  };
  const std::string h264 = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
  const std::string h265 = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n";
  const std::string mjpeg = "m=video 0 RTP/AVP 26\r\n";
  const std::string mpeg4 = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n";
  const std::string audio = "m=audio 0 RTP/AVP 0\r\n";
  struct Case {
    const char* name;
    std::string medias;
    bool shown;
  };
  const Case cases[] = {
      {"H.264", h264 + audio, true},
      {"H.265", h265, true},
      {"M-JPEG", mjpeg + audio, false},
      {"MPEG-4 video", mpeg4, false},
      {"M-JPEG beside H.264", mjpeg + h264, true},
      {"audio alone: no video to fault", audio, true},
  };
  for (const Case& c : cases) EXPECT_EQ(LiveViewShowsVideo(sdp(c.medias)), c.shown) << c.name;
}

// Sources in order: the smallest sub-stream (straight from the camera when
// the hub does not serve it), the next one, the main relay; three ends in a
// row move on, and the main relay once reached stays.
TEST_F(MediaServiceTest, EndedCaptureRestartsWithDoublingWaitsAndMovesThroughTheSources) {
  testing::LogCapture log;
  MakeHub();
  Camera cam = AddCamera({MakeProfile("small", 320, 180), MakeProfile("medium", 640, 360)}, {"medium"});
  Start();
  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  supervisor_->Connect(PathOf(cam, "medium"));
  const std::string medium_path = PathOf(cam, "medium");
  ASSERT_TRUE(testing::WaitUntil([&] { return media_->IsIngesting(cam.hub_channel, ProfileOf(medium_path)); }));
  auto main = supervisor_->Connect(cam.main, dir_.Join("seg"));
  ASSERT_TRUE(Running(cam.main));
  const std::string small = "rtsp://admin:cam-secret@cam.local:554/small";
  const std::string medium = (*supervisor_->GetHandle(PathOf(cam, "medium")))->LocalRTSPURL();
  const std::string relay = main->LocalRTSPURL();
  EXPECT_EQ(capture_.Source(cam.main)->URL, small);

  // Each end waits twice as long as the last; the third moves on.
  std::vector<std::string> expected;
  auto end_and_wait = [&](std::chrono::seconds wait, const std::string& source) {
    capture_.End(cam.main);
    clock_.Advance(wait - 1ms);
    EXPECT_EQ(capture_.Restarted().size(), expected.size()) << "not before " << wait.count() << " s";
    clock_.Advance(1ms);
    expected.push_back(source);
    EXPECT_EQ(capture_.Restarted(), expected);
  };
  end_and_wait(1s, small);
  end_and_wait(2s, small);
  end_and_wait(4s, medium);
  EXPECT_TRUE(
      log.Contains(fmt::format("Frame capture for {} (\"cam\") ended 3 times in a row on the substream \"small\" "
                               "320x180; capturing from the relay of "
                               "substream \"medium\" 640x360 until the stream is next started",
                               cam.main)));
  end_and_wait(8s, medium);
  end_and_wait(16s, medium);
  end_and_wait(32s, relay);
  end_and_wait(60s, relay);
  end_and_wait(60s, relay);
  EXPECT_TRUE(log.Contains(fmt::format("Restarting frame capture for {} (\"cam\") in 1m0s", cam.main)));

  // After two quiet minutes the count starts again, on the pinned relay.
  clock_.Advance(120s);
  end_and_wait(1s, relay);

  // Stopping the pipeline forgets it all: a pending restart never runs and
  // the next start begins at the first source.
  capture_.End(cam.main);
  supervisor_->Disconnect(cam.main);
  ASSERT_TRUE(testing::WaitUntil([&] { return !Captured(cam.main); }));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  supervisor_->Connect(cam.main, dir_.Join("seg"));
  ASSERT_TRUE(Running(cam.main));
  EXPECT_EQ(capture_.Source(cam.main)->URL, small);
}

// ---------------------------------------------------------------------------
// Following the store

TEST_F(MediaServiceTest, FollowsTheChannelSwitchesWithOneLoadPerBurst) {
  testing::LogCapture log;
  MakeHub();
  Camera cam = AddCamera({MakeProfile("sub", 640, 360)}, {"sub"});
  // A wait that a loaded machine's burst of 20 writes still fits in: with
  // 50 ms, a burst slowed down is several bursts.
  change_settle_ = 1s;
  Start();
  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  auto handle = supervisor_->Connect(cam.main, dir_.Join("seg"));
  ASSERT_TRUE(Running(cam.main));
  const size_t loads = supervisor_->LoadCount();

  // Motion off: capture and processing stop, the recorder stays; the pull
  // is not restarted (the supervisor keeps an unchanged config).
  auto hc = store_.hub_channels->GetByID(ctx_, cam.hub_channel);
  hc->IsMotionDetectionEnabled = false;
  ASSERT_TRUE(store_.hub_channels->Update(session::WithOrigin(ctx_, "sync"), *hc));
  ASSERT_TRUE(testing::WaitUntil([&] { return !Captured(cam.main) && !Processed(cam.main) && HasRecorder(cam.main); }));
  EXPECT_TRUE(supervisor_->LastLoad().at(cam.main).Record);
  // And on again.
  hc->IsMotionDetectionEnabled = true;
  ASSERT_TRUE(store_.hub_channels->Update(ctx_, *hc));
  ASSERT_TRUE(Running(cam.main));

  // A burst of 20 changes of both kinds gives at most two loads, and as
  // they are name changes, no pull is handed a new config.
  const size_t before = supervisor_->LoadCount();
  const int loaded_before = log.Count("managed streams are unchanged");
  auto hub_profiles = store_.hub_profiles->GetByHubChannelID(ctx_, cam.hub_channel);
  for (int i = 0; i < 20; ++i) {
    if (i % 2 == 0) {
      hc->Name = fmt::format("cam {}", i);
      ASSERT_TRUE(store_.hub_channels->Update(ctx_, *hc));
    } else {
      (*hub_profiles)[0].Name = fmt::format("main {}", i);
      ASSERT_TRUE(store_.hub_profiles->Update(ctx_, (*hub_profiles)[0]));
    }
  }
  // Every change has reached the listener, which loads after the burst.
  ASSERT_TRUE(testing::WaitUntil([&] { return log.Count("change detected") == 22; }));
  ASSERT_TRUE(testing::WaitUntil([&] { return log.Count("managed streams are unchanged") > loaded_before; }));
  std::this_thread::sleep_for(300ms);  // room for a wrong further load to show
  EXPECT_LE(log.Count("managed streams are unchanged") - loaded_before, 2);
  EXPECT_EQ(supervisor_->LoadCount(), before) << "the names change no pull";
  EXPECT_EQ(supervisor_->LoadCount(), loads) << "nor do the switches";
  EXPECT_EQ(capture_.AddCount(cam.main), 2u) << "the name changes restart no capture";
}

// Changes that never pause for the quiet period are loaded all the same,
// once the longest wait from the first of them has passed.
TEST_F(MediaServiceTest, ChangesThatNeverPauseAreLoadedAfterTheLongestWait) {
  testing::LogCapture log;
  MakeHub();
  Camera cam = AddCamera();
  // No pause of the writes below comes near the quiet period, even on a
  // loaded machine: only the longest wait can end the burst.
  change_settle_ = 60s;
  change_longest_wait_ = 300ms;
  Start();
  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  const int loaded_before = log.Count("managed streams are unchanged");
  auto hc = store_.hub_channels->GetByID(ctx_, cam.hub_channel);
  ASSERT_TRUE(hc);
  bool loaded = false;
  for (int i = 0; i < 200 && !loaded; ++i) {
    hc->Name = fmt::format("cam {}", i);
    ASSERT_TRUE(store_.hub_channels->Update(ctx_, *hc));
    std::this_thread::sleep_for(50ms);  // the pace of the writes, not a wait for a state
    loaded = log.Count("managed streams are unchanged") > loaded_before;
  }
  EXPECT_TRUE(loaded) << "no load while the changes kept coming";
}

// A save that changes nothing a pull uses (the camera renamed, as the
// Basic tab saves it: its hub channel and its device) hands the supervisor
// nothing and says nothing at info; the next line about the stream names
// the camera as it is called now.
TEST_F(MediaServiceTest, ARenameRestartsNoPullAndShowsInTheNextLineAboutTheStream) {
  testing::LogCapture log;
  Camera cam = RunningCamera();
  ASSERT_TRUE(Running(cam.main));
  capture_.End(cam.main);
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return log.Contains(fmt::format("Restarting frame capture for {} (\"cam\") in 1s", cam.main)); }));
  const size_t loads = supervisor_->LoadCount();
  const int unchanged = log.Count("managed streams are unchanged");
  const std::string info_before = log.Text();

  const Ctx user = session::WithOrigin(ctx_, "user");
  auto hc = store_.hub_channels->GetByID(ctx_, cam.hub_channel);
  ASSERT_TRUE(hc);
  hc->Name = "Porch";
  ASSERT_TRUE(store_.hub_channels->Update(user, *hc));
  auto device = store_.devices->GetByID(ctx_, cam.device.ID);
  ASSERT_TRUE(device);
  device->Name = "Porch";
  ASSERT_TRUE(store_.devices->Update(user, *device));
  ASSERT_TRUE(testing::WaitUntil([&] { return log.Count("managed streams are unchanged") > unchanged; }));
  EXPECT_EQ(supervisor_->LoadCount(), loads) << "no pull restarts";
  // Nothing at info since the saves.
  const std::string since = log.Text().substr(info_before.size());
  EXPECT_EQ(since.find("[INFO]"), std::string::npos) << since;

  clock_.Advance(1s);  // the capture's restart, in a line of its own
  ASSERT_TRUE(testing::WaitUntil([&] {
    return log.Contains(fmt::format("Restarted frame capture for {} (\"Porch\")", cam.main));
  })) << log.Text();
  EXPECT_EQ(capture_.AddCount(cam.main), 1u);
}

// Every record a stream's address is built from is followed, whoever wrote
// it: the camera profile's address, the device's user name and password.
// Each edit gives a load with the new address; the other camera's pull is
// handed the same config, so the supervisor keeps it running.
TEST_F(MediaServiceTest, EditsOfTheCameraRecordsReloadTheStreams) {
  MakeHub();
  Camera cam = AddCamera();
  Camera other = AddCamera();
  Start();
  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  const StreamConfig untouched = supervisor_->LastLoad().at(other.main);

  auto device = store_.devices->GetByID(ctx_, cam.device.ID);
  ASSERT_TRUE(device) << device.error().Message();
  models::Profile main = device->Channels.at(0).Profiles.at(0);
  struct Edit {
    std::string what;
    std::function<Status()> write;
    std::string source;
  } edits[] = {
      {"the profile's address",
       [&] {
         main.URL = "rtsp://other.local:8554/main";
         return store_.profiles->Update(session::WithOrigin(ctx_, "user"), main);
       },
       "rtsp://admin:cam-secret@other.local:8554/main"},
      {"the device's password",
       [&] {
         device->Password = "new-secret";
         return store_.devices->Update(session::WithOrigin(ctx_, "user"), *device);
       },
       "rtsp://admin:new-secret@other.local:8554/main"},
      {"the device's user name, from the cloud",
       [&] {
         device->Username = "viewer";
         return store_.devices->Update(session::WithOrigin(ctx_, "sync"), *device);
       },
       "rtsp://viewer:new-secret@other.local:8554/main"},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    ASSERT_TRUE(e.write());
    EXPECT_TRUE(testing::WaitUntil([&] {
      auto set = supervisor_->LastLoad();
      return set.contains(cam.main) && set.at(cam.main).SourceURL == e.source;
    }));
    auto set = supervisor_->LastLoad();
    ASSERT_TRUE(set.contains(other.main));
    EXPECT_TRUE(set.at(other.main) == untouched);
  }
}

// Motion read straight from a sub-stream the hub does not pull follows an
// edit of that stream's address and of the camera's login, though the pull
// of the main stream goes on.
TEST_F(MediaServiceTest, ACaptureStraightFromTheCameraFollowsItsAddressAndLogin) {
  MakeHub();
  Camera cam = AddCamera({MakeProfile("sub", 640, 360)});
  Start();
  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  supervisor_->Connect(cam.main, dir_.Join("seg"));
  ASSERT_TRUE(Running(cam.main));
  EXPECT_EQ(capture_.Source(cam.main)->URL, "rtsp://admin:cam-secret@cam.local:554/sub");

  auto device = store_.devices->GetByID(ctx_, cam.device.ID);
  ASSERT_TRUE(device);
  models::Profile sub = device->Channels.at(0).Profiles.at(1);
  ASSERT_EQ(sub.Name, "sub");
  sub.URL = "rtsp://cam.local:8554/low";
  ASSERT_TRUE(store_.profiles->Update(session::WithOrigin(ctx_, "user"), sub));
  EXPECT_TRUE(testing::WaitUntil([&] {
    return Captured(cam.main) && capture_.Source(cam.main)->URL == "rtsp://admin:cam-secret@cam.local:8554/low";
  }));
  device->Password = "new-secret";
  ASSERT_TRUE(store_.devices->Update(session::WithOrigin(ctx_, "user"), *device));
  EXPECT_TRUE(testing::WaitUntil([&] {
    return Captured(cam.main) && capture_.Source(cam.main)->URL == "rtsp://admin:new-secret@cam.local:8554/low";
  }));
  EXPECT_TRUE(Running(cam.main));
}

// A "ready" lost to a full event queue is made good from the supervisor's
// handles once the backlog is handled.
TEST_F(MediaServiceTest, LostReadyEventIsRecoveredFromTheSupervisor) {
  MakeHub();
  Camera first = AddCamera();
  Camera second = AddCamera();
  Start();
  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  capture_.Block(true);  // the listener stalls in the first capture start
  supervisor_->Connect(first.main, dir_.Join("seg1"));
  for (int i = 0; i < 40; ++i) supervisor_->Publish(NewUUID() + "/" + NewUUID(), kStreamEventRemoved);
  supervisor_->Connect(second.main, dir_.Join("seg2"));  // its "ready" is dropped
  capture_.Block(false);
  ASSERT_TRUE(Running(first.main));
  EXPECT_TRUE(Running(second.main));
}

TEST_F(MediaServiceTest, StaleEndOfAnEarlierConnectionKeepsThePipelines) {
  // Stream events are handled one after the other, each announced first.
  std::atomic<int> handled{0};
  ingest_changed_ = [&] { ++handled; };
  Camera cam = RunningCamera();
  ASSERT_TRUE(Running(cam.main));
  // The pull reconnected; its "not_ready" and "ready" were both lost, and
  // a late "removed" of the earlier connection arrives.
  supervisor_->Disconnect(cam.main, kStreamEventNotReady, false);
  auto fresh = supervisor_->Connect(cam.main, dir_.Join("seg2"), false);
  ASSERT_TRUE(media_->LoadCurrentHubStreams());  // reconciles with the handles
  ASSERT_TRUE(testing::WaitUntil([&] { return fresh->Segments()->HasHook(); }))
      << "the recorder moved to the new connection's segments";
  const int before = handled.load();
  supervisor_->Publish(cam.main, kStreamEventNotReady);
  // An event of another stream after it: once that one is announced, the
  // stale one has been dealt with.
  supervisor_->Publish(NewUUID() + "/" + NewUUID(), kStreamEventRemoved);
  ASSERT_TRUE(testing::WaitUntil([&] { return handled.load() == before + 2; }));
  EXPECT_TRUE(Captured(cam.main) && Processed(cam.main) && HasRecorder(cam.main));
}

// A recording stream whose event recorder cannot start keeps only the
// newest segments instead of filling the disk.
TEST_F(MediaServiceTest, RecordingStreamWithoutEventRecorderKeepsItsSegmentFolderBounded) {
  testing::LogCapture log;
  MakeHub();
  Camera cam = AddCamera();
  Start();
  processing_.refuse_subscribe_ = true;  // the recorder cannot subscribe to motion results
  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  auto handle = supervisor_->Connect(cam.main, dir_.Join("seg"));
  // The bound is in place once the segment recorder reports to it; the event
  // recorder that failed to start had its turn at the hook before the line.
  ASSERT_TRUE(
      testing::WaitUntil([&] { return log.Contains("No event recorder runs for") && handle->Segments()->HasHook(); }));
  EXPECT_FALSE(HasRecorder(cam.main));
  for (int n = 0; n < 12; ++n) handle->Segments()->Complete(n);
  EXPECT_EQ(handle->Segments()->Files(), 3u) << "MaxSegments of the event settings";
  supervisor_->Disconnect(cam.main);
  ASSERT_TRUE(testing::WaitUntil([&] { return !handle->Segments()->HasHook(); }));
}

// ---------------------------------------------------------------------------
// Settings, publishers and Close

TEST_F(MediaServiceTest, ApplyHubChannelConfigTriesEveryStream) {
  MakeHub();
  Camera cam = AddCamera({MakeProfile("sub", 640, 360)}, {"sub"});
  Start();
  auto missing = media_->ApplyHubChannelConfig(ctx_, cam.hub_channel);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            fmt::format("reading config of hub channel {}: record not found", cam.hub_channel));
  EXPECT_TRUE(Is(missing.error(), kRecordNotFound));

  auto stored = store_.configs->GetOrCreate(ctx_, cam.hub_channel);
  ASSERT_TRUE(stored);
  stored->History = 800;
  stored->MotionDetectionMask = R"([{"x":1,"y":2,"width":3,"height":4}])";
  ASSERT_TRUE(store_.configs->Update(ctx_, *stored));
  processing_.refuse_.insert(cam.sub);
  auto applied = media_->ApplyHubChannelConfig(ctx_, cam.hub_channel);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Message(), fmt::format("applying motion config to {}: refused", cam.sub));
  auto main = processing_.Applied(cam.main);
  ASSERT_TRUE(main) << "the other stream is still applied";
  EXPECT_EQ(std::get<int64_t>(main->Parameters.at("history")), 800);
  EXPECT_EQ(std::get<std::vector<fp::MaskZone>>(main->Parameters.at("mask_zones")),
            (std::vector<fp::MaskZone>{{1, 2, 3, 4}}));
  EXPECT_TRUE(media_->RestartFramePipelines(true)) << "no ready path";
}

TEST(MotionProcessorConfig, StoredValuesOverDefaults) {
  testing::LogCapture log;
  auto defaults = MotionProcessorConfig(nullptr, 5);
  EXPECT_EQ(std::get<int64_t>(defaults.Parameters.at("history")), 500);
  EXPECT_EQ(std::get<double>(defaults.Parameters.at("var_threshold")), 16.0);
  EXPECT_TRUE(std::get<std::vector<fp::MaskZone>>(defaults.Parameters.at("mask_zones")).empty());
  EXPECT_EQ(std::get<int64_t>(defaults.Parameters.at("mask_grid_width")), 16);
  EXPECT_EQ(std::get<int64_t>(defaults.Parameters.at("mask_grid_height")), 16);
  EXPECT_EQ(defaults.MaxProcessingTimeMs, 200);
  EXPECT_EQ(defaults.FrameSkipCount, 0);
  EXPECT_EQ(defaults.FrameRate, 5);
  EXPECT_TRUE(defaults.UseGPU);

  models::HubChannelConfig zeros;
  zeros.HubChannelID = "hc-1";
  zeros.History = 0;
  zeros.VarThreshold = 0;
  zeros.MaxProcessingTimeMs = 0;
  zeros.FrameSkipCount = 2;
  zeros.MotionDetectionMask = R"({"x":1})";
  auto c = MotionProcessorConfig(&zeros, 2);
  EXPECT_EQ(std::get<int64_t>(c.Parameters.at("history")), 500);
  EXPECT_EQ(std::get<double>(c.Parameters.at("var_threshold")), 16.0);
  EXPECT_EQ(c.MaxProcessingTimeMs, 200);
  EXPECT_EQ(c.FrameSkipCount, 2);
  EXPECT_TRUE(std::get<std::vector<fp::MaskZone>>(c.Parameters.at("mask_zones")).empty());
  EXPECT_EQ(log.Count("Ignoring unreadable motion mask of hub channel hc-1"), 1);
}

TEST_F(MediaServiceTest, PublishersAreKeyedByPathAndNameAndStopWithTheirStream) {
  MakeHub();
  Camera cam = AddCamera();
  Start();
  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  const std::string target = "rtsp://127.0.0.1:1/live";
  EXPECT_EQ(media_->PublishStream("", {.URL = target}).error().Message(), "empty path name not allowed");
  EXPECT_EQ(media_->PublishStream(cam.main, {}).error().Message(), "empty RTSP URL not allowed");
  EXPECT_EQ(media_->PublishStream(cam.main, {.URL = target}).error().Message(),
            fmt::format("stream {} (\"cam\") is not ready", cam.main));
  supervisor_->Connect(cam.main, dir_.Join("seg"));
  ASSERT_TRUE(Running(cam.main));
  ASSERT_TRUE(media_->PublishStream(cam.main, {.URL = target}));
  ASSERT_TRUE(media_->PublishStream(cam.main, {.URL = target, .Name = "cloud"}));
  EXPECT_EQ(media_->PublishStream(cam.main, {.URL = target, .Name = "cloud"}).error().Message(),
            fmt::format("already publishing stream {} to cloud", cam.main));
  EXPECT_TRUE(media_->IsPublisherActive(cam.main, "default"));
  EXPECT_FALSE(media_->IsPublisherActive(cam.main, ""));
  EXPECT_EQ(media_->StopPublishing(cam.main, "").error().Message(),
            fmt::format("no publisher found for stream {} to ", cam.main));
  EXPECT_EQ(media_->GetPublishersStatus().size(), 2u);
  ASSERT_TRUE(media_->StopPublishing(cam.main, "default"));
  EXPECT_FALSE(media_->IsPublisherActive(cam.main, "default"));

  supervisor_->Disconnect(cam.main, kStreamEventRemoved);
  ASSERT_TRUE(testing::WaitUntil([&] { return media_->GetPublishersStatus().empty(); }));
}

TEST_F(MediaServiceTest, CloseEndsListenersRestartsAndTheSupervisor) {
  Camera cam = RunningCamera();
  ASSERT_TRUE(Running(cam.main));
  ASSERT_TRUE(media_->PublishStream(cam.main, {.URL = "rtsp://127.0.0.1:1/live"}));
  capture_.End(cam.main);
  ASSERT_EQ(clock_.PendingTimers(), 1u);
  const size_t loads = supervisor_->LoadCount();
  media_->Close();
  EXPECT_EQ(supervisor_->closed_, 1);
  EXPECT_EQ(supervisor_->Subscribers(), 0u);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_TRUE(media_->GetPublishersStatus().empty());
  capture_.End(cam.main);
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "no restart after Close";
  auto hc = store_.hub_channels->GetByID(ctx_, cam.hub_channel);
  ASSERT_TRUE(store_.hub_channels->Update(ctx_, *hc));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(supervisor_->LoadCount(), loads) << "no listener after Close";
  media_->Close();
  EXPECT_EQ(supervisor_->closed_, 1);
}

// Without a change notifier nothing is followed, stream events included.
TEST_F(MediaServiceTest, WithoutNotifierNoListenerRuns) {
  MakeHub();
  Camera cam = AddCamera();
  Start(true, /*notifier=*/false);
  ASSERT_TRUE(media_->LoadCurrentHubStreams());
  supervisor_->Connect(cam.main, dir_.Join("seg"));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(Captured(cam.main));
}

}  // namespace
}  // namespace brisol::services
