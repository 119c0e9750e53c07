// Camera thumbnails over a real store: a picture of the test camera fitted
// into 640x480 and uploaded to the fake cloud's object store, grey pictures
// refused while letterboxed ones pass, a failed upload retried within the
// cycle, the channel's folder removed when the camera leaves the hub, and
// Stop during a retry pause.
#include "services/stills/thumbnail_service.h"
#include "app/change_listeners.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "capture_fixture.h"
#include "clients/cloud_fixture.h"
#include "clients/core_clients.h"
#include "services/stills/capture_jobs.h"
#include "services/stills/jpeg_check.h"
#include "support/log_capture.h"
#include "support/testcam.h"

namespace brisol::services {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The daemon ends by _exit with its services stopped but not destroyed: a
// pool thread that left while the jobs ran must not wait there to be joined
// (the thread checker reports such a thread as leaked when the process ends,
// so this test fails there through the test program's exit status).
TEST(ScheduledJobs, AThreadThatLeftWhileTheJobsRanIsNotLeftToBeJoined) {
  struct Target {
    int n = 0;
    bool operator==(const Target&) const = default;
  };
  struct State {};
  // Two steps that wait for each other: the pool must hold two threads.
  static std::atomic<int> arrived{0};
  static auto* kept = new ScheduledJobs<Target, State>(
      RealClock(), "kept-job", 2, {.step = [](const Ctx&, const Target&, State&) -> std::optional<Clock::Duration> {
        arrived++;
        for (int i = 0; i < 500 && arrived.load() < 2; ++i) std::this_thread::sleep_for(10ms);
        return std::nullopt;
      }});
  kept->Apply(Ctx::Background(), {{"a", {1}}, {"b", {2}}});
  for (int i = 0; i < 500 && arrived.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(arrived.load(), 2);
  // The second thread leaves once both are idle; one stays.
  for (int i = 0; i < 500 && ThreadsNamed("kept-job") > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ThreadsNamed("kept-job"), 1);
  kept->StopAll();
}

TEST(GrayFrame, ContentBoxAndShares) {
  auto picture = [](int w, int h, auto pixel) {
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const uint8_t v = pixel(x, y);
        std::fill_n(rgb.begin() + (static_cast<size_t>(y) * w + x) * 3, 3, v);
      }
    }
    return rgb;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> rgb;
    bool gray;
  };
  const Case cases[] = {
      {"uniform 0x80", picture(64, 48, [](int, int) { return 128; }), true},
      {"grey 16:9 between black bars", picture(64, 48, [](int, int y) { return y < 6 || y >= 42 ? 0 : 128; }), true},
      {"black everywhere", picture(64, 48, [](int, int) { return 0; }), false},
      {"a bright tenth", picture(64, 48, [](int x, int) { return x < 7 ? 250 : 128; }), false},
      {"just at 95 %", picture(100, 1, [](int x, int) { return x < 5 ? 250 : 128; }), true},
  };
  for (const Case& c : cases) {
    const int w = c.rgb.size() == 300 ? 100 : 64;
    const int h = c.rgb.size() == 300 ? 1 : 48;
    EXPECT_EQ(IsGrayRGB(c.rgb.data(), w, h), c.gray) << c.name;
  }
}

class ThumbnailIntegration : public clients::CloudIntegration {
 protected:
  void SetUp() override {
    clients::CloudIntegration::SetUp();
    if (HasFatalFailure()) return;
    AddSecret(kCameraPassword);
    fs::create_directories(dir_.Join("store"));
    store_.Open(dir_.Join("store"));
    if (HasFatalFailure()) return;
    data_.emplace(store_, nullptr);
    hub_id_ = SeedHub(store_);
    thumbnails_client_.emplace(clients_->Core(), Transfer());
    uploads_ = NewThumbnailUploadClient(*thumbnails_client_);
  }
  void TearDown() override {
    service_.reset();
    clients::CloudIntegration::TearDown();
  }

  void StartService(bool upload, Clock::Duration retry_delay = 200ms,
                    const std::function<void(ThumbnailServiceDeps&)>& adjust = {}) {
    auto changes = app::SubscriptionOf(app::ListenerId::kThumbnails, store_.notifier.get());
    changes.Debounce = 100ms;
    ThumbnailServiceDeps deps{
        .Hubs = &data_->hubs,
        .Changes = changes,
        .Files = &files_,
        .Uploads = upload ? uploads_.get() : nullptr,
        .RetryDelay = retry_delay,
    };
    if (adjust) adjust(deps);
    service_ = std::make_unique<ThumbnailService>(std::move(deps));
    ASSERT_TRUE(service_->Start(ctx_));
  }

  std::string Folder(const SeededCamera& cam) const {
    return dir_.Join("data/snapshots/" + cam.device_id + "/" + cam.channel_id);
  }

