#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <map>

#include "app/app.h"
#include "app/change_listeners.h"
#include "config/config.h"
#include "eventmanager/recording_manager.h"
#include "logger/logger.h"
#include "notifications/change_notifier.h"
#include "schedulers/scheduler.h"
#include "services/hub/config_services.h"
#include "support/log_capture.h"
#include "support/loopback_namespace.h"
#include "support/test_support.h"
#include "utils/file_manager.h"

namespace brisol::app {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The hub probes every interface (discovery) and calls the cloud: only
// loopback may be reached.
BRISOL_LOOPBACK_NAMESPACE();

// Every location of the hub in one temporary folder; no cloud answers
// (the "local" environment's addresses have nothing listening).
class AppIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDir();
    ::setenv("BRISOL_DATA_DIR", (home_->Path() + "/data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home_->Path() + "/state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_->Path() + "/cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_->Path() + "/config").c_str(), 1);
    ::setenv("BRISOL_UPDATE_BASE_URL", "https://127.0.0.1:9", 1);
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }
  static TempDir* home_;
};
TempDir* AppIntegration::home_ = nullptr;

class AppUnit : public AppIntegration {
 protected:
  static void SetUpTestSuite() { AppIntegration::SetUpTestSuite(); }
};

TEST_F(AppUnit, NeedsTheConfigurationFirst) {
  ASSERT_FALSE(config::IsInitialized());
  auto app = NewApp({.ConsoleLog = false});
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().Message(),
            "core infrastructure initialization failed: config.Initialize must be called before NewApp()");
}

