// Event clips and workflow assets against the fake cloud's platform and
// object store, over HTTPS, with the hub channels in a real store file and
// clips made by ffmpeg: the recording switch, the workflow and "delete
// after upload", what the store received, a refused upload whose error
// echoes the signature, the asset type of an analysis, and the clean-up of
// an analysis its caller gave up on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/thread_start.h"
#include "base/timer_thread.h"
#include "base/uuid.h"
#include "clients/cloud_fixture.h"
#include "clients/platform_clients.h"
#include "eventmanager/recording_manager.h"
#include "media_store.h"
#include "recording/event_fakes.h"
#include "recording/events/clip_journal.h"
#include "services/uploads/event_uploader_service.h"
#include "services/uploads/presigned_upload.h"
#include "services/uploads/workflow_asset_service.h"
#include "support/http_test_server.h"

namespace brisol::services {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

std::string Sha256Sum(const std::string& path) {
  std::string out;
  testing::RunCommand("sha256sum '" + path + "'", &out);
  return out.substr(0, 64);
}

class ClipUploadIntegration : public clients::CloudIntegration {
 protected:
  static void SetUpTestSuite() {
    clips_ = new testing::TempDir();
    const std::string clip = clips_->Join("clip.mp4");
    ASSERT_EQ(testing::RunCommand("ffmpeg -loglevel error -y -f lavfi -i testsrc -t 3 -pix_fmt yuv420p '" + clip + "'"),
              0);
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }

  void SetUp() override {
    clients::CloudIntegration::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(dir_.Join("media"));
    store_.Open(dir_.Join("media"));
    if (HasFatalFailure()) return;
    // A hub with one camera and three hub channels on it.
    models::Hub hub;
    hub.ID = NewUUID();
    hub.Name = "hub";
    ASSERT_TRUE(store_.hubs->CreateOrUpdate(ctx_, hub));
    hub_id_ = hub.ID;
    models::Device device;
    device.Name = "camera";
    device.URL = "rtsp://127.0.0.1:1/main";
    device.DeviceType = "onvif";
    models::Channel channel;
    channel.Name = "channel";
    device.Channels.push_back(channel);
    ASSERT_TRUE(store_.devices->Create(ctx_, device));
    channel_id_ = device.Channels.at(0).ID;
    recording_off_ = AddHubChannel(false, "");
    plain_ = AddHubChannel(true, "");
    workflow_id_ = NewUUID();
    ASSERT_TRUE(cloud_->Call(
        "POST", "/platform/records",
        json{{"kind", "workflows"},
             {"record",
              {{"id", workflow_id_},
               {"name", "people"},
               {"configurationId", NewUUID()},
               {"ingest",
                {{"video", {{"enabled", true}}}, {"image", {{"enabled", true}}}, {"stream", {{"enabled", false}}}}}}}}
            .dump()));
    analysed_ = AddHubChannel(true, workflow_id_);
    asset_client_.emplace(clients_->Platform());
    workflow_client_.emplace(clients_->Platform());
    assets_.emplace(store_.hub_channels.get(), &*asset_client_, &*workflow_client_, Transfer(),
                    [this] { results_changed_++; });
  }

  std::string AddHubChannel(bool recording, const std::string& workflow) {
    models::HubChannel hc;
    hc.HubID = hub_id_;
    hc.ChannelID = channel_id_;
    hc.Name = "hc";
    hc.IsDeviceRecordingEnabled = recording;
    hc.ExternalWorkflowId = workflow;
    EXPECT_TRUE(store_.hub_channels->Create(ctx_, hc));
    return hc.ID;
  }

  // A copy of the test clip in the events folder, as the renderer leaves it.
  eventmanager::RecordedEvent Clip(const std::string& hub_channel_id) {
    const std::string dir = dir_.Join("events/" + hub_channel_id);
    fs::create_directories(dir);
    const std::string name = "event_" + std::to_string(++clip_seq_) + ".mp4";
    fs::copy_file(clips_->Join("clip.mp4"), dir + "/" + name);
    // 14:05:09.750 in a zone two hours ahead of UTC.
    const auto start = std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + 12h + 5min + 9s + 750ms;
    return eventmanager::NewRecordedEvent(hub_channel_id, hub_channel_id + "/main", dir + "/" + name, name,
                                          std::chrono::time_point_cast<std::chrono::system_clock::duration>(start), {});
  }

  std::shared_ptr<EventUploaderService> Uploader(bool delete_after_upload) {
    eventmanager::RuntimeEventRecordingConfig config;
    config.DeleteAfterUpload = delete_after_upload;
    config.OutputPath = dir_.Join("events");
    return NewEventUploaderService(&*assets_, config, hub_id_, Transfer());
  }

  // A clip with its record, as the recorder leaves it once rendered and the
  // manager hands it over: under the record's identity (which the start's
  // scan, running meanwhile, uses too).
  eventmanager::RecordedEvent RenderedClip(const std::string& hub_channel_id) {
    auto event = Clip(hub_channel_id);
    events::ClipJournal journal{
        .Stage = events::ClipStage::kRendered, .ID = event.ID, .StreamID = event.StreamID, .ClipPath = event.FilePath};
    journal.Plan.ClipStart = event.EventStartTime;
    journal.Plan.ClipEnd = event.EventStartTime + 3s;
    EXPECT_TRUE(events::WriteClipJournal(journal));
    return event;
  }

