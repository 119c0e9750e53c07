// Snapshot analysis over a real store: one reconcile per burst of changes,
// a changed camera password restarting only that job, a refusing snapshot
// endpoint left for the stream after one warning, at most two ffmpeg
// children for three jobs due together, and the picture with its metadata
// at the fake cloud's object store.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "app/change_listeners.h"
#include "capture_fixture.h"
#include "clients/cloud_fixture.h"
#include "clients/platform_clients.h"
#include "logger/stream_names.h"
#include "services/stills/snapshot_analysis_service.h"
#include "services/uploads/workflow_asset_service.h"
#include "support/child_processes.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/testcam.h"

namespace brisol::services {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RecordingAnalyzer : public WorkflowAnalyzeServiceInterface {
 public:
  struct Call {
    std::string workflow_id, file_name, content_type, metadata;
    int64_t size = 0;
  };
  Result<AnalyzeResult> AnalyzeUpload(const Ctx&, const std::string& workflow_id, const std::string& file_name,
                                      const std::string& content_type, const std::string& metadata, std::istream&,
                                      int64_t size) override {
    std::lock_guard lock(mu_);
    calls_.push_back({workflow_id, file_name, content_type, metadata, size});
    return AnalyzeResult{.AssetID = "a", .SessionID = "s", .Status = "ok"};
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Count() const { return Calls().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

TEST(SnapshotMetadataText, UTCToTheSecondAfterIdAndSource) {
  // 09:30:15.6 in a zone one hour ahead of UTC.
  const auto t = std::chrono::sys_days(std::chrono::year(2025) / 6 / 2) + 8h + 30min + 15s + 600ms;
  EXPECT_EQ(SnapshotMetadata("hc-1", std::chrono::time_point_cast<std::chrono::system_clock::duration>(t)),
            R"({"cameraId":"hc-1","source":"snapshot","capturedAt":"2025-06-02T08:30:15Z"})");
}

class SnapshotAnalysisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.Join("store"));
    store_.Open(dir_.Join("store"));
    if (HasFatalFailure()) return;
    data_.emplace(store_, nullptr);
    hub_id_ = SeedHub(store_);
    picture_ = MakeJPEG(dir_.Join("cam.jpg"), "testsrc=size=1920x1080");
  }
  void TearDown() override {
    if (service_) service_->Stop();
    EXPECT_EQ(log_.Text().find(kCameraPassword), std::string::npos);
  }

  // `ingest`: the hub's streams, with no relay (the hub pulls the camera
  // itself at once); none for cameras whose address is a picture file.
  void StartService(Clock* clock = nullptr, IngestRelay* ingest = nullptr) {
    auto changes = app::SubscriptionOf(app::ListenerId::kSnapshotAnalysis, store_.notifier.get());
    if (clock == nullptr) changes.Debounce = 100ms;
    service_ = std::make_unique<SnapshotAnalysisService>(SnapshotAnalysisDeps{
        .Hubs = &data_->hubs,
        .Ingest = ingest,
        .Changes = changes,
        .Analyzer = &analyzer_,
        .TimerClock = clock,
        .IngestWaitLimit = 0s,
    });
    ASSERT_TRUE(service_->Start(Ctx::Background()));
  }

  CameraSetup Analysed(const std::string& name, int64_t interval = 3600) {
    return {
        .name = name, .url = picture_, .snapshot_analysis = true, .workflow = NewUUID(), .interval_seconds = interval};
  }

  testing::LogCapture log_;
  testing::TempDir dir_;
  HubStore store_;
  std::optional<DataServices> data_;
  std::string hub_id_, picture_;
  RecordingAnalyzer analyzer_;
  TestIngest ingest_;
  std::unique_ptr<SnapshotAnalysisService> service_;
};

TEST_F(SnapshotAnalysisTest, TenChangesInABurstCauseOneReconcileTwoSecondsAfterTheFirst) {
  FakeClock clock;
  StartService(&clock);
  EXPECT_EQ(service_->Reconciles(), 1);
  for (int i = 0; i < 10; ++i) {
    store_.notifier->Publish(
        {.ObjectID = NewUUID(), .ObjectType = "hubChannel", .Operation = "UPDATE", .Origin = "user"});
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return clock.PendingTimers() == 1; }));
  clock.Advance(1999ms);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(1ms);
  ASSERT_TRUE(testing::WaitUntil([&] { return service_->Reconciles() == 2; }));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(10s);
  EXPECT_EQ(service_->Reconciles(), 2);
}

