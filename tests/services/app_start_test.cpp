// The start-up tasks with the real capture and processing services, event
// bus and token store, and stand-ins for the cloud side: the order of the
// steps, the socket start that waits for the hub's first sync, the skip
// without a token, a sign-in that starts the sockets, and a failed
// installation update that starts nothing.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "database/init_db.h"
#include "framecapture/frame_capture_service.h"
#include "frameprocessing/frame_processing_service.h"
#include "notifications/notifier.h"
#include "repositories/account_repositories.h"
#include "services/support/app_start_service.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace brisol::services {
namespace {

// Every step the start-up takes, in order.
class Steps {
 public:
  // Steps are recorded while the test thread may be reading them, hence the lock here and in Get.
  void Add(const std::string& step) {
    std::lock_guard lock(mu_);
    steps_.push_back(step);
  }
  // Returns a copy made under the lock, so the caller can compare it while further steps are
  // added.
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu_);
    return steps_;
  }
  // Searches the copy from Get and takes no lock itself; holding mu_ while calling Get would
  // deadlock, as std::mutex is not recursive.
  bool Has(const std::string& step) const {
    auto s = Get();
    return std::find(s.begin(), s.end(), step) != s.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> steps_;
};

// One object plays five collaborators and writes to one shared list, so the order of steps across
// them can be checked, not just the order within each.
struct Fakes : HubProfileRepairer, MediaLoader, InstallationUpdater, HubSyncer, CommandSocket {
  explicit Fakes(Steps& recorded) : steps(recorded) {}
  Result<std::optional<models::Hub>> GetCurrentHub(const Ctx&) override { return models::Hub{}; }
  // The count returned ends up in the log: 2 for a present hub gives "Added 2 missing hub
  // profiles". A null hub gives 0.
  Result<int> AddMissingHubProfiles(const Ctx&, const models::Hub* hub) override {
    steps.Add("repair");
    return hub != nullptr ? missing_profiles : 0;
  }
  Status LoadCurrentHubStreams() override {
    steps.Add("streams");
    return Ok();
  }
  Result<models::Installation> EnsureInstallationUpToDate(const Ctx&) override {
    // Recorded before the failure is decided, so a failed update still shows that it was
    // attempted.
    steps.Add("installation");
    if (installation_fails) return Unexpected(Errorf("disk I/O error"));
    return models::Installation{};
  }
  Status Sync(const Ctx&, bool) override {
    steps.Add("sync");
    return Ok();
  }
  // Not recorded as a step, so checking the hub's state does not disturb the expected lists.
  Result<bool> CurrentHubSynced(const Ctx&) override { return synced.load(); }
  // Keeps the callback for the test to call by hand. Sync above does not call it, so a test
  // decides when a finished round is reported.
  void SetOnSyncCompleted(std::function<void(const Ctx&)> fn) override { on_sync = std::move(fn); }
  Status Start() override {
    steps.Add("socket");
    // exchange returns the old value: the first start sees false and succeeds, a second sees true
    // and is refused. The step is recorded in both cases.
    if (socket_running.exchange(true)) return Unexpected(Errorf("ws client already running, call Stop() first"));
    return Ok();
  }

  Steps& steps;
  int missing_profiles = 2;
  bool installation_fails = false;
  std::atomic<bool> synced{false};
  std::atomic<bool> socket_running{false};
  std::function<void(const Ctx&)> on_sync;
};

// The event bus, counting what is published.
class CountingNotifier : public notifications::Notifier {
 public:
  void Publish(const notifications::Event& event) override {
    // Counted before being passed on, so an event is in the list by the time its handlers run.
    published.push_back(event.Type);
    bus->Publish(event);
  }
  void Subscribe(const std::vector<notifications::EventType>& types, notifications::Handler handler) override {
    bus->Subscribe(types, std::move(handler));
  }
  void Close() override { bus->Close(); }
  std::shared_ptr<notifications::Notifier> bus = notifications::NewNotifier();
  std::vector<std::string> published;
};

class AppStart : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::InitDBAt(dir_.Join("default.db"), {.key_dir = dir_.Join("keys")});
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    auth_ = repositories::NewAuthRepository(db_);
  }
  void SignIn() {
    models::Auth auth;
    auth.AccessToken = "access";
    auth.RefreshToken = "refresh";
    ASSERT_TRUE(auth_->Save(Ctx::Background(), auth));
  }
  // The service gets bare pointers to the fixture's members, so it must not outlive the test.
  // Capture and processing are real, which lets tests find out whether they run by trying to start
  // them again.
  std::unique_ptr<AppStartService> Service() {
    return std::make_unique<AppStartService>(AppStartDeps{
        .Auth = auth_.get(),
        .Hubs = &fakes_,
        .Media = &fakes_,
        .Installations = &fakes_,
        .Sync = &fakes_,
        .Capture = capture_.get(),
        .Processing = processing_.get(),
        .Socket = &fakes_,
        .StartLiveView =
            [this] {
              steps_.Add("live view");
              // Behaves like Fakes::Start, refusing a second start. The Status wrapper gives both
              // returns the same type, which the lambda's deduced return type needs.
              if (live_running_.exchange(true)) return Status(Unexpected(Errorf("signaling client already running")));
              return Ok();
            },
        .Events = events_,
    });
  }

  testing::LogCapture log_;
  testing::TempDir dir_;
  std::shared_ptr<database::Database> db_;
  std::unique_ptr<repositories::AuthRepository> auth_;
  // Declared before fakes_, which binds a reference to it.
  Steps steps_;
  Fakes fakes_{steps_};
  std::atomic<bool> live_running_{false};
  std::unique_ptr<framecapture::FrameCaptureService> capture_ =
      framecapture::NewFrameCaptureServiceWithConfig(framecapture::FrameCaptureServiceConfig{});
  std::unique_ptr<frameprocessing::FrameProcessingService> processing_ =
      frameprocessing::NewFrameProcessingServiceWithConfig(frameprocessing::FrameProcessorServiceConfig{});
  std::shared_ptr<CountingNotifier> events_ = std::make_shared<CountingNotifier>();
};