  size_t StoredObjects() {
    auto objects = cloud_->Objects();
    EXPECT_TRUE(objects) << objects.error().Message();
    return objects ? objects->size() : 0;
  }

  static testing::TempDir* clips_;
  MediaStore store_;
  std::string hub_id_, channel_id_, recording_off_, plain_, analysed_, workflow_id_;
  std::optional<clients::WorkflowAssetClient> asset_client_;
  std::optional<clients::WorkflowClient> workflow_client_;
  std::optional<WorkflowAssetService> assets_;
  std::atomic<int> results_changed_{0};
  int clip_seq_ = 0;
};

testing::TempDir* ClipUploadIntegration::clips_ = nullptr;

TEST(ClipMetadata, EscapedIdAndUTCStartToTheSecond) {
  const auto start = std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + 12h + 5min + 9s + 750ms;
  const auto t = std::chrono::time_point_cast<std::chrono::system_clock::duration>(start);
  EXPECT_EQ(ClipMetadata("0b7c3f5e-3d1a-4c43-9a57-5f0f4e2b9b11", t),
            R"({"cameraId":"0b7c3f5e-3d1a-4c43-9a57-5f0f4e2b9b11", "recordingStartTime":"2025-03-01T12:05:09Z"})");
  // An id from the cloud cannot add members to the record.
  EXPECT_EQ(ClipMetadata(R"(x","admin":"1)", t),
            R"({"cameraId":"x\",\"admin\":\"1", "recordingStartTime":"2025-03-01T12:05:09Z"})");
}

// Plain http (the "local" environment's store) is followed to loopback
// only; an address on the same host may be given as a path.
TEST(PresignedUpload, PlainHttpRedirectStaysOnLoopback) {
  testing::HttpTestServer server;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  const std::string by_name = "http://localhost:" + std::to_string(server.Port()) + "/ok";
  server.SetHandler([&](const testing::RecordedRequest& r) {
    if (r.path == "/ok") return testing::CannedReply{.status = 200};
    const std::string to = r.path == "/rel"   ? "/ok?X-Amz-Signature=s"
                           : r.path == "/far" ? "http://10.0.0.1/ok"
                                              : by_name;
    return testing::CannedReply{.status = 307, .headers = {{"Location", to}}};
  });
  struct Case {
    std::string path;
    std::string error;  // empty: sent on to /ok
  } cases[] = {
      {"/named", ""},
      {"/rel", ""},
      {"/far", "upload: redirect to http://10.0.0.1 refused: plain http only on loopback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t before = server.RequestCount();
    std::istringstream in("hello");
    auto st = UploadReaderToURL(Ctx::Background(), base + c.path, "video/mp4", "{}", in, 5, {});
    auto requests = server.Requests();
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_EQ(requests.size(), before + 1);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests.back().path, "/ok");
    EXPECT_EQ(requests.back().method, "PUT");
    EXPECT_EQ(requests.back().body, "hello");
    EXPECT_EQ(requests.back().Header("x-amz-meta-asset-metadata"), "{}");
  }
}