TEST_F(SnapshotAnalysisTest, NewCameraPasswordRestartsOnlyThatJobAndANewNameNone) {
  const SeededCamera a = SeedCamera(store_, hub_id_, Analysed("A"));
  const SeededCamera b = SeedCamera(store_, hub_id_, Analysed("B"));
  // Analysis on, but no workflow: no job and no line.
  CameraSetup plain = Analysed("C");
  plain.workflow.clear();
  SeedCamera(store_, hub_id_, plain);
  StartService();
  ASSERT_TRUE(testing::WaitUntil([&] { return analyzer_.Count() == 2; }, 20s)) << log_.Text();
  EXPECT_EQ(service_->Jobs().size(), 2u);
  for (const auto& call : analyzer_.Calls()) {
    EXPECT_EQ(call.file_name, "snapshot.jpg");
    EXPECT_EQ(call.content_type, "image/jpeg");
  }

  auto device = store_.repos.Devices->GetByID(Ctx::Background(), a.device_id);
  ASSERT_TRUE(device);
  device->Password = "A-new-Secret";
  ASSERT_TRUE(store_.repos.Devices->Update(Ctx::Background(), *device));
  ASSERT_TRUE(testing::WaitUntil([&] {
    return log_.Count("Started snapshot analysis of channel " + a.hub_channel_id + " (\"A\")") == 2;
  })) << log_.Text();
  EXPECT_EQ(log_.Count("Stopped snapshot analysis of channel " + a.hub_channel_id + " (\"A\")"), 1);
  EXPECT_EQ(log_.Count("Started snapshot analysis of channel " + b.hub_channel_id + " (\"B\")"), 1);
  EXPECT_EQ(log_.Count("Stopped snapshot analysis of channel " + b.hub_channel_id), 0);
  EXPECT_EQ(log_.Count("(\"C\")"), 0);
  EXPECT_EQ(service_->Jobs().at(a.hub_channel_id).camera.Password, "A-new-Secret");
  EXPECT_EQ(service_->Jobs().count(b.hub_channel_id), 1u);

  // A new name restarts no job; the lines about the camera take it.
  const int reconciles = service_->Reconciles();
  auto hc = store_.repos.HubChannels->GetByID(Ctx::Background(), b.hub_channel_id);
  ASSERT_TRUE(hc);
  hc->Name = "Gate";
  ASSERT_TRUE(store_.repos.HubChannels->Update(Ctx::Background(), *hc));
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return logger::StreamLabelText(b.hub_channel_id) == b.hub_channel_id + " (\"Gate\")"; }, 20s));
  // Reconciles run one after the other: once a later one has started, the
  // one that read the new name is over.
  store_.notifier->Publish(
      {.ObjectID = NewUUID(), .ObjectType = "hubChannel", .Operation = "UPDATE", .Origin = "user"});
  ASSERT_TRUE(testing::WaitUntil([&] { return service_->Reconciles() > reconciles + 1; }, 20s));
  EXPECT_EQ(log_.Count("snapshot analysis of channel " + b.hub_channel_id), 1) << log_.Text();
}

TEST_F(SnapshotAnalysisTest, RefusingSnapshotEndpointLeftForTheStreamWithOneWarning) {
  testing::HttpTestServer server([](const testing::RecordedRequest&) {
    return testing::CannedReply{.status = 401, .headers = {{"WWW-Authenticate", "Digest realm=\"x\", nonce=\"1\""}}};
  });
  CameraSetup setup = Analysed("door", 1);
  setup.snapshot_url = server.BaseUrl() + "snap.jpg";
  SeedCamera(store_, hub_id_, setup);
  StartService();
  ASSERT_TRUE(testing::WaitUntil([&] { return analyzer_.Count() >= 3; }, 30s)) << log_.Text();
  EXPECT_EQ(log_.Count("rejected the camera credentials, using the stream until the camera changes"), 1);
  EXPECT_EQ(log_.Count("from the camera, analysing it"), static_cast<int>(log_.Count("Captured snapshot")));
  // The endpoint was asked in the first cycle only: once without
  // credentials, once answering its Digest challenge.
  EXPECT_EQ(server.RequestCount(), 2u);
  EXPECT_TRUE(server.LastRequest().Header("Authorization").starts_with("Digest "));
}