TEST_F(AppIntegration, BuildsWithoutCloudAccountAndClosesOnce) {
  REQUIRE_LOOPBACK_NAMESPACE();
  if (!config::IsInitialized()) {
    ASSERT_TRUE(config::Initialize("local", false, "debug", "text"));
  }
  auto app = NewApp({.ConsoleLog = false, .EnvDir = home_->Path()});
  ASSERT_TRUE(app) << app.error().Message();
  const std::string log = testing::ReadFile(logger::LogFilePath());
  EXPECT_NE(log.find("BriSol Hub initialization complete."), std::string::npos);
  auto jobs = (*app)->ListSchedulers();
  EXPECT_EQ(jobs.size(), 5u);
  for (const auto& job : jobs) EXPECT_EQ(job.Status, schedulers::kStatusRunning) << job.ID;
  (*app)->Close();
  (*app)->Close();  // nothing more
  const std::string closed = testing::ReadFile(logger::LogFilePath());
  const char* order[] = {"Device address resolver stopped",
                         "Media service closed",
                         "Frame capture service stopped",
                         "Frame processing service stopped",
                         "Discovery service stopped",
                         "All schedulers stopped",
                         "Updater stopped",
                         "WSClient stopped",
                         "WSHub stopped",
                         "App shutdown complete"};
  size_t at = 0;
  for (const char* line : order) {
    const size_t found = closed.find(line, at);
    ASSERT_NE(found, std::string::npos) << line;
    at = found;
  }
  size_t count = 0;
  for (size_t p = closed.find("App shutdown complete"); p != std::string::npos;
       p = closed.find("App shutdown complete", p + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u);
  for (const auto& job : (*app)->ListSchedulers()) EXPECT_EQ(job.Status, schedulers::kStatusStopped);
}

// "family:origin x N" lines of a notifier's registrations, for a failure.
std::string Describe(const std::map<std::string, size_t>& registrations) {
  std::string out;
  for (const auto& [key, n] : registrations) out += fmt::format("  {} x{}\n", key, n);
  return out;
}

// The registrations the rows of the table make; with `queues` false only
// those of the listeners told on the publisher's task, which have no queue
// and stay for the notifier's lifetime.
std::map<std::string, size_t> TableRegistrations(bool queues) {
  std::map<std::string, size_t> table;
  for (const ChangeListener& row : ChangeListeners()) {
    if (!queues && row.Queue > 0) continue;
    for (std::string_view family : row.Families) table[fmt::format("{}:{}", family, row.Origin)]++;
  }
  return table;
}

// The built hub listens to exactly the store changes the table of listeners
// names, while it runs and after the recording manager was replaced; once
// closed, no listener's queue stays registered. A component that follows a
// record without its row, a row that no longer holds, or a queue left behind
// fails here with the registrations that differ.
TEST_F(AppIntegration, StoreChangeListenersAreTheTable) {
  REQUIRE_LOOPBACK_NAMESPACE();
  if (!config::IsInitialized()) {
    ASSERT_TRUE(config::Initialize("local", false, "info", "text"));
  }
  for (const ChangeListener& row : ChangeListeners()) EXPECT_EQ(&ChangeListenerOf(row.Id), &row) << row.Listener;
  auto built = NewApp({.ConsoleLog = false, .EnvDir = home_->Path()});
  ASSERT_TRUE(built) << built.error().Message();
  App& app = **built;
  const auto table = TableRegistrations(true);
  EXPECT_EQ(app.ChangeSubscriptionsForTesting(), table)
      << "registered:\n"
      << Describe(app.ChangeSubscriptionsForTesting()) << "the table:\n"
      << Describe(table);

  ASSERT_TRUE(app.LocalAPI().RestartForEventRecording());
  EXPECT_EQ(app.ChangeSubscriptionsForTesting(), table) << "after a new recording manager:\n"
                                                        << Describe(app.ChangeSubscriptionsForTesting());

  app.Close();
  const auto watchers = TableRegistrations(false);
  EXPECT_EQ(app.ChangeSubscriptionsForTesting(), watchers)
      << "after Close:\n"
      << Describe(app.ChangeSubscriptionsForTesting()) << "the watchers:\n"
      << Describe(watchers);
}

TEST_F(AppIntegration, EventRecordingRestartKeepsRecordingsUnlessSegmentsChange) {
  REQUIRE_LOOPBACK_NAMESPACE();
  if (!config::IsInitialized()) {
    ASSERT_TRUE(config::Initialize("local", false, "info", "text"));
  }
  auto built = NewApp({.ConsoleLog = false, .EnvDir = home_->Path()});
  ASSERT_TRUE(built) << built.error().Message();
  App& app = **built;
  const auto& files = *app.LocalAPI().Files;
  const std::string segments = *files.GetSegmentsPath("");
  const std::string events = *files.GetEventsPath("");
  fs::create_directories(segments + "/a");
  testing::WriteFile(segments + "/a/seg.mp4", "s");
  testing::WriteFile(events + "/pending-clip.mp4", "c");
  // A decoy where a relative fallback folder would point.
  TempDir work;
  const fs::path cwd = fs::current_path();
  fs::current_path(work.Path());
  fs::create_directories(work.Join("segments"));
  testing::WriteFile(work.Join("segments/decoy.mp4"), "d");

  // Unchanged segment settings: nothing is deleted.
  ASSERT_TRUE(app.LocalAPI().RestartForEventRecording());
  EXPECT_TRUE(fs::exists(segments + "/a/seg.mp4"));
  EXPECT_TRUE(fs::exists(events + "/pending-clip.mp4"));

  // A new segment length: the segments go, the clips stay.
  auto* settings = app.LocalAPI().EventRecordingConfigService;
  auto row = settings->GetModelConfig(Ctx::Background());
  ASSERT_TRUE(row);
  row->SegmentDurationSeconds += 1;
  row->Enabled = false;
  ASSERT_TRUE(settings->UpdateConfig(Ctx::Background(), *row));
  auto old_manager = app.LocalAPI().RecordingManager();
  ASSERT_TRUE(app.LocalAPI().RestartForEventRecording());
  EXPECT_NE(app.LocalAPI().RecordingManager(), old_manager);
  EXPECT_FALSE(fs::exists(segments + "/a"));
  EXPECT_TRUE(fs::exists(segments));
  EXPECT_TRUE(fs::exists(events + "/pending-clip.mp4"));
  EXPECT_TRUE(fs::exists(work.Join("segments/decoy.mp4")));
  fs::current_path(cwd);
  app.Close();
}

TEST(DotEnv, ReadOnlyWhenOwnedAndNotWritableByOthers) {
  TempDir tmp;
  const std::string path = tmp.Join(".env");
  testing::WriteFile(path,
                     "# comment\nBRISOL_TEST_DOTENV_A=one\nexport BRISOL_TEST_DOTENV_B=\"two words\"\n"
                     "PATH=/nowhere\n");
  ::chmod(path.c_str(), 0666);
  EXPECT_FALSE(LoadDotEnv(path));
  EXPECT_EQ(std::getenv("BRISOL_TEST_DOTENV_A"), nullptr);
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(LoadDotEnv(path));
  EXPECT_STREQ(std::getenv("BRISOL_TEST_DOTENV_A"), "one");
  EXPECT_STREQ(std::getenv("BRISOL_TEST_DOTENV_B"), "two words");
  EXPECT_STRNE(std::getenv("PATH"), "/nowhere");  // set variables win
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(LoadDotEnv(path));
  }
}

}  // namespace
}  // namespace brisol::app