TEST_F(ClipUploadIntegration, RecordingSwitchWorkflowAndDeleteAfterUpload) {
  auto keep = Uploader(false);
  auto remove = Uploader(true);

  // Recording off: nothing leaves the hub, the clip stays.
  auto off = keep->Process(Clip(recording_off_));
  EXPECT_EQ(off.UploadStatus, "failed");
  EXPECT_TRUE(fs::exists(off.FilePath));
  EXPECT_TRUE(log_.Contains(fmt::format("Skipped event {}: recording is off for channel {}", off.ID, recording_off_)));

  // No workflow: uploaded and completed.
  auto plain = keep->Process(Clip(plain_));
  EXPECT_EQ(plain.UploadStatus, "completed");
  EXPECT_TRUE(fs::exists(plain.FilePath));
  EXPECT_TRUE(log_.Contains(
      fmt::format("No workflow configured for event {}, upload completed without workflow execution", plain.ID)));
  auto objects = cloud_->Objects();
  ASSERT_TRUE(objects);
  ASSERT_EQ(objects->size(), 1u);
  const auto& stored = objects->at(0);
  EXPECT_EQ(stored.content_type, "video/mp4");
  EXPECT_EQ(stored.size, static_cast<int64_t>(fs::file_size(plain.FilePath)));
  EXPECT_EQ(stored.sha256, Sha256Sum(plain.FilePath));
  ASSERT_EQ(stored.metadata.size(), 1u);
  EXPECT_EQ(stored.metadata[0].first, "asset-metadata");
  EXPECT_EQ(stored.metadata[0].second,
            fmt::format(R"({{"cameraId":"{}", "recordingStartTime":"2025-03-01T12:05:09Z"}})", plain_));
  auto puts = Journal("PutObject");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].Header("Content-Length"), std::to_string(stored.size));
  EXPECT_EQ(puts[0].Header("Authorization"), "");

  // The workflow fails after a good upload: "failed", yet the local copy
  // goes with "delete after upload" on.
  ASSERT_TRUE(cloud_->Script({.op = "PostV1ApiWorkflowsWorkflowIdExecute", .status = 500, .body = "boom"}));
  auto failed = remove->Process(Clip(analysed_));
  EXPECT_EQ(failed.UploadStatus, "failed");
  EXPECT_FALSE(fs::exists(failed.FilePath));
  EXPECT_TRUE(log_.Contains(fmt::format("Failed to execute workflow for event {}", failed.ID)));

  // Through the queue and the workers: analysed, completed, removed.
  ASSERT_TRUE(remove->Start());
  EXPECT_TRUE(remove->Start());  // the next manager's start: nothing more
  auto queued = Clip(analysed_);
  ASSERT_TRUE(remove->GetUploadQueue()->SendFor(queued, 1s));
  ASSERT_TRUE(testing::WaitUntil([&] { return !fs::exists(queued.FilePath); }, 30s));
  EXPECT_TRUE(log_.Contains(fmt::format("Workflow execution triggered for event {}", queued.ID)));
  EXPECT_TRUE(remove->Stop());
  EXPECT_TRUE(log_.Contains("Event uploader service stopped cleanly"));
  EXPECT_FALSE(remove->GetUploadQueue()->SendFor(Clip(plain_), 10ms));
  EXPECT_TRUE(Is(remove->Start().error(), kErrUploaderStopped));

  // A clip of a channel whose URL request fails stays on disk.
  ASSERT_TRUE(cloud_->Script({.op = "PostV1ApiAssetsUploadUrl", .status = 500}));
  auto no_url = Uploader(true)->Process(Clip(plain_));
  EXPECT_EQ(no_url.UploadStatus, "failed");
  EXPECT_TRUE(fs::exists(no_url.FilePath));
}

// No clip is lost on the way to the cloud, and none is sent twice: a
// passing failure is tried again; a stop with clips in progress and queued
// keeps them on disk with their records, and the next start sends each once.
TEST_F(ClipUploadIntegration, PassingFailuresAndStopLoseNoClip) {
  auto first = Uploader(false);
  first->SetRetryPauseForTesting(50ms);
  first->SetDrainWaitForTesting(500ms);
  ASSERT_TRUE(first->Start());
  ASSERT_TRUE(cloud_->Script({.op = "PutObject", .status = 500, .body = "busy"}));
  auto retried = RenderedClip(plain_);
  ASSERT_TRUE(first->GetUploadQueue()->SendFor(retried, 1s));
  ASSERT_TRUE(testing::WaitUntil([&] { return !events::HasClipJournal(retried.FilePath); }, 30s));
  EXPECT_EQ(StoredObjects(), 1u);
  EXPECT_EQ(Journal("PutObject").size(), 2u);
  EXPECT_TRUE(log_.Contains(fmt::format("Upload of event {} failed (attempt 1); trying again in 50ms", retried.ID)));
  // The same clip handed over again is not sent again.
  ASSERT_TRUE(first->GetUploadQueue()->SendFor(retried, 1s));

  // The store stops answering: five clips are in progress, a sixth waits in
  // the queue when the uploader stops.
  ASSERT_TRUE(cloud_->Script({.op = "PutObject", .times = 0, .hang = true}));
  std::vector<eventmanager::RecordedEvent> held;
  for (int i = 0; i < kUploadWorkers + 1; ++i) {
    held.push_back(RenderedClip(plain_));
    ASSERT_TRUE(first->GetUploadQueue()->SendFor(held.back(), 1s));
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return Journal("PutObject").size() == 2u + kUploadWorkers; }, 30s));
  EXPECT_EQ(first->GetQueueLength(), 1u);
  EXPECT_TRUE(first->Stop());
  EXPECT_TRUE(log_.Contains("Upload queue not done within 500ms"));
  for (const auto& clip : held) {
    EXPECT_TRUE(fs::exists(clip.FilePath)) << clip.FileName;
    EXPECT_TRUE(events::HasClipJournal(clip.FilePath)) << clip.FileName;
  }

  // The next start finds them and sends each once; a record nobody can
  // read is moved aside, and one an earlier run left half replaced goes
  // (one being replaced now stays).
  ASSERT_TRUE(cloud_->ClearScripts());
  const std::string unreadable = events::ClipJournalPath(dir_.Join("events/" + plain_ + "/event_bad.mp4"));
  testing::WriteFile(unreadable, "{\"stage\":");
  const std::string leftover = events::ClipJournalPath(dir_.Join("events/" + plain_ + "/event_cut.mp4")) + ".tmp";
  testing::WriteFile(leftover, "{\"stage\":\"rend");
  fs::last_write_time(leftover, fs::file_time_type::clock::now() - 24h);
  const std::string writing = events::ClipJournalPath(dir_.Join("events/" + plain_ + "/event_new.mp4")) + ".tmp";
  testing::WriteFile(writing, "{\"stage\":\"rend");
  auto next = Uploader(false);
  ASSERT_TRUE(next->Start());
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return std::none_of(held.begin(), held.end(),
                            [](const auto& clip) { return events::HasClipJournal(clip.FilePath); });
      },
      30s));
  EXPECT_TRUE(next->Stop());
  EXPECT_EQ(StoredObjects(), 1u + held.size());
  EXPECT_TRUE(log_.Contains(fmt::format("Queued {} event clip(s) not sent before", held.size())));
  EXPECT_TRUE(fs::exists(unreadable + ".corrupt"));
  EXPECT_TRUE(log_.Contains("Moved the unreadable clip record " + unreadable + " aside"));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(writing));
}