TEST_F(SnapshotAnalysisTest, ThreeJobsDueTogetherIntegrationRunAtMostTwoFFmpegChildren) {
  auto cam = testing::TestCam::Start({.width = 640, .height = 360, .fps = 10, .gop = 20});
  ASSERT_TRUE(cam) << cam.error().Message();
  for (const char* name : {"one", "two", "three"}) {
    CameraSetup setup = Analysed(name);
    setup.url = (*cam)->URL();
    setup.user = setup.password = "";
    SeedCamera(store_, hub_id_, setup);
  }
  StartService(nullptr, &ingest_);
  int most = 0;
  testing::WaitUntil(
      [&] {
        most = std::max(most, testing::CountChildren("ffmpeg"));
        return analyzer_.Count() >= 3;
      },
      60s);
  EXPECT_EQ(analyzer_.Count(), 3u) << log_.Text();
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 2);
}

// Twenty cameras share a couple of threads: a job has no thread of its
// own, and waits between its cycles on a timer. Each capture runs ffmpeg
// with a reader of its standard error, so the process grows by a few
// threads at most while the jobs run, never by one per camera.
TEST_F(SnapshotAnalysisTest, TwentyCamerasShareTheThreadsOfTwoCaptures) {
  constexpr int kCameras = 20;
  for (int i = 0; i < kCameras; ++i) SeedCamera(store_, hub_id_, Analysed(fmt::format("cam {}", i)));
  const int before = ThreadsNamed("");
  StartService();
  int most_jobs = 0;
  int most = 0;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        most_jobs = std::max(most_jobs, ThreadsNamed("snapshot-job"));
        most = std::max(most, ThreadsNamed(""));
        return analyzer_.Count() >= static_cast<size_t>(kCameras);
      },
      120s))
      << log_.Text();
  EXPECT_EQ(service_->Jobs().size(), static_cast<size_t>(kCameras));
  EXPECT_GE(most_jobs, 1);
  EXPECT_LE(most_jobs, 2);
  EXPECT_LT(most - before, kCameras / 2) << "threads before: " << before << ", at most: " << most;
}

class SnapshotAnalysisCloudIntegration : public clients::CloudIntegration {};

TEST_F(SnapshotAnalysisCloudIntegration, PictureAndMetadataReachTheStore) {
  AddSecret(kCameraPassword);
  fs::create_directories(dir_.Join("store"));
  HubStore store;
  store.Open(dir_.Join("store"));
  DataServices data(store, nullptr);
  const std::string hub_id = SeedHub(store);
  const std::string workflow_id = NewUUID();
  const std::string record = R"({"kind": "workflows", "record": {"id": ")" + workflow_id +
                             R"(", "name": "door", "configurationId": ")" + NewUUID() +
                             R"(", "ingest": {"video": {"enabled": false}, "image": {"enabled": true},
                                 "stream": {"enabled": false}}}})";
  ASSERT_TRUE(cloud_->Call("POST", "/platform/records", record));
  const std::string picture = MakeJPEG(dir_.Join("cam.jpg"), "testsrc=size=1920x1080");
  const SeededCamera cam = SeedCamera(
      store, hub_id,
      {.name = "door", .url = picture, .snapshot_analysis = true, .workflow = workflow_id, .interval_seconds = 3600});
  clients::WorkflowAssetClient asset_client(clients_->Platform());
  clients::WorkflowClient workflow_client(clients_->Platform());
  WorkflowAssetService assets(store.repos.HubChannels.get(), &asset_client, &workflow_client, Transfer());
  SnapshotAnalysisService service(
      {.Hubs = &data.hubs,
       .Changes = app::SubscriptionOf(app::ListenerId::kSnapshotAnalysis, store.notifier.get()),
       .Analyzer = &assets});
  ASSERT_TRUE(service.Start(ctx_));
  std::vector<testing::StoredObject> objects;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        auto got = cloud_->Objects();
        if (got) objects = *got;
        return !objects.empty() && !Journal("PostV1ApiWorkflowsWorkflowIdExecute").empty();
      },
      30s))
      << log_.Text();
  service.Stop();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].content_type, "image/jpeg");
  std::string metadata;
  for (const auto& [name, value] : objects[0].metadata) {
    if (name == "asset-metadata") metadata = value;
  }
  EXPECT_TRUE(std::regex_match(metadata,
                               std::regex(R"(\{"cameraId":")" + cam.hub_channel_id +
                                          R"(","source":"snapshot","capturedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})")))
      << metadata;
  const std::string stored = testing::ReadFile(objects[0].file);
  const std::string copy = dir_.Join("stored.jpg");
  testing::WriteFile(copy, stored);
  EXPECT_EQ(ProbeSize(copy), "1280x720");
}

}  // namespace
}  // namespace brisol::services