TEST_F(AppStart, SocketsWaitForTheHubsFirstSync) {
  SignIn();
  auto start = Service();
  ASSERT_TRUE(start->RunStartupTasks(Ctx::Background()));
  // The start-up goes on after RunStartupTasks returns, so the steps are compared once this line
  // is logged.
  ASSERT_TRUE(testing::WaitUntil([&] { return log_.Contains("App started"); }));
  // The hub is not synced at this point, so neither "socket" nor "live view" is in the list, even
  // though a token is stored.
  EXPECT_EQ(steps_.Get(), (std::vector<std::string>{"installation", "sync", "repair", "streams"}));
  EXPECT_TRUE(log_.Contains("Added 2 missing hub profiles"));
  EXPECT_TRUE(log_.Contains("Hub not paired with the backend yet, hub sockets will start after its first sync"));
  // Capture and processing run: a second start is refused.
  EXPECT_FALSE(capture_->Start(Ctx::Background()));
  EXPECT_FALSE(processing_->Start(Ctx::Background(), capture_.get()));

  // The first round that finds the hub synced starts the command socket,
  // then live view; a later round finds both running.
  fakes_.synced = true;
  // Calling an empty std::function throws, so the test first makes sure the service registered its
  // callback.
  ASSERT_TRUE(fakes_.on_sync);
  fakes_.on_sync(Ctx::Background());
  // The sockets start within the callback itself, so no wait is needed here.
  EXPECT_EQ(steps_.Get().back(), "live view");
  EXPECT_TRUE(log_.Contains("WebSocket service started"));
  EXPECT_TRUE(log_.Contains("P2P WebRTC service started"));
  fakes_.on_sync(Ctx::Background());
  // Both starts are attempted again and refused, and the refusals are logged without stopping the
  // round: live view is still tried after the command socket fails.
  EXPECT_TRUE(log_.Contains("WebSocket service not started: ws client already running"));
  EXPECT_TRUE(log_.Contains("P2P WebRTC service not started: signaling client already running"));
  capture_->Stop();
  processing_->Stop();
}

TEST_F(AppStart, WithoutATokenTheSocketsWaitForASignIn) {
  // With the hub already synced, the missing token is what holds the sockets back.
  fakes_.synced = true;
  auto start = Service();
  ASSERT_TRUE(start->RunStartupTasks(Ctx::Background()));
  ASSERT_TRUE(testing::WaitUntil([&] { return log_.Contains("App started"); }));
  EXPECT_TRUE(log_.Contains("No valid access token found, skipping WebSocket service startup"));
  EXPECT_FALSE(steps_.Has("socket"));

  // The token is saved before the event is published, because the handler needs it to start the
  // sockets.
  SignIn();
  events_->Publish({.Type = std::string(notifications::kEventUserLoggedIn)});
  ASSERT_TRUE(testing::WaitUntil([&] { return log_.Contains("User logged in"); }));
  auto steps = steps_.Get();
  // The last five steps belong to the sign-in; start-up recorded its own before them. The sockets
  // come after the sync, repair and streams, not before.
  EXPECT_EQ(std::vector<std::string>(steps.end() - 5, steps.end()),
            (std::vector<std::string>{"sync", "repair", "streams", "socket", "live view"}));
  capture_->Stop();
  processing_->Stop();
}

TEST_F(AppStart, AFailedInstallationUpdateStartsNothing) {
  SignIn();
  fakes_.installation_fails = true;
  auto start = Service();
  // This failure is returned to the caller directly, with its message unchanged, so the test does
  // not wait for a log line.
  auto st = start->RunStartupTasks(Ctx::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk I/O error");
  EXPECT_TRUE(log_.Contains("Failed to ensure installation is up to date: disk I/O error"));
  EXPECT_EQ(steps_.Get(), std::vector<std::string>{"installation"});
  // Neither service was started: both start now.
  EXPECT_TRUE(capture_->Start(Ctx::Background()));
  // The first test shows that a running service refuses a second start, so success here proves
  // start-up left both idle.
  EXPECT_TRUE(processing_->Start(Ctx::Background(), capture_.get()));
  EXPECT_TRUE(events_->published.empty());
  capture_->Stop();
  processing_->Stop();
}

}  // namespace
}  // namespace brisol::services