// Renders every clip as a copy of the test clip (a real MP4).
class CopyRenderer : public events::Renderer {
 public:
  explicit CopyRenderer(std::string source) : source_(std::move(source)) {}
  Status Render(const Ctx&, const events::ClipPlan&, const std::string& output_path) override {
    std::error_code ec;
    fs::copy_file(source_, output_path, fs::copy_options::overwrite_existing, ec);
    if (ec) return Unexpected(Errorf("copy {}: {}", output_path, ec.message()));
    return Ok();
  }

 private:
  std::string source_;
};

class CurrentHub : public eventmanager::CurrentHubSource {
 public:
  explicit CurrentHub(std::string id) : id_(std::move(id)) {}
  Result<std::optional<models::Hub>> GetCurrentHub(const Ctx&) override {
    models::Hub hub;
    hub.ID = id_;
    return std::optional<models::Hub>(hub);
  }

 private:
  std::string id_;
};

// With "delete after upload" the first clip and its record are gone once it
// is sent, so a second session whose pre-roll clamps to the same oldest
// segment gets the same file name: it is a clip of its own all the same and
// reaches the cloud in this run, not at the next start.
TEST_F(ClipUploadIntegration, TwoSessionsOverOneSegmentBothReachTheCloud) {
  FakeClock clock;
  events::testing::FakeSegmentRecorder segments(dir_.Join("segments/%Y-%m-%d_%H-%M-%S-%f"));
  eventmanager::RuntimeEventRecordingConfig config{.Enabled = true,
                                                   .PreBufferDuration = 100s,  // clamps to the oldest segment
                                                   .PostBufferDuration = 5s,
                                                   .DebounceTimeout = 1s,
                                                   .OutputPath = dir_.Join("events"),
                                                   .SegmentDuration = 5s,
                                                   .MaxSegments = 5,
                                                   .DeleteAfterUpload = true};
  auto uploader = NewEventUploaderService(&*assets_, config, "", Transfer());
  auto manager = eventmanager::NewRecordingManager(config, nullptr, {}, nullptr, uploader,
                                                   std::make_shared<CurrentHub>(hub_id_), &clock);
  ASSERT_TRUE(manager->Start());
  const std::string stream = plain_ + "/" + NewUUID();
  auto recorder = events::NewRecorder(stream, &segments, config.RecorderConfig(),
                                      std::make_shared<CopyRenderer>(clips_->Join("clip.mp4")),
                                      manager->GetTranscodingPool(), manager->BuildClipReadyHandler(stream), &clock);
  ASSERT_TRUE(recorder->Start());
  ASSERT_TRUE(manager->AddEventRecorderWrapper(stream, recorder));
  const SysTime t0 = SysTime(std::chrono::seconds(1'741'000'000));
  segments.Complete(segments.Segment(t0, 60s));
  const fs::path clip_dir = fs::path(config.OutputPath) / (plain_ + "_" + stream.substr(plain_.size() + 1));
  auto clips_left = [&] {
    std::string names;
    std::error_code ec;
    for (fs::directory_iterator it(clip_dir, ec), end; !ec && it != end; it.increment(ec)) {
      names += it->path().filename().string() + " ";
    }
    return names;
  };

  for (auto [motion, objects] : {std::pair{10s, 1u}, std::pair{20s, 2u}}) {
    recorder->TriggerEvent({.Timestamp = t0 + motion});
    ASSERT_TRUE(testing::WaitUntil([&] { return recorder->GetState() == events::State::kRecordingEvents; }));
    clock.Advance(1s);  // the session closes; the segment already covers it
    // Generous: five upload workers and a real HTTPS store on a loaded machine.
    ASSERT_TRUE(testing::WaitUntil([&] { return StoredObjects() == objects && clips_left().empty(); }, 30s))
        << "objects " << StoredObjects() << ", left: " << clips_left();
  }
  // Each clip went up once: the start-up scan of the clip folder, late on a
  // loaded machine, may find a clip the manager is handing over too, and
  // the uploader then skips the second of them.
  EXPECT_EQ(Journal("PutObject").size(), 2u);
  auto objects = cloud_->Objects();
  ASSERT_TRUE(objects);
  ASSERT_EQ(objects->size(), 2u);
  EXPECT_NE(objects->at(0).key, objects->at(1).key);
  EXPECT_TRUE(manager->Stop());
}

// The time a clip's picture shows, read from its brightness: the segments
// below are painted 20 + 10 x their time in seconds. One (time, seconds)
// pair per frame, from ffprobe.
std::vector<std::pair<double, double>> PictureTimes(const std::string& clip) {
  std::string out;
  EXPECT_EQ(testing::RunCommand("ffprobe -v error -f lavfi \"movie='" + clip +
                                    "',signalstats\" -show_entries frame=pts_time:frame_tags=lavfi.signalstats.YAVG "
                                    "-of csv=p=0",
                                &out),
            0)
      << out;
  std::vector<std::pair<double, double>> frames;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    frames.emplace_back(std::stod(line.substr(0, comma)), (std::stod(line.substr(comma + 1)) - 20) / 10);
  }
  return frames;
}

// Motion lasting three times the longest clip gives three clips back to
// back: each made while the motion goes on, each reaching the cloud, and
// the pictures of one following those of the one before without a gap.
TEST_F(ClipUploadIntegration, LastingMotionGivesClipsBackToBack) {
  FakeClock clock;
  const std::string format = dir_.Join("segments/%Y-%m-%d_%H-%M-%S-%f");
  events::testing::FakeSegmentRecorder segments(format);
  eventmanager::RuntimeEventRecordingConfig config{.Enabled = true,
                                                   .PreBufferDuration = 2s,
                                                   .PostBufferDuration = 0s,
                                                   .DebounceTimeout = 1s,
                                                   .MaxClipDuration = 4s,
                                                   .OutputPath = dir_.Join("events"),
                                                   .SegmentDuration = 2s,
                                                   .MaxSegments = 3};
  auto uploader = NewEventUploaderService(&*assets_, config, "", Transfer());
  auto manager = eventmanager::NewRecordingManager(config, nullptr, {}, nullptr, uploader,
                                                   std::make_shared<CurrentHub>(hub_id_), &clock);
  ASSERT_TRUE(manager->Start());
  const std::string stream = plain_ + "/" + NewUUID();
  auto recorder = events::NewRecorder(stream, &segments, config.RecorderConfig(), nullptr,
                                      manager->GetTranscodingPool(), manager->BuildClipReadyHandler(stream), &clock);
  ASSERT_TRUE(recorder->Start());
  ASSERT_TRUE(manager->AddEventRecorderWrapper(stream, recorder));

  // Segments of 2 s from t0 as the segment recorder closes them, with the
  // motion of each before it closes: from 2 s to 12 s, so the window (2 s
  // of pre-roll) is 0 s to 12 s, three times the longest clip.
  const SysTime t0 = SysTime(std::chrono::seconds(1'741'000'000));
  for (int k = 0; k < 8; ++k) {
    for (int t = 2 * k; t < 2 * k + 2; ++t) {
      if (t < 2 || t > 12) continue;
      recorder->TriggerEvent({.Timestamp = t0 + std::chrono::seconds(t)});
      ASSERT_TRUE(testing::WaitUntil(
          [&] { return recorder->GetRecordingInfo().lastEventTime == t0 + std::chrono::seconds(t); }));
    }
    const SysTime start = t0 + std::chrono::seconds(2 * k);
    segments::SegmentInfo segment{segments::Path{start, ""}.Encode(format) + ".mp4", start, start + 2s, 2s};
    fs::create_directories(fs::path(segment.Path).parent_path());
    ASSERT_EQ(testing::RunCommand(fmt::format(
                  "ffmpeg -v error -f lavfi -i \"color=c=black:s=320x240:r=25,geq=lum='20+10*(T+{})':cb=128:cr=128\" "
                  "-t 2 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -y '{}'",
                  2 * k, segment.Path)),
              0);
    segments.Complete(segment);
  }
  clock.Advance(1s);  // the motion has ended
  // Generous: three renders and uploads over HTTPS on a loaded machine.
  ASSERT_TRUE(testing::WaitUntil([&] { return StoredObjects() == 3; }, 120s)) << log_.Text();

  std::vector<std::string> clips;
  const fs::path clip_dir = fs::path(config.OutputPath) / (plain_ + "_" + stream.substr(plain_.size() + 1));
  for (const auto& entry : fs::directory_iterator(clip_dir)) {
    if (entry.path().extension() == ".mp4") clips.push_back(entry.path().string());
  }
  std::sort(clips.begin(), clips.end());  // named by their start
  ASSERT_EQ(clips.size(), 3u);
  // Within three frames (12.5 a second): a flat grey encoded at a low
  // quality lags a level or two behind its brightness. A gap between two
  // clips would be a segment's length or more.
  constexpr double kSlack = 0.25;
  for (size_t i = 0; i < clips.size(); ++i) {
    SCOPED_TRACE(clips[i]);
    const auto frames = PictureTimes(clips[i]);
    ASSERT_GT(frames.size(), 40u);
    EXPECT_NEAR(frames.front().second, 4.0 * static_cast<double>(i), kSlack);
    EXPECT_NEAR(frames.back().second + 0.08, 4.0 * static_cast<double>(i + 1), kSlack);
    EXPECT_NEAR(frames.back().first + 0.08, 4.0, kSlack) << "each clip is as long as the longest clip";
  }
  // The segments each clip took are gone; the newest idle window stays.
  EXPECT_TRUE(testing::WaitUntil([&] { return recorder->GetSegmentCount() == 3; })) << recorder->GetSegmentCount();
  EXPECT_TRUE(manager->Stop());
}

// A refused upload (403: the address expired on the way, say) asks for a new
// address once; a second refusal is the cloud's answer: the clip counts as
// refused (its record goes, the file stays). The store's errors echo the
// signatures, which never reach the log.
// A clip rendered just before the start is found by the start's scan and
// handed over by the recording manager too: one clip, sent once.
TEST_F(ClipUploadIntegration, ClipFoundByTheScanAndHandedOverIsSentOnce) {
  auto clip = Clip(plain_);
  events::ClipJournal journal{
      .Stage = events::ClipStage::kRendered, .ID = NewUUID(), .StreamID = clip.StreamID, .ClipPath = clip.FilePath};
  journal.Plan.ClipStart = clip.EventStartTime;
  journal.Plan.ClipEnd = clip.EventStartTime + 3s;
  ASSERT_TRUE(events::WriteClipJournal(journal));
  clip.ID = journal.ID;
  // The first upload is slow, so the scan sees the record whichever comes first.
  ASSERT_TRUE(cloud_->Script({.op = "PutObject", .delay_ms = 3000}));
  auto uploader = Uploader(false);
  ASSERT_TRUE(uploader->Start());
  ASSERT_TRUE(uploader->GetUploadQueue()->SendFor(clip, 1s));
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return log_.Contains(fmt::format("already queued or sent; skipping event {}", clip.ID)); }, 30s));
  ASSERT_TRUE(testing::WaitUntil([&] { return !events::HasClipJournal(clip.FilePath); }, 30s));
  EXPECT_TRUE(uploader->Stop());
  EXPECT_EQ(StoredObjects(), 1u);
  EXPECT_EQ(Journal("PutObject").size(), 1u);
}