  int Puts() { return static_cast<int>(Journal("PutObject").size()); }

  HubStore store_;
  std::optional<DataServices> data_;
  std::string hub_id_;
  SnapshotFiles files_{dir_.Join("data")};
  std::optional<clients::ThumbnailsClient> thumbnails_client_;
  std::unique_ptr<ThumbnailUploadClient> uploads_;
  // For the tests that move the time on themselves.
  FakeClock clock_;
  TestIngest ingest_;
  std::unique_ptr<ThumbnailService> service_;
};

TEST_F(ThumbnailIntegration, TestCameraPictureStoredUploadedAndRemovedWithTheCamera) {
  auto cam = testing::TestCam::Start({.user = kCameraUser, .password = kCameraPassword});
  ASSERT_TRUE(cam) << cam.error().Message();
  const SeededCamera seeded = SeedCamera(store_, hub_id_, {.url = (*cam)->URL(), .width = 320, .height = 240});
  // No relay runs here: the hub pulls the camera itself.
  StartService(true, 200ms, [&](ThumbnailServiceDeps& deps) {
    deps.Ingest = &ingest_;
    deps.IngestWaitLimit = 0s;
  });
  const std::string latest = Folder(seeded) + "/latest.jpg";
  ASSERT_TRUE(testing::WaitUntil([&] { return Puts() >= 1; }, 40s)) << log_.Text();
  EXPECT_EQ(ProbeSize(latest), "640x480");
  auto objects = cloud_->Objects();
  ASSERT_TRUE(objects) << objects.error().Message();
  ASSERT_EQ(objects->size(), 1u);
  EXPECT_EQ(objects->at(0).content_type, "image/jpeg");
  EXPECT_EQ(objects->at(0).sha256, [&] {
    std::string out;
    testing::RunCommand("sha256sum '" + latest + "'", &out);
    return out.substr(0, 64);
  }());
  EXPECT_NE(objects->at(0).key.find(seeded.channel_id), std::string::npos) << objects->at(0).key;

  // The camera leaves the hub: its folder goes, the device's stays.
  ASSERT_TRUE(store_.repos.HubChannels->SoftDelete(ctx_, seeded.hub_channel_id));
  ASSERT_TRUE(testing::WaitUntil([&] { return !fs::exists(Folder(seeded)); }));
  EXPECT_TRUE(fs::exists(dir_.Join("data/snapshots/" + seeded.device_id)));
  EXPECT_TRUE(service_->Jobs().empty());
  EXPECT_EQ(log_.Count("Stopped thumbnails for device " + seeded.device_id + " channel " + seeded.channel_id +
                       " (\"camera\"): no longer streamed by this hub"),
            1);
}

// A camera that sends Motion JPEG: its picture comes from the hub's own pull
// of it, as for any other codec.
TEST_F(ThumbnailIntegration, MotionJPEGCameraPictureStored) {
  auto cam = testing::TestCam::Start(
      {.codec = "mjpeg", .width = 640, .height = 360, .user = kCameraUser, .password = kCameraPassword});
  ASSERT_TRUE(cam) << cam.error().Message();
  const SeededCamera seeded = SeedCamera(store_, hub_id_, {.url = (*cam)->URL(), .width = 640, .height = 360});
  StartService(false, 200ms, [&](ThumbnailServiceDeps& deps) {
    deps.Ingest = &ingest_;
    deps.IngestWaitLimit = 0s;
  });
  const std::string latest = Folder(seeded) + "/latest.jpg";
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(latest); }, 40s)) << log_.Text();
  EXPECT_EQ(ProbeSize(latest), "640x480");
  EXPECT_FALSE(*IsGrayFrame(latest));
  EXPECT_EQ(ingest_.Pulls().size(), 1u);
}

TEST_F(ThumbnailIntegration, GreyRefusedLetterboxAccepted) {
  const std::string wide = MakeJPEG(dir_.Join("wide.jpg"), "testsrc=size=1280x720");
  const std::string grey = MakeJPEG(dir_.Join("grey.jpg"), "color=0x808080:size=640x360");
  const SeededCamera seeded = SeedCamera(store_, hub_id_, {.url = wide, .user = "", .password = ""});
  StartService(false);
  const std::string latest = Folder(seeded) + "/latest.jpg";
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(latest); }, 20s)) << log_.Text();
  EXPECT_EQ(ProbeSize(latest), "640x480");
  EXPECT_FALSE(*IsGrayFrame(latest));
  const std::string accepted = testing::ReadFile(latest);

  // The camera now delivers a uniform grey picture: refused, the previous
  // one stays; a changed target keeps the channel's folder.
  auto device = store_.repos.Devices->GetByID(ctx_, seeded.device_id);
  ASSERT_TRUE(device);
  models::Profile profile = device->Channels.at(0).Profiles.at(0);
  profile.URL = grey;
  ASSERT_TRUE(store_.repos.Profiles->Update(ctx_, profile));
  ASSERT_TRUE(testing::WaitUntil([&] { return log_.Count("the frame is uniform gray") >= 1; }, 20s)) << log_.Text();
  EXPECT_EQ(testing::ReadFile(latest), accepted);
  // The refused picture is removed right after the line is logged.
  EXPECT_TRUE(testing::WaitUntil([&] { return !fs::exists(Folder(seeded) + "/latest.tmp.jpg"); }, 5s));
}

