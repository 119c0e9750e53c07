/*
 * Tests the manager that joins motion results, event recorders and clip uploads, with fakes around
 * it. A result sent through FakeProcessing reaches the manager's subscription, which triggers the
 * stream's recorder and may send an alert; a finished clip goes through the clip-ready handler
 * into the uploader's queue. Changes to hub channels arrive by the notifier and switch
 * subscriptions on and off. Much of this runs on other threads, so tests wait for a condition with
 * WaitUntil, often on the log. Pauses between retries follow the fake clock, which a test has to
 * advance itself.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "eventmanager/recording_manager.h"
#include "frameprocessing/frame_processing_service.h"
#include "logger/logger.h"
#include "logger/stream_names.h"
#include "recording/event_fakes.h"
#include "recording/events/clip_journal.h"
#include "recording/events/segment_pins.h"
#include "support/test_support.h"

namespace brisol::eventmanager {
namespace {

using namespace std::chrono_literals;
using brisol::testing::TempDir;
using brisol::testing::WaitUntil;
using frameprocessing::ResultChan;

// Keeps one result queue per subscribed stream and leaves the rest of the interface empty. The
// mutex is needed because the manager subscribes from its own threads while the test sends.
class FakeProcessing : public frameprocessing::FrameProcessingServiceInterface {
 public:
  Status AddStreamProcessor(const std::string&, frameprocessing::FrameProcessorType,
                            const frameprocessing::ProcessorConfig&) override {
    return Ok();
  }
  Status ApplyGlobalConfig(const std::optional<frameprocessing::FrameProcessorServiceConfig>&) override { return Ok(); }
  Status ApplyStreamConfig(const std::string&, const frameprocessing::ProcessorConfig&) override { return Ok(); }
  frameprocessing::FrameProcessorServiceConfig GetConfiguration() const override { return {}; }
  std::vector<std::string> GetProcessedStreams() const override { return {}; }
  std::map<std::string, int> GetStreamWorkerCounts() const override { return {}; }
  Status RemoveStreamProcessor(const std::string&, frameprocessing::FrameProcessorType) override { return Ok(); }
  Status ResetMotionDetection(const std::string&) override { return Ok(); }
  Status Start(const Ctx&, framecapture::FrameCaptureServiceInterface*) override { return Ok(); }
  Status Stop() override { return Ok(); }
  // Only streams listed in processed can be subscribed to; others get the error that the manager
  // passes on. Each call makes a new queue of ten results and replaces the one held for that path.
  Result<std::shared_ptr<ResultChan>> Subscribe(const std::string& path) override {
    std::lock_guard lock(mu);
    if (!processed.count(path)) return Unexpected(Errorf("stream {} not found", path));
    auto q = std::make_shared<ResultChan>(10);
    queues[path] = q;
    return q;
  }
  // Removes by path and does not look at the queue passed in. The counter shows how often the
  // manager let go of a subscription.
  Status Unsubscribe(const std::string& path, const std::shared_ptr<ResultChan>&) override {
    std::lock_guard lock(mu);
    queues.erase(path);
    ++unsubscribed;
    return Ok();
  }
  // Returns false when nobody is subscribed, which tests use as proof that reading has stopped.
  // The lock is released before sending, since a full queue may hold the call for a second and
  // Subscribe must not wait for that.
  bool Send(const std::string& path, bool detected) {
    std::shared_ptr<ResultChan> q;
    {
      std::lock_guard lock(mu);
      if (!queues.count(path)) return false;
      q = queues[path];
    }
    auto r = std::make_shared<frameprocessing::ProcessingResult>();
    r->StreamID = path;
    r->ProcessorType = "motion_detection";
    r->IsDetected = detected;
    r->Confidence = 0.5;
    r->Timestamp = std::chrono::system_clock::now();
    // Kept so that a test can compare the trigger's time with the moment of detection.
    if (detected) last_detected = r->Timestamp;
    return q->SendFor(r, 1s);
  }
  std::mutex mu;
  std::chrono::system_clock::time_point last_detected;
  std::set<std::string> processed;
  std::map<std::string, std::shared_ptr<ResultChan>> queues;
  int unsubscribed = 0;
};

// Records what the manager asks of it and records no video. Counters are atomic, as triggers come
// from the manager's threads and are read by the test.
class FakeRecorder : public events::EventRecorder {
 public:
  void ApplyConfig(const events::Config& c) override { applied = c; }
  Status Start() override { return Ok(); }
  Status Stop() override {
    ++stops;
    return Ok();
  }
  // The trigger is stored before the count goes up, so a test that has seen the count can read
  // Last and get that trigger.
  void TriggerEvent(const events::Trigger& trigger) override {
    {
      std::lock_guard lock(mu);
      last = trigger;
    }
    ++triggers;
  }
  events::Trigger Last() {
    std::lock_guard lock(mu);
    return last;
  }
  std::mutex mu;
  events::Trigger last;
  std::atomic<int> triggers{0};
  std::atomic<int> stops{0};
  events::Config applied;
};

// Holds the channel rows that the manager reads. An id that was never put gives the not-found
// error, and a test may lock mu itself to hold up the manager's reads.
class FakeHubChannels : public HubChannelReader {
 public:
  Result<models::HubChannel> GetByID(const Ctx&, const std::string& id) override {
    std::lock_guard lock(mu);
    ++reads;
    if (!channels.count(id)) return Unexpected(kRecordNotFound);
    return channels[id];
  }
  void Put(models::HubChannel c) {
    std::lock_guard lock(mu);
    channels[c.ID] = std::move(c);
  }
  std::mutex mu;
  std::map<std::string, models::HubChannel> channels;
  int reads = 0;
};

// Gives the manager a real queue without taking anything out of it, so the test is the receiver.
// Stop closes the queue, which lets a test see whether the manager stopped the uploader.
class FakeUploader : public EventUploaderInterface {
 public:
  void ApplyConfig(const RuntimeEventRecordingConfig& c) override { config = c; }
  RuntimeEventRecordingConfig GetConfig() const override { return config; }
  UploadQueue GetUploadQueue() override { return queue; }
  void SetHubID(const std::string& id) override {
    std::lock_guard lock(mu);
    hub_id = id;
  }
  Status Start() override { return Ok(); }
  Status Stop() override {
    queue->Close();
    return Ok();
  }
  std::string HubID() {
    std::lock_guard lock(mu);
    return hub_id;
  }
  RuntimeEventRecordingConfig config;
  UploadQueue queue = std::make_shared<Chan<RecordedEvent>>(100);
  std::mutex mu;
  std::string hub_id;
};

// An empty id stands for having no current hub, which is an empty result and not an error.
class FakeHubService : public CurrentHubSource {
 public:
  Result<std::optional<models::Hub>> GetCurrentHub(const Ctx&) override {
    std::lock_guard lock(mu);
    if (id.empty()) return std::optional<models::Hub>();
    models::Hub hub;
    hub.ID = id;
    return std::optional<models::Hub>(hub);
  }
  std::mutex mu;
  std::string id;
};

class FakeAlerts : public MotionAlertSender {
 public:
  Status SendMotionDetected(const std::string& device) override {
    std::lock_guard lock(mu);
    sent.push_back(device);
    return Ok();
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return sent.size();
  }
  std::mutex mu;
  std::vector<std::string> sent;
};

// Builds a channel row with its motion and alert switches. Without a device id the camera part is
// left unset, which is how the alert test gets a channel that has no camera.
models::HubChannel Channel(const std::string& id, bool motion, bool notify, const std::string& device,
                           std::vector<std::string> profiles = {}) {
  models::HubChannel c;
  c.ID = id;
  c.IsMotionDetectionEnabled = motion;
  c.IsMotionDetectionNotificationEnabled = notify;
  if (!device.empty()) {
    models::Channel cam;
    cam.DeviceID = device;
    c.Channel = cam;
  }
  for (auto& p : profiles) {
    models::HubProfile hp;
    hp.ProfileID = p;
    hp.Profile = models::Profile{};
    c.HubProfiles.push_back(hp);
  }
  return c;
}

// Starts a manager over the fakes, with recording enabled and a pre-buffer of five seconds, and
// stops it after each test. Some tests stop it themselves, so Stop has to bear a second call.
class RecordingManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)logger::Initialize({.console = false, .directory = dir_.Join("logs"), .level = logger::Level::kDebug});
    hub_->id = "hub-1";
    cfg_.Enabled = true;
    cfg_.PreBufferDuration = 5s;
    manager_ = NewRecordingManager(
        cfg_, &processing_, {.Notifier = notifier_.get(), .Families = {std::string(models::kObjectTypeHubChannel)}},
        channels_, uploader_, hub_, &clock_);
    ASSERT_TRUE(manager_->Start());
  }
  void TearDown() override { manager_->Stop(); }
  // Reads the whole file anew at each call, so it can be polled while other threads are still
  // writing lines.
  std::string Log() { return brisol::testing::ReadFile(dir_.Join("logs/app.log")); }
  void Publish(const std::string& id, std::string_view op) {
    notifier_->Publish({id, std::string(models::kObjectTypeHubChannel), std::string(op), "user"});
  }

  TempDir dir_;
  // The manager is given plain pointers to the clock, the processing fake and the notifier. It is
  // declared last and so destroyed first, while they still exist.
  FakeClock clock_;
  FakeProcessing processing_;
  std::shared_ptr<notifications::ChangeNotifier> notifier_ = notifications::NewChangeNotifier();
  std::shared_ptr<FakeHubChannels> channels_ = std::make_shared<FakeHubChannels>();
  std::shared_ptr<FakeUploader> uploader_ = std::make_shared<FakeUploader>();
  std::shared_ptr<FakeHubService> hub_ = std::make_shared<FakeHubService>();
  RuntimeEventRecordingConfig cfg_;
  std::shared_ptr<RecordingManager> manager_;
};

TEST_F(RecordingManagerTest, RegistrationFollowsTheMotionSwitch) {
  processing_.processed = {"a/p1", "b/p1"};
  channels_->Put(Channel("a", true, false, "dev-a", {"p1"}));
  channels_->Put(Channel("b", false, false, "dev-b", {"p1"}));
  auto ra = std::make_shared<FakeRecorder>();
  auto rb = std::make_shared<FakeRecorder>();
  ASSERT_TRUE(manager_->AddEventRecorderWrapper("a/p1", ra));
  EXPECT_EQ(manager_->AddEventRecorderWrapper("a/p1", ra).error().Message(),
            "event recorder wrapper for stream a/p1 already exists");
  // The motion switch of b is off, so its recorder is registered without a subscription to
  // results.
  ASSERT_TRUE(manager_->AddEventRecorderWrapper("b/p1", rb));
  EXPECT_TRUE(manager_->HasSubscription("a/p1"));
  EXPECT_FALSE(manager_->HasSubscription("b/p1"));

  ASSERT_TRUE(processing_.Send("a/p1", true));
  ASSERT_TRUE(processing_.Send("a/p1", false));
  // One of the two results is a detection, so the count waited for is 1.
  ASSERT_TRUE(WaitUntil([&] { return ra->triggers == 1; }));
  // The trigger places the motion when it was seen, with the detector's
  // confidence.
  const events::Trigger trigger = ra->Last();
  EXPECT_EQ(trigger.Type, "motion_detection");
  EXPECT_EQ(trigger.Timestamp, SysTime(processing_.last_detected));
  EXPECT_EQ(trigger.Confidence, 0.5);

  // The row is stored before the change is published: the notice carries just the id, and the
  // manager reads the row when it gets it.
  channels_->Put(Channel("b", true, false, "dev-b", {"p1"}));
  Publish("b", notifications::kOperationUpdate);
  ASSERT_TRUE(WaitUntil([&] { return manager_->HasSubscription("b/p1"); }));
  EXPECT_NE(Log().find("Motion detection enabled for stream b/p1 - added processing subscription"), std::string::npos);
  channels_->Put(Channel("b", false, false, "dev-b", {"p1"}));
  Publish("b", notifications::kOperationUpdate);
  ASSERT_TRUE(WaitUntil([&] { return !manager_->HasSubscription("b/p1"); }));
  // Turning detection off ends the subscription but keeps the recorder registered, so it can be
  // switched on again without a new registration.
  EXPECT_EQ(manager_->GetActiveWrappers().count("b/p1"), 1u);

  auto missing = manager_->AddEventRecorderWrapper("c/p1", std::make_shared<FakeRecorder>());
  ASSERT_FALSE(missing);  // unreadable channel counts as detecting; no processors for it
  EXPECT_EQ(missing.error().Message(), "failed to subscribe to processing results for c/p1: stream c/p1 not found");
  // A recorder whose subscription failed is not left in the list.
  EXPECT_EQ(manager_->GetActiveWrappers().count("c/p1"), 0u);
}

// Hub channel changes lost to a full queue while the listener is held up (in
// a read of the store) are made good: told of the loss, the manager reads
// every hub channel it records again, and a motion switch turned on in the
// storm takes effect although its change never arrived.
TEST_F(RecordingManagerTest, MissedHubChannelChangesAreMadeGoodByReadingEveryRecordedChannel) {
  // Both streams have processors, so whether b is subscribed depends on its switch alone.
  processing_.processed = {"a/p1", "b/p1"};
  channels_->Put(Channel("a", true, false, "dev-a", {"p1"}));
  channels_->Put(Channel("b", false, false, "dev-b", {"p1"}));
  ASSERT_TRUE(manager_->AddEventRecorderWrapper("a/p1", std::make_shared<FakeRecorder>()));
  ASSERT_TRUE(manager_->AddEventRecorderWrapper("b/p1", std::make_shared<FakeRecorder>()));
  ASSERT_FALSE(manager_->HasSubscription("b/p1"));
  {
    // The listener's first read waits for this lock; far more changes than
    // its queue holds arrive meanwhile, b's switch last.
    std::lock_guard hold(channels_->mu);
    // These ids belong to no recorded stream; they just fill the queue while the listener is stuck
    // in its read.
    for (int i = 0; i < 200; ++i) Publish("z" + std::to_string(i), notifications::kOperationUpdate);
    // Written straight into the map because this thread already holds the lock. Put would lock the
    // same mutex again and hang.
    channels_->channels["b"] = Channel("b", true, false, "dev-b", {"p1"});
    Publish("b", notifications::kOperationUpdate);
  }
  ASSERT_TRUE(WaitUntil([&] { return manager_->HasSubscription("b/p1"); })) << Log();
  EXPECT_TRUE(manager_->HasSubscription("a/p1"));
  // The count is 2 because the rows of a and b are read again, not those of the 200 other ids.
  EXPECT_NE(Log().find("Hub channel changes were lost, reading the 2 recorded hub channels again"), std::string::npos);
}

TEST_F(RecordingManagerTest, DeleteRemovesOnlyThatChannelsStreams) {
  // One id is the beginning of the other, so a delete that compared prefixes without the slash
  // would take the stream of abc as well.
  processing_.processed = {"ab/p1", "ab/p2", "abc/p1"};
  channels_->Put(Channel("ab", true, false, ""));
  channels_->Put(Channel("abc", true, false, ""));
  auto r1 = std::make_shared<FakeRecorder>(), r2 = std::make_shared<FakeRecorder>(),
       r3 = std::make_shared<FakeRecorder>();
  ASSERT_TRUE(manager_->AddEventRecorderWrapper("ab/p1", r1));
  ASSERT_TRUE(manager_->AddEventRecorderWrapper("ab/p2", r2));
  ASSERT_TRUE(manager_->AddEventRecorderWrapper("abc/p1", r3));
  Publish("ab", notifications::kOperationDelete);
  ASSERT_TRUE(WaitUntil([&] { return manager_->GetActiveWrappers().size() == 1; }));
  EXPECT_EQ(manager_->GetActiveWrappers().count("abc/p1"), 1u);
  // The recorders are stopped once they are out of the list.
  EXPECT_TRUE(WaitUntil([&] { return r1->stops + r2->stops == 2; }));
  // Each recorder of the deleted channel is stopped once, two in all, and the recorder of the
  // other channel is left running.
  EXPECT_EQ(r1->stops + r2->stops, 2);
  EXPECT_EQ(r3->stops, 0);
  EXPECT_TRUE(manager_->HasSubscription("abc/p1"));
  EXPECT_FALSE(manager_->HasSubscription("ab/p1"));
}

TEST_F(RecordingManagerTest, OneAlertPerEpisodeAfterSixtyQuietSeconds) {
  processing_.processed = {"a/p1", "n/p1"};
  channels_->Put(Channel("a", true, true, "dev-a"));
  channels_->Put(Channel("n", true, true, ""));
  auto ra = std::make_shared<FakeRecorder>();
  ASSERT_TRUE(manager_->AddEventRecorderWrapper("a/p1", ra));
  // Without a sender the time is still recorded.
  ASSERT_TRUE(processing_.Send("a/p1", true));
  ASSERT_TRUE(WaitUntil([&] { return ra->triggers == 1; }));
  auto alerts = std::make_shared<FakeAlerts>();
  manager_->SetMotionAlertSender(alerts);
  clock_.Advance(30s);
  int sent_results = 1;
  // By the fake clock the first motion was at 0 s and these follow at 30 s to 600 s. Each comes 30
  // s after the last, less than the sixty quiet seconds, so they all belong to the first episode.
  for (int i = 0; i < 20; ++i) {  // every 30 s for ten minutes
    ASSERT_TRUE(processing_.Send("a/p1", true));
    ++sent_results;
    // The clock moves on after the result has reached the recorder, so that results do not pile up
    // at one later time.
    ASSERT_TRUE(WaitUntil([&] { return ra->triggers == sent_results; }));
    clock_.Advance(30s);
  }
  ASSERT_TRUE(WaitUntil([&] { return alerts->Count() == 0; }));
  // The loop ended at 630 s, so the next motion comes at 690 s, ninety seconds after the last one.
  // That begins a new episode and sends one alert.
  clock_.Advance(60s);
  ASSERT_TRUE(processing_.Send("a/p1", true));
  ASSERT_TRUE(WaitUntil([&] { return alerts->Count() == 1; }));
  EXPECT_EQ(alerts->sent[0], "dev-a");

  // This channel wants alerts but has no camera to name in them, so the detection ends in a log
  // line.
  auto rn = std::make_shared<FakeRecorder>();
  ASSERT_TRUE(manager_->AddEventRecorderWrapper("n/p1", rn));
  ASSERT_TRUE(processing_.Send("n/p1", true));
  ASSERT_TRUE(WaitUntil(
      [&] { return Log().find("No motion alert for hub channel n: it has no camera") != std::string::npos; }));
}

TEST_F(RecordingManagerTest, ClipsAreQueuedForUploadWithTheCurrentHub) {
  auto handler = manager_->BuildClipReadyHandler("a/p1");
  // The hub is looked up when a clip is handed over and not once at start, so the uploader is told
  // of hub-2.
  hub_->id = "hub-2";  // changed after start
  handler({"/e/a_p1/event_x.mp4", "event_x.mp4", SysTime(1s), SysTime(11s)});
  auto ev = uploader_->queue->RecvFor(5s);
  ASSERT_TRUE(ev);
  // The channel id is the part of the stream id before the slash, so "a/p1" gives "a".
  EXPECT_EQ(ev->HubChannelID, "a");
  EXPECT_EQ(ev->StreamID, "a/p1");
  EXPECT_EQ(ev->UploadStatus, "pending");
  // The clip came without an identity, so the manager gives the event a new one.
  EXPECT_TRUE(IsUUID(ev->ID));
  EXPECT_EQ(uploader_->HubID(), "hub-2");
  // A clip with an identity (its record's) is handed over under it.
  const std::string clip_id = NewUUID();
  handler({"/e/a_p1/event_x.mp4", "event_x.mp4", SysTime(1s), SysTime(11s), clip_id});
  auto identified = uploader_->queue->RecvFor(5s);
  ASSERT_TRUE(identified);
  EXPECT_EQ(identified->ID, clip_id);

  // Without a slash there is no channel id to take from the stream id, so the clip is refused with
  // a log line.
  manager_->BuildClipReadyHandler("bad")({"/x", "x", {}, {}});
  EXPECT_TRUE(WaitUntil([&] { return Log().find("Invalid stream ID format: bad") != std::string::npos; }));
}

// A pipeline rebuilt mid-session (a settings change) stops the stream's
// recorder and registers a new one over the same segments: the old session
// still becomes a clip for the uploader, cut from files the new recorder's
// start did not trim, and the new recorder opens sessions of its own.
TEST_F(RecordingManagerTest, RecorderReplacedMidSessionStillDeliversItsClip) {
  using events::testing::FakeRenderer;
  using events::testing::FakeSegmentRecorder;
  processing_.processed = {"a/p1"};
  channels_->Put(Channel("a", true, false, "", {"p1"}));
  FakeSegmentRecorder segments(dir_.Join("segments/a/p1/%Y-%m-%d_%H-%M-%S-%f"));
  auto renderer = std::make_shared<FakeRenderer>();
  // Sets the numbers used below: 5 s before the first motion, 5 s after the last, 10 s of quiet to
  // end a session, and a window of five segments.
  events::Config rc = cfg_.RecorderConfig();
  rc.PostBufferDuration = 5s;
  rc.DebounceTimeout = 10s;
  rc.OutputPath = dir_.Join("events");
  rc.SegmentDuration = 5s;
  rc.MaxSegments = 5;
  // Plays the part of a pipeline build: it makes a recorder, starts it and registers it. Both
  // recorders share the segments, the renderer and the manager's transcoding pool.
  auto make = [&] {
    auto r = events::NewRecorder("a/p1", &segments, rc, renderer, manager_->GetTranscodingPool(),
                                 manager_->BuildClipReadyHandler("a/p1"), &clock_);
    EXPECT_TRUE(r->Start());
    EXPECT_TRUE(manager_->AddEventRecorderWrapper("a/p1", r));
    return r;
  };
  const SysTime t0 = SysTime(std::chrono::seconds(1'741'000'000));
  auto old_recorder = make();
  old_recorder->TriggerEvent({.Timestamp = t0 + 12s});
  ASSERT_TRUE(WaitUntil([&] { return old_recorder->GetState() == events::State::kRecordingEvents; }));
  std::vector<segments::SegmentInfo> closed;
  // Twelve segments of five seconds start at 0 s, 5 s and so on to 55 s, and so cover the time up
  // to 60 s, more than twice what the window of five keeps.
  for (int i = 0; i < 12; ++i) {
    closed.push_back(segments.Segment(t0 + std::chrono::seconds(5 * i)));
    segments.Complete(closed.back());
  }
  old_recorder->TriggerEvent({.Timestamp = t0 + 55s});
  ASSERT_TRUE(WaitUntil([&] { return old_recorder->GetRecordingInfo().lastEventTime == t0 + 55s; }));

  // Holding the renderer keeps the clip waiting while the new recorder starts, which is the moment
  // when its files could be trimmed.
  renderer->hold = true;
  ASSERT_TRUE(manager_->RemoveEventRecorderWrapper("a/p1"));
  ASSERT_TRUE(WaitUntil([&] { return renderer->Count() == 1; }));
  events::ClipPlan plan = renderer->Plan(0);
  // The first motion at 12 s less the 5 s before it gives 7 s; the last at 55 s plus the 5 s after
  // it gives 60 s.
  EXPECT_EQ(plan.ClipStart, t0 + 7s);
  EXPECT_EQ(plan.ClipEnd, t0 + 60s);
  // The segment from 0 s to 5 s ends before the clip starts, so eleven of the twelve are needed.
  ASSERT_EQ(plan.Segments.size(), 11u);

  auto new_recorder = make();  // its start trims the folder to its window of 5...
  // The first segment is outside the window and in no clip, so its removal shows that the trim did
  // run.
  EXPECT_FALSE(std::filesystem::exists(closed[0].Path));
  for (const auto& s : plan.Segments) EXPECT_TRUE(std::filesystem::exists(s.Path));  // ...but for these
  ASSERT_TRUE(processing_.Send("a/p1", true));
  ASSERT_TRUE(WaitUntil([&] { return new_recorder->GetState() == events::State::kRecordingEvents; }));

  renderer->hold = false;
  auto event = uploader_->queue->RecvFor(10s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->StreamID, "a/p1");
  EXPECT_EQ(event->EventStartTime, t0 + 7s);
  EXPECT_EQ(event->EventEndTime, t0 + 60s);
  EXPECT_TRUE(std::filesystem::exists(event->FilePath));
  // The renderer lists source files that it could not find; an empty list means that the pins held
  // until the render.
  EXPECT_TRUE(renderer->missing.empty()) << renderer->missing.front();
  EXPECT_FALSE(events::IsSegmentPinned(plan.Segments.front().Path));
  // Finishing the old recorder's clip must not end the session that the new one has opened.
  EXPECT_EQ(new_recorder->GetState(), events::State::kRecordingEvents);
  ASSERT_TRUE(manager_->RemoveEventRecorderWrapper("a/p1"));  // lets go of `segments`
}

TEST_F(RecordingManagerTest, FullUploadQueueTimesOutAndStopEndsTheWait) {
  // A queue for one event, filled at once, so that the next hand-over has to wait. It replaces the
  // queue after the manager has started, so the manager must ask the uploader for it anew.
  uploader_->queue = std::make_shared<Chan<RecordedEvent>>(1);
  ASSERT_TRUE(uploader_->queue->TrySend(RecordedEvent{}));
  manager_->SetHandOffWaitForTesting(100ms);
  manager_->BuildClipReadyHandler("a/p1")({"/e/1.mp4", "1.mp4", {}, {}});
  ASSERT_TRUE(WaitUntil([&] { return Log().find("Timed out queuing event") != std::string::npos; }));
  EXPECT_NE(Log().find("for stream a/p1 (file: 1.mp4)"), std::string::npos);

  // With a wait of a minute, the end seen below comes from Stop and not from the time running out.
  manager_->SetHandOffWaitForTesting(60s);
  manager_->BuildClipReadyHandler("a/p1")({"/e/2.mp4", "2.mp4", {}, {}});
  std::this_thread::sleep_for(50ms);
  manager_->Stop();
  ASSERT_TRUE(WaitUntil([&] {
    // Which line appears depends on whether the waiting send first notices the cancelled context
    // or the closed queue; both end the wait.
    std::string log = Log();
    return log.find("Context cancelled, discarding event") != std::string::npos ||
           log.find("Send recovered during shutdown for event") != std::string::npos;
  }));
}

// A clip that found the upload queue full is offered again later in this
// run (the clip-ready handler never waits for it), with a growing pause,
// and keeps being offered at the longest one for as long as the hub runs.
TEST_F(RecordingManagerTest, TimedOutHandOffIsOfferedAgainWhileTheHubRuns) {
  // Counts how often a text occurs in the log so far, which tells a repeated offer from a single
  // one.
  auto count = [&](std::string_view what) {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  uploader_->queue = std::make_shared<Chan<RecordedEvent>>(1);
  ASSERT_TRUE(uploader_->queue->TrySend(RecordedEvent{}));
  manager_->SetHandOffWaitForTesting(50ms);
  manager_->BuildClipReadyHandler("a/p1")({"/e/1.mp4", "1.mp4", {}, {}});
  ASSERT_TRUE(WaitUntil([&] { return count("Timed out queuing event") == 1; }));
  ASSERT_TRUE(uploader_->queue->RecvFor(1s));  // room again
  // The pause before the next try is counted by the manager's clock.
  std::optional<RecordedEvent> queued;
  ASSERT_TRUE(WaitUntil([&] {
    // Each poll moves the fake clock by five seconds, so the pause passes whatever its length and
    // the test does not wait for it in real time.
    clock_.Advance(5s);
    queued = uploader_->queue->TryRecv();
    return queued.has_value();
  }));
  EXPECT_EQ(queued->FileName, "1.mp4");
  // The second offer found room, so no further timeout was logged.
  EXPECT_EQ(count("Timed out queuing event"), 1u);

  // A queue that stays full for hours: offered again and again, five
  // minutes apart once the pause has grown, never left for the next start.
  ASSERT_TRUE(uploader_->queue->TrySend(RecordedEvent{}));
  manager_->BuildClipReadyHandler("a/p1")({"/e/2.mp4", "2.mp4", {}, {}});
  ASSERT_TRUE(WaitUntil(
      [&] {
        clock_.Advance(5s);
        // Six such lines mean that the pause has reached five minutes and stays there, and that
        // offers go on after that.
        return count("is offered to the upload queue again in 5m0s") >= 6;
      },
      60s));
  EXPECT_EQ(count("it is sent at the next start"), 0u);
  ASSERT_TRUE(uploader_->queue->RecvFor(1s));  // room at last
  ASSERT_TRUE(WaitUntil(
      [&] {
        clock_.Advance(5s);
        queued = uploader_->queue->TryRecv();
        return queued.has_value();
      },
      30s));
  EXPECT_EQ(queued->FileName, "2.mp4");
}

TEST_F(RecordingManagerTest, SettingsAndConfigApply) {
  models::EventRecordingConfig row;
  row.PreBufferDurationSeconds = 5;
  auto runtime = FromModel(row, nullptr);
  EXPECT_EQ(runtime.PreBufferDuration, 5s);
  EXPECT_EQ(runtime.OutputPath, "./event_clips");
  nlohmann::json j = runtime;
  // Durations are written as whole nanoseconds, so 5 s becomes 5,000,000,000.
  EXPECT_EQ(j["PreBufferDuration"], 5000000000LL);
  // The count is fixed on purpose: a field added to the JSON form has to be added here too.
  EXPECT_EQ(j.size(), 10u);

  processing_.processed = {"a/p1"};
  auto r = std::make_shared<FakeRecorder>();
  ASSERT_TRUE(manager_->AddEventRecorderWrapper("a/p1", r));
  runtime.MaxSegments = 7;
  // One call has to reach the registered recorder, the uploader and the manager's own copy.
  ASSERT_TRUE(manager_->ApplyConfig(runtime));
  EXPECT_EQ(r->applied.MaxSegments, 7);
  EXPECT_EQ(uploader_->config.MaxSegments, 7);
  EXPECT_EQ(manager_->GetConfiguration().MaxSegments, 7);
}

// A stopping manager takes no recorder (nobody would stop it), and its
// Retire leaves the uploader for the manager that replaces it.
TEST_F(RecordingManagerTest, StoppedManagerRefusesRecorders) {
  manager_->Retire();
  auto refused = manager_->AddEventRecorderWrapper("a/p1", std::make_shared<FakeRecorder>());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrManagerStopped));
  EXPECT_TRUE(manager_->GetActiveWrappers().empty());
  // Retire leaves the queue open, and the later Stop is what closes it, so stopping the uploader
  // remains possible after retiring.
  EXPECT_FALSE(uploader_->queue->Closed());
  manager_->Stop();
  EXPECT_TRUE(uploader_->queue->Closed());
}

// A manager that a settings change replaces stops its recorders at once and
// finishes its renders in the background: meanwhile it no longer reads the
// motion results of its streams (each would be a warning that it has no
// recorder for them, twice a second under lasting motion), and its
// successor's subscription is its own.
TEST_F(RecordingManagerTest, StoppedRecordersNoLongerReadMotionResults) {
  processing_.processed = {"a/p1"};
  channels_->Put(Channel("a", true, false, "dev-a", {"p1"}));
  auto recorder = std::make_shared<FakeRecorder>();
  ASSERT_TRUE(manager_->AddEventRecorderWrapper("a/p1", recorder));
  ASSERT_TRUE(manager_->HasSubscription("a/p1"));

  manager_->StopRecorders();
  // Checked without waiting: StopRecorders returns after the recorder has been stopped and its
  // subscription removed.
  EXPECT_EQ(recorder->stops, 1);
  EXPECT_FALSE(manager_->HasSubscription("a/p1"));
  EXPECT_EQ(processing_.unsubscribed, 1);
  // The fake has no queue left for the stream, so the send fails at once instead of waiting for a
  // reader.
  EXPECT_FALSE(processing_.Send("a/p1", true)) << "the stopped manager still reads the results";
  EXPECT_EQ(Log().find("Motion detected but no wrapper found"), std::string::npos);
}

// The clips whose render an earlier run's stop cut short are rendered from
// their records and handed to the uploader.
TEST_F(RecordingManagerTest, RendersTheClipsAnEarlierRunLeftUnrendered) {
  const SysTime t0 = SysTime(std::chrono::seconds(1'741'000'000));
  const std::string segment = dir_.Join("segments/a/p1/2025-03-03_10-06-40-000000.mp4");
  std::filesystem::create_directories(dir_.Join("segments/a/p1"));
  brisol::testing::WriteFile(segment, "segment");
  // Writes the record as a run that ended during rendering would leave it: the stage, the stream,
  // the clip's path and the plan to cut from. The clip runs from 1 s to 5 s of the segment, hence
  // a duration of 4 s.
  events::ClipJournal cut{.Stage = events::ClipStage::kRendering,
                          .StreamID = "a/p1",
                          .ClipPath = dir_.Join("events/a_p1/event_2025-03-03_10-06-41.mp4")};
  cut.Plan.Segments = {{segment, t0, t0 + 5s, 5s}};
  cut.Plan.ClipStart = t0 + 1s;
  cut.Plan.ClipEnd = t0 + 5s;
  cut.Plan.Duration = 4s;
  std::filesystem::create_directories(dir_.Join("events/a_p1"));
  ASSERT_TRUE(events::WriteClipJournal(cut));

  RuntimeEventRecordingConfig cfg = cfg_;
  cfg.OutputPath = dir_.Join("events");
  auto uploader = std::make_shared<FakeUploader>();
  auto renderer = std::make_shared<events::testing::FakeRenderer>();
  // A second manager with its own uploader and folder, started after the record is on disk. It has
  // no notifier and no channel store, so rendering old clips must not need either.
  auto m = NewRecordingManager(cfg, &processing_, {}, nullptr, uploader, hub_, &clock_);
  m->SetRendererForTesting(renderer);
  ASSERT_TRUE(m->Start());
  m->RenderPendingClips();
  auto event = uploader->queue->RecvFor(10s);
  ASSERT_TRUE(event) << Log();
  EXPECT_EQ(event->FilePath, cut.ClipPath);
  EXPECT_EQ(event->StreamID, "a/p1");
  EXPECT_EQ(event->EventStartTime, t0 + 1s);
  ASSERT_EQ(renderer->Count(), 1u);
  EXPECT_EQ(renderer->Plan(0).Duration, 4s);
  auto journal = events::ReadClipJournal(events::ClipJournalPath(cut.ClipPath));
  ASSERT_TRUE(journal);
  // The record stays after the hand-over with its stage moved on, while the segment is no longer
  // pinned.
  EXPECT_EQ(journal->Stage, events::ClipStage::kRendered);
  EXPECT_FALSE(events::IsSegmentPinned(segment));
  m->Stop();
}

// A clip whose renders keep failing waits with its record and segment, as
// the backlog shows, and is given up after its last attempt with one line
// that names its camera as the user does, and the clip's time.
TEST_F(RecordingManagerTest, AClipWhoseRendersFailIsGivenUpNamingItsCamera) {
  const SysTime t0 = SysTime(std::chrono::seconds(1'741'000'000));
  const std::string segment = dir_.Join("segments/a/p1/2025-03-03_10-06-40-000000.mp4");
  std::filesystem::create_directories(dir_.Join("segments/a/p1"));
  brisol::testing::WriteFile(segment, "segment");
  events::ClipJournal clip{.Stage = events::ClipStage::kRendering,
                           .StreamID = "a/p1",
                           .ClipPath = dir_.Join("events/a_p1/event_2025-03-03_10-06-41.mp4")};
  clip.Plan.Segments = {{segment, t0, t0 + 5s, 5s}};
  clip.Plan.ClipStart = t0 + 1s;
  clip.Plan.ClipEnd = t0 + 5s;
  clip.Plan.Duration = 4s;
  std::filesystem::create_directories(dir_.Join("events/a_p1"));
  ASSERT_TRUE(events::WriteClipJournal(clip));
  // The media service tells the camera names that log lines use.
  logger::SetStreamNames({{"a", "Porch"}});

  RuntimeEventRecordingConfig cfg = cfg_;
  cfg.OutputPath = dir_.Join("events");
  auto renderer = std::make_shared<events::testing::FakeRenderer>();
  renderer->fail = true;
  // Gets the channel store but no rows in it; the camera's name in the log line comes from the
  // names set for the logger.
  auto m = NewRecordingManager(cfg, &processing_, {}, channels_, std::make_shared<FakeUploader>(), hub_, &clock_);
  m->SetRendererForTesting(renderer);
  ASSERT_TRUE(m->Start());
  m->RenderPendingClips();
  // Four attempts, one, two and four minutes apart.
  for (size_t attempt = 1; attempt < 4; ++attempt) {
    // Waits for the retry timer as well as for the failed render. Advancing the clock before the
    // timer is set would not count towards it, and the next attempt would come too late.
    ASSERT_TRUE(WaitUntil([&] { return renderer->Count() == attempt && clock_.PendingTimers() > 0; })) << Log();
    const RenderBacklog backlog = m->GetRenderBacklog();
    EXPECT_EQ(backlog.Waiting, 1u);
    EXPECT_EQ(backlog.OldestClipEnd, t0 + 5s);
    EXPECT_TRUE(events::HasClipJournal(clip.ClipPath));
    EXPECT_TRUE(events::IsSegmentPinned(segment));
    // Shifting gives 1, 2 and 4 minutes after the first, second and third attempt.
    clock_.Advance(std::chrono::minutes(1 << (attempt - 1)));
  }
  // The line comes first, then the record and the segment go.
  ASSERT_TRUE(WaitUntil([&] { return !events::IsSegmentPinned(segment); })) << Log();
  // The first attempt and three retries make four. The clip then moves from the waiting count to
  // the given-up count, and its record is removed so that a later start does not find it.
  EXPECT_EQ(renderer->Count(), 4u);
  EXPECT_EQ(m->GetRenderBacklog().Waiting, 0u);
  EXPECT_EQ(m->GetRenderBacklog().GivenUp, 1u);
  EXPECT_FALSE(events::HasClipJournal(clip.ClipPath));
  ASSERT_TRUE(WaitUntil([&] { return Log().find("Gave up the event clip") != std::string::npos; }));
  const std::string log = Log();
  EXPECT_NE(log.find("Gave up the event clip event_2025-03-03_10-06-41.mp4 of a/p1 (\"Porch\"), "), std::string::npos)
      << log;
  EXPECT_NE(log.find("its render failed 4 times"), std::string::npos) << log;
  m->Stop();
  // The names are shared by the whole process, so this one is cleared for the tests that follow.
  logger::SetStreamNames({{"a", ""}});
}

TEST(RecordingManagerDisabled, RegistersNothing) {
  FakeProcessing processing;
  // A default configuration leaves event recording disabled. Adding a recorder then succeeds
  // without registering it, so callers need no special case.
  auto m = NewRecordingManager({}, &processing, {}, nullptr, std::make_shared<FakeUploader>(),
                               std::make_shared<FakeHubService>());
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(m->AddEventRecorderWrapper("a/p1", std::make_shared<FakeRecorder>()));
  EXPECT_TRUE(m->GetActiveWrappers().empty());
  m->Stop();
}

}  // namespace
}  // namespace brisol::eventmanager