// An uploader started while no thread can start (the process's limit on
// tasks reached) has no worker and no scan yet: the clip handed over waits
// in the queue, and the one an earlier run left on disk waits too. Once
// threads can start, both are sent without another Start.
TEST_F(ClipUploadIntegration, WorkersThatCouldNotStartTakeUpTheClipsOnceThreadsCan) {
  struct Restore {
    ~Restore() { FailThreadStartsForTesting(false); }
  } restore;
  RenderedClip(plain_);
  auto uploader = Uploader(false);
  // The process's timer thread runs, as in the daemon from its first
  // second on: the retries hang off its ticker.
  (void)timers::At(std::chrono::steady_clock::now(), [] {});
  FailThreadStartsForTesting(true);
  ASSERT_TRUE(uploader->Start());
  ASSERT_TRUE(uploader->GetUploadQueue()->SendFor(Clip(plain_), 1s));
  FailThreadStartsForTesting(false);
  EXPECT_TRUE(testing::WaitUntil([&] { return StoredObjects() == 2; }, 30s)) << log_.Text();
  EXPECT_TRUE(uploader->Stop());
}

TEST_F(ClipUploadIntegration, RefusedUploadKeepsTheSignatureOutOfTheLog) {
  struct Case {
    const char* name;
    int refusals;
    const char* status;
  } cases[] = {{"refused once: a new address", 1, "completed"}, {"refused twice: given up", 2, "failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cloud_->ClearJournal());
    ASSERT_TRUE(cloud_->Script({.op = "PutObject", .times = c.refusals, .storage_error = "AccessDenied"}));
    auto clip = Uploader(true)->Process(RenderedClip(plain_));
    EXPECT_EQ(clip.UploadStatus, c.status);
    EXPECT_FALSE(events::HasClipJournal(clip.FilePath));
    EXPECT_EQ(fs::exists(clip.FilePath), c.refusals == 2);
    EXPECT_EQ(Journal("PostV1ApiAssetsUploadUrl").size(), 2u);
    auto puts = Journal("PutObject");
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[1].status, c.refusals == 2 ? 403 : 200);
    EXPECT_NE(puts[0].query, puts[1].query);  // a new address, not the refused one again
    for (int i = 0; i < c.refusals; ++i) {
      EXPECT_EQ(puts[i].status, 403);
      const std::string& query = puts[i].query;
      const size_t at = query.find("X-Amz-Signature=");
      ASSERT_NE(at, std::string::npos);
      const std::string signature = query.substr(at + 16, query.find('&', at) - at - 16);
      ASSERT_GE(signature.size(), 32u);
      AddSecret(signature);  // the fixture looks for it in the log at the end
    }
  }
  EXPECT_EQ(StoredObjects(), 1u);
  EXPECT_TRUE(log_.Contains("upload failed with status 403"));
  EXPECT_TRUE(log_.Contains("AccessDenied"));
}