TEST_F(ThumbnailIntegration, FailedUploadRetriedWithinTheCycleWithoutCapturingAgain) {
  const std::string pic = MakeJPEG(dir_.Join("pic.jpg"), "testsrc=size=640x480");
  ASSERT_TRUE(cloud_->Script({.service = "storage", .op = "PutObject", .status = 500, .body = "no"}));
  const SeededCamera seeded = SeedCamera(store_, hub_id_, {.url = pic});
  StartService(true);
  ASSERT_TRUE(testing::WaitUntil([&] { return Puts() >= 2; }, 20s)) << log_.Text();
  auto objects = cloud_->Objects();
  ASSERT_TRUE(objects);
  EXPECT_EQ(objects->size(), 1u);
  EXPECT_EQ(log_.Count("Retrying thumbnail for device " + seeded.device_id + " channel " + seeded.channel_id +
                       " (\"camera\") in 200ms (retry 1 of 3)"),
            1);
  EXPECT_EQ(log_.Count("Failed to upload thumbnail"), 1);
  // The retry sent the stored picture; the stream was decoded once.
  EXPECT_EQ(log_.Count("Capturing thumbnail for device"), 1);
}

TEST_F(ThumbnailIntegration, UnreachableCloudCostsOneCapturePerCycle) {
  const std::string pic = MakeJPEG(dir_.Join("pic.jpg"), "testsrc=size=640x480");
  ASSERT_TRUE(cloud_->Script({.op = "GetApiThumbnailsUploadUrl", .times = 0, .status = 503}));
  const SeededCamera seeded = SeedCamera(store_, hub_id_, {.url = pic});
  StartService(true, 50ms);
  const std::string latest = Folder(seeded) + "/latest.jpg";
  ASSERT_TRUE(testing::WaitUntil([&] { return log_.Count("Failed to get upload URL") >= 4; }, 20s)) << log_.Text();
  EXPECT_EQ(log_.Count("Retrying thumbnail for device"), 3);
  EXPECT_EQ(log_.Count("Capturing thumbnail for device"), 1);
  EXPECT_TRUE(fs::exists(latest));
}

TEST_F(ThumbnailIntegration, NotSignedInThePictureStaysLocalWithoutRetriesOrErrors) {
  const std::string pic = MakeJPEG(dir_.Join("pic.jpg"), "testsrc=size=640x480");
  ASSERT_TRUE(cloud_->ExpireTokens(/*refresh_too=*/true));
  const SeededCamera seeded = SeedCamera(store_, hub_id_, {.url = pic});
  StartService(true);
  ASSERT_TRUE(testing::WaitUntil([&] { return log_.Count("kept locally: not signed in to the cloud") >= 1; }, 20s))
      << log_.Text();
  EXPECT_TRUE(fs::exists(Folder(seeded) + "/latest.jpg"));
  EXPECT_EQ(log_.Count("Retrying thumbnail"), 0);
  EXPECT_EQ(log_.Count("[ERROR][thumbnail]"), 0) << log_.Text();
  EXPECT_EQ(Puts(), 0);
}

TEST_F(ThumbnailIntegration, StopDuringRetryPauseReturnsAtOnce) {
  const std::string pic = MakeJPEG(dir_.Join("pic.jpg"), "testsrc=size=640x480");
  ASSERT_TRUE(cloud_->Script({.op = "GetApiThumbnailsUploadUrl", .times = 0, .status = 500}));
  SeedCamera(store_, hub_id_, {.url = pic});
  StartService(true, 10min);
  ASSERT_TRUE(testing::WaitUntil([&] { return log_.Count("Retrying thumbnail") >= 1; }, 20s)) << log_.Text();
  const auto began = std::chrono::steady_clock::now();
  service_->Stop();
  // Far below the 10 minutes of the pause.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_TRUE(service_->Jobs().empty());
}