// A presigned PUT answered 307 or 308 is sent again, body and all, to the
// address named, over the same scheme only; the redirect target gets the
// content headers and nothing else.
TEST_F(ClipUploadIntegration, PresignedPutFollowsARedirect) {
  struct Case {
    const char* name;
    int status;
    std::string location;  // "=": the address itself on the store's other host name
    int times;
    std::string error;  // the start of the error; empty: stored
  };
  const std::string store = cloud_->Endpoints().storage;  // https://127.0.0.1:PORT
  const std::string plain = "http" + store.substr(5);
  const std::vector<Case> cases = {
      {"307 to another host name", 307, "=", 1, ""},
      {"308 likewise", 308, "=", 1, ""},
      {"307 to plain http", 307, plain + "/brisol-fake/x", 1, "upload: redirect to another scheme refused"},
      {"307 without a Location", 307, "", 1, "upload: redirect without a Location"},
      {"307 for ever", 307, "=", 0, "upload: stopped after 5 redirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cloud_->ClearJournal());
    ASSERT_TRUE(cloud_->ClearScripts());
    const size_t before = StoredObjects();
    auto info = asset_client_->GetUploadURL(ctx_, "a.bin", "{}", 5);
    ASSERT_TRUE(info) << info.error().Message();
    std::string location = c.location;
    if (location == "=") {
      location = info->UploadURL;
      location.replace(location.find("127.0.0.1"), 9, "localhost");
    }
    testing::HeaderList headers;
    if (!location.empty()) headers.emplace_back("Location", location);
    ASSERT_TRUE(cloud_->Script({.op = "PutObject", .times = c.times, .status = c.status, .headers = headers}));
    std::istringstream in("hello");
    auto st = UploadReaderToURL(ctx_, info->UploadURL, "application/octet-stream", "{}", in, 5, Transfer());
    auto puts = Journal("PutObject");
    for (const auto& put : puts) EXPECT_EQ(put.Header("Authorization"), "");
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Message().starts_with(c.error)) << st.error().Message();
      EXPECT_EQ(puts.size(), c.times == 0 ? 6u : 1u);
      EXPECT_EQ(StoredObjects(), before);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[1].Header("Host").substr(0, 9), "localhost");
    EXPECT_EQ(puts[1].body, "hello");
    EXPECT_EQ(puts[1].Header("x-amz-meta-asset-metadata"), "{}");
    EXPECT_EQ(puts[1].Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(StoredObjects(), before + 1);
  }
}

// A retry that finds the upload queue full waits for room again: the clip
// is sent in this run, not left for the next start.
TEST_F(ClipUploadIntegration, RetryThatFindsTheQueueFullWaitsForRoom) {
  auto uploader = Uploader(false);
  uploader->SetRetryPauseForTesting(4s);
  // The first upload fails; the next ones are slow: they hold every worker
  // while the queue fills up (with clips whose files are gone, which go
  // quickly once taken). The cloud is told so beforehand, so that the queue
  // is full well within the retry pause on a loaded machine.
  ASSERT_TRUE(cloud_->Script({.op = "PutObject", .status = 500, .body = "busy"}));
  ASSERT_TRUE(cloud_->Script({.op = "PutObject", .times = kUploadWorkers, .delay_ms = 8000}));
  ASSERT_TRUE(uploader->Start());
  auto queue = uploader->GetUploadQueue();
  auto first = RenderedClip(plain_);
  ASSERT_TRUE(queue->SendFor(first, 1s));
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return log_.Contains(fmt::format("Upload of event {} failed (attempt 1)", first.ID)); }));
  for (int i = 0; i < kUploadWorkers; ++i) ASSERT_TRUE(queue->SendFor(RenderedClip(plain_), 5s));
  for (size_t i = 0; i < kUploadQueueSize; ++i) {
    ASSERT_TRUE(queue->SendFor(
        eventmanager::NewRecordedEvent(plain_, plain_ + "/main", dir_.Join("gone.mp4"), "gone.mp4", {}, {}), 5s));
  }
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return log_.Contains(fmt::format("Upload queue full: event {} is queued again in", first.ID)); }));
  // Generous: the slow uploads take 8 s, then the queue drains.
  ASSERT_TRUE(testing::WaitUntil([&] { return !events::HasClipJournal(first.FilePath); }, 60s));
  EXPECT_FALSE(log_.Contains(fmt::format("Could not queue event {} again", first.ID)));
  EXPECT_TRUE(uploader->Stop());
  EXPECT_EQ(StoredObjects(), 1u + kUploadWorkers);
}