// Many cameras share a few threads: a job has no thread of its own, and at
// most as many captures run at once as the service allows.
TEST_F(ThumbnailIntegration, ManyCamerasShareASmallPoolOfThreads) {
  const std::string pic = MakeJPEG(dir_.Join("pic.jpg"), "testsrc=size=640x480");
  constexpr int kCameras = 12;
  std::vector<SeededCamera> cams;
  for (int i = 0; i < kCameras; ++i)
    cams.push_back(SeedCamera(store_, hub_id_, {.name = fmt::format("cam {}", i), .url = pic}));
  StartService(false, 200ms, [](ThumbnailServiceDeps& deps) {
    deps.MaxConcurrentCaptures = 3;
    deps.FirstRunSpacing = 0ms;
  });
  int most = 0;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        most = std::max(most, ThreadsNamed("thumbnail-job"));
        return std::all_of(cams.begin(), cams.end(),
                           [&](const SeededCamera& c) { return fs::exists(Folder(c) + "/latest.jpg"); });
      },
      60s))
      << log_.Text();
  most = std::max(most, ThreadsNamed("thumbnail-job"));
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 3);
  EXPECT_EQ(service_->Jobs().size(), static_cast<size_t>(kCameras));
}

// Cameras whose jobs start together take their first pictures one after
// another over the period, never all at the same moment: each starts in a
// slot of its own, a spacing apart.
TEST_F(ThumbnailIntegration, FirstRunsOfCamerasStartedTogetherAreSpread) {
  const std::string pic = MakeJPEG(dir_.Join("pic.jpg"), "testsrc=size=640x480");
  constexpr int kCameras = 5;
  for (int i = 0; i < kCameras; ++i) SeedCamera(store_, hub_id_, {.name = fmt::format("cam {}", i), .url = pic});
  StartService(false, 200ms, [&](ThumbnailServiceDeps& deps) {
    deps.TimerClock = &clock_;
    deps.FirstRunSpacing = 10s;
  });
  // The first slot's camera goes at once, each other one a spacing later.
  for (int slot = 1; slot <= kCameras; ++slot) {
    if (slot > 1) clock_.Advance(10s);
    // The slot's capture is stored before the next slot is due.
    ASSERT_TRUE(testing::WaitUntil([&] { return log_.Count("Captured thumbnail for device") == slot; }, 30s))
        << "slot " << slot << "\n"
        << log_.Text();
    EXPECT_EQ(log_.Count("Capturing thumbnail for device"), slot);
  }
}

// An unreachable camera: its first failed capture is written once with its
// cause, its retries and the failures of later cycles go to the debug log
// (an hour later one line counts them), and once it works again a new
// failure is written again.
TEST_F(ThumbnailIntegration, UnreachableCameraIsWrittenOncePerChangeOfState) {
  const std::string pic = dir_.Join("away.jpg");  // not there yet: ffmpeg fails
  const SeededCamera seeded = SeedCamera(store_, hub_id_, {.url = pic, .user = "", .password = ""});
  StartService(false, 30s, [&](ThumbnailServiceDeps& deps) {
    deps.TimerClock = &clock_;
    deps.FirstRunSpacing = 0ms;
  });
  const std::string failed =
      "Failed to capture thumbnail for device " + seeded.device_id + " channel " + seeded.channel_id + " (\"camera\")";
  // Moves the time on once the job waits for it.
  auto advance = [&](Clock::Duration d) {
    ASSERT_TRUE(testing::WaitUntil([&] { return clock_.PendingTimers() == 1; }, 30s));
    clock_.Advance(d);
  };
  // Two whole cycles of four attempts each.
  auto attempts = [&] { return log_.Count(failed); };
  for (int attempt = 1; attempt <= 8; ++attempt) {
    if (attempt > 1) advance(attempt == 5 ? 10min : 30s);
    ASSERT_TRUE(testing::WaitUntil([&] { return attempts() == attempt; }, 30s)) << attempt << "\n" << log_.Text();
  }
  EXPECT_EQ(log_.Count("[WARN][thumbnail]: " + failed + ": exit status 1\nFFmpeg error: "), 1) << log_.Text();
  EXPECT_EQ(log_.Count("[WARN][thumbnail]: Retrying thumbnail"), 1) << log_.Text();
  EXPECT_EQ(log_.Count("[ERROR][thumbnail]"), 0) << log_.Text();

  // Back: the next cycle stores its picture; away again: written again.
  MakeJPEG(pic, "testsrc=size=640x480");
  advance(10min);
  ASSERT_TRUE(testing::WaitUntil([&] { return log_.Count("Captured thumbnail for device") == 1; }, 30s)) << log_.Text();
  fs::remove(pic);
  advance(10min);
  ASSERT_TRUE(testing::WaitUntil([&] { return attempts() == 9; }, 30s)) << log_.Text();
  EXPECT_EQ(log_.Count("[WARN][thumbnail]: " + failed), 2) << log_.Text();
}

}  // namespace
}  // namespace brisol::services