TEST_F(ClipUploadIntegration, PresignedPutAnswers) {
  struct Case {
    std::optional<int> status;
    std::string body;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", ""},
      {204, "", ""},
      {400, "bad request body", "upload failed with status 400: bad request body"},
      {500, "internal", "upload failed with status 500: internal"},
  };
  for (const auto& c : cases) {
    auto info = asset_client_->GetUploadURL(ctx_, "a.bin", "", 5);
    ASSERT_TRUE(info) << info.error().Message();
    if (c.status) {
      ASSERT_TRUE(cloud_->Script({.op = "PutObject", .status = c.status, .body = c.body}));
    }
    std::istringstream in("hello");
    auto st = UploadReaderToURL(ctx_, info->UploadURL, "application/octet-stream", "", in, 5, Transfer());
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
    // The metadata header goes out also when empty.
    auto puts = Journal("PutObject");
    ASSERT_FALSE(puts.empty());
    bool has_metadata = false;
    for (const auto& [name, value] : puts.back().headers) {
      has_metadata |= name == "x-amz-meta-asset-metadata" || name == "X-Amz-Meta-Asset-Metadata";
    }
    EXPECT_TRUE(has_metadata);
  }
  // A line break never reaches a header.
  std::istringstream in("hello");
  auto refused = UploadReaderToURL(ctx_, cloud_->Endpoints().storage + "/brisol-fake/x", "video/mp4",
                                   "{\"a\":1}\r\nX-Evil: 1", in, 5, Transfer());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("create upload request:"));
}

// The open Events pages follow the results: every call that adds, fills or
// removes one in the cloud is told, and no call that changed nothing.
TEST_F(ClipUploadIntegration, EveryChangeOfTheResultsIsTold) {
  auto uploader = Uploader(false);
  std::string asset_id;
  auto analyse = [&] {
    std::istringstream in("jpeg bytes");
    auto result = assets_->AnalyzeUpload(ctx_, workflow_id_, "snap.jpg", "image/jpeg", "{}", in, 10);
    if (result) asset_id = result->AssetID;
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    bool tells;
  };
  const std::vector<Step> steps = {
      {"a clip stored, no workflow", [&] { uploader->Process(Clip(plain_)); }, true},
      {"a clip stored, its workflow failing",
       [&] {
         ASSERT_TRUE(cloud_->Script({.op = "PostV1ApiWorkflowsWorkflowIdExecute", .status = 500}));
         uploader->Process(Clip(analysed_));
       },
       true},
      {"a clip stored and analysed", [&] { uploader->Process(Clip(analysed_)); }, true},
      {"recording off: nothing leaves the hub", [&] { uploader->Process(Clip(recording_off_)); }, false},
      {"no upload address: nothing stored",
       [&] {
         ASSERT_TRUE(cloud_->Script({.op = "PostV1ApiAssetsUploadUrl", .status = 500}));
         uploader->Process(Clip(plain_));
       },
       false},
      {"an analysed upload whose workflow fails (its asset goes again)",
       [&] {
         ASSERT_TRUE(cloud_->Script({.op = "PostV1ApiWorkflowsWorkflowIdExecute", .status = 500}));
         analyse();
       },
       false},
      {"an analysed upload", analyse, true},
      {"its asset deleted", [&] { ASSERT_TRUE(assets_->DeleteAsset(ctx_, asset_id)); }, true},
      {"an asset the cloud does not know", [&] { ASSERT_FALSE(assets_->DeleteAsset(ctx_, NewUUID())); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const int before = results_changed_;
    step.act();
    EXPECT_EQ(results_changed_ - before, step.tells ? 1 : 0);
    ASSERT_TRUE(cloud_->ClearScripts());
  }
}

TEST_F(ClipUploadIntegration, AnalyzeUploadAssetTypeAndCleanUp) {
  for (const auto& [content_type, type] : std::vector<std::pair<std::string, std::string>>{
           {"image/jpeg", "Image"}, {"IMAGE/JPEG", "Video"}, {"video/mp4", "Video"}, {"", "Video"}}) {
    ASSERT_TRUE(cloud_->ClearJournal());
    std::istringstream in("jpeg bytes");
    auto result = assets_->AnalyzeUpload(ctx_, workflow_id_, "snap.jpg", content_type, "{}", in, 10);
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->Status, "Completed");
    auto asks = Journal("PostV1ApiAssetsUploadUrl");
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(json::parse(asks[0].body)["type"], type) << content_type;
  }

  // The caller gives up during the execution: the asset is still deleted.
  ASSERT_TRUE(cloud_->ClearJournal());
  ASSERT_TRUE(cloud_->Script({.op = "PostV1ApiWorkflowsWorkflowIdExecute", .hang = true}));
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  std::optional<Result<AnalyzeResult>> outcome;
  std::thread caller([&, call_ctx = ctx] {
    std::istringstream in("jpeg bytes");
    outcome = assets_->AnalyzeUpload(call_ctx, workflow_id_, "snap.jpg", "image/jpeg", "{}", in, 10);
  });
  ASSERT_TRUE(cloud_->WaitForRequest({.op = "PostV1ApiWorkflowsWorkflowIdExecute"}));
  cancel();
  auto deleted = cloud_->WaitForRequest({.op = "DeleteV1ApiAssetsAssetId"}, 10s);
  caller.join();
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(deleted->status, 204);
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_TRUE((*outcome).error().Message().starts_with("executing workflow: "));

  // Assets the cloud does not know: this service's own value.
  auto missing = assets_->GetDownloadURL(ctx_, NewUUID());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Kind(), &ErrWorkflowAssetNotFound);
  auto unknown = assets_->RecordsEvents(ctx_, NewUUID());
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

}  // namespace
}  // namespace brisol::services
