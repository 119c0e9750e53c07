// The status item on a desktop without a display: a session bus and a
// StatusNotifierWatcher of the test's own read the item and click its menu
// as a panel does, in process and on the `brisol` daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/fake_daemon.h"
#include "support/log_capture.h"
#include "support/loopback_namespace.h"
#include "support/test_desktop.h"
#include "support/test_support.h"
#include "tray/tray.h"
#include "utils/file_manager.h"

namespace brisol::tray {
namespace {

namespace fs = std::filesystem;
using testing::MenuView;
using testing::WaitUntil;

// The daemon probes every interface (discovery) and calls the cloud: only
// loopback may be reached.
BRISOL_LOOPBACK_NAMESPACE();

class Env {
 public:
  Env(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

const MenuView* Entry(const std::vector<MenuView>& menu, const std::string& label_prefix) {
  for (const auto& e : menu) {
    if (e.label.starts_with(label_prefix)) return &e;
  }
  return nullptr;
}

TEST(TrayDesktopIntegration, ThePanelShowsTheMenuAndItsClicksAct) {
  auto bus = testing::TestBus::Start();
  ASSERT_TRUE(bus) << bus.error().Message();
  auto watcher = testing::TestWatcher::Start((*bus)->Address());
  ASSERT_TRUE(watcher) << watcher.error().Message();
  testing::TempDir data, icons;
  testing::WriteFile(data.Join("ui-url.txt"), "http://127.0.0.1:8642\n");
  Env data_dir("BRISOL_DATA_DIR", data.Path());
  utils::DefaultFileManager files;

  auto backend = NewDesktopBackend({.bus_address = (*bus)->Address(), .icon_dir = icons.Path()});
  ASSERT_TRUE(backend) << backend.error().Message();
  std::mutex mu;
  std::vector<std::string> opened;
  Tray tray(std::move(*backend), [&](const std::string& address) {
    std::lock_guard lock(mu);
    opened.push_back(address);
    return Ok();
  });
  std::atomic<int> syncs{0}, installs{0}, quits{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  std::thread loop([&] {
    tray.Run(Config{.FileManager = &files,
                    .OnQuit = [&] { ++quits; },
                    .OnSyncNow = [&](const Ctx&) -> Status {
                      ++syncs;
                      released.wait();
                      return Unexpected(Errorf("cloud unreachable"));
                    },
                    .OnInstallCLI = [&] { ++installs; }});
  });

  auto name = (*watcher)->WaitForItem();
  ASSERT_TRUE(name) << name.error().Message();
  ASSERT_TRUE(WaitUntil([&] { return tray.OnDesktop(); }));

  auto item = (*watcher)->Item(*name);
  ASSERT_TRUE(item) << item.error().Message();
  EXPECT_EQ(item->text["Title"], "BriSol Hub");
  EXPECT_EQ(item->tooltip_title, "BriSol Hub");
  EXPECT_TRUE(item->item_is_menu);
  // The symbolic icon for the desktops that tint, the picture for the rest.
  EXPECT_EQ(item->text["IconName"], "brisol-hub-symbolic");
  EXPECT_EQ(item->text["IconThemePath"], icons.Path());
  EXPECT_TRUE(testing::ReadFile(icons.Join("brisol-hub-symbolic.svg")).starts_with("<svg")) << "symbolic icon";
  ASSERT_EQ(item->pictures.size(), 1u);
  EXPECT_EQ(item->pictures[0].width, 22);
  EXPECT_EQ(item->pictures[0].height, 22);
  EXPECT_EQ(item->pictures[0].bytes, 22u * 22u * 4u);
  EXPECT_GT(item->pictures[0].opaque, 50u);

  std::vector<MenuView> menu;
  ASSERT_TRUE(WaitUntil([&] {
    auto m = (*watcher)->Menu(*name);
    if (m) menu = *m;
    return menu.size() == 6;
  })) << menu.size();
  const struct {
    std::string type, label, tooltip;
  } want[] = {
      {"standard", "Open Dashboard", "Open the BriSol Hub dashboard in your browser"},
      {"separator", "", ""},
      {"standard", "Last Sync: Never", "Click to sync now"},
      {"standard", "Install Command Line Tool\u2026", "Add the brisol command to ~/.local/bin"},
      {"separator", "", ""},
      {"standard", "Quit", "Quit BriSol Hub"},
  };
  for (size_t i = 0; i < menu.size(); ++i) {
    EXPECT_EQ(menu[i].type, want[i].type) << i;
    EXPECT_EQ(menu[i].label, want[i].label) << i;
    EXPECT_EQ(menu[i].tooltip, want[i].tooltip) << i;
  }

  ASSERT_TRUE((*watcher)->Click(*name, Entry(menu, "Open Dashboard")->id));
  ASSERT_TRUE((*watcher)->Click(*name, Entry(menu, "Install")->id));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return installs.load() == 1 && opened.size() == 1;
  }));
  EXPECT_EQ(opened[0], "http://127.0.0.1:8642");

  // Two quick clicks start one sync; the entry says so and takes no click
  // until it ends.
  const int32_t last_sync = Entry(menu, "Last Sync")->id;
  ASSERT_TRUE((*watcher)->Click(*name, last_sync));
  ASSERT_TRUE((*watcher)->Click(*name, last_sync));
  auto shown = [&](const std::string& label, bool enabled) {
    return WaitUntil([&] {
      auto m = (*watcher)->Menu(*name);
      return m && m->size() == 6 && (*m)[2].label == label && (*m)[2].enabled == enabled;
    });
  };
  EXPECT_TRUE(shown("Syncing...", false));
  release.set_value();
  EXPECT_TRUE(shown("Sync failed \u2013 click to retry", true));
  EXPECT_TRUE(tray.WaitForTasks());
  EXPECT_EQ(syncs.load(), 1);
  const auto signals = (*watcher)->Signals();
  EXPECT_NE(
      std::find(signals.begin(), signals.end(), fmt::format("ItemsPropertiesUpdated {} label 'Syncing...'", last_sync)),
      signals.end());

  // Quit ends the loop once and takes the item off the bus.
  ASSERT_TRUE((*watcher)->Click(*name, Entry(menu, "Quit")->id, /*want_answer=*/false));
  loop.join();
  EXPECT_EQ(quits.load(), 1);
  EXPECT_FALSE(tray.OnDesktop());
  EXPECT_FALSE((*watcher)->Item(*name));
}

TEST(Tray, WithoutASessionBusTheItemIsHeadless) {
  testing::TempDir runtime;  // no bus socket in it
  Env address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  Env runtime_dir("XDG_RUNTIME_DIR", runtime.Path());
  testing::LogCapture log(logger::Level::kInfo);
  Tray tray(NewBackend());
  EXPECT_EQ(log.Count("The status item is not shown: no D-Bus session bus"), 1) << log.Text();
  std::thread loop([&] { tray.Run(Config{}); });
  tray.Quit();
  loop.join();
  EXPECT_FALSE(tray.OnDesktop());
}

// The daemon as a user starts it on a desktop: its item shows, and Quit in
// the menu ends it with status 0 through the whole shutdown.
TEST(TrayIntegration, TheDaemonQuitsFromTheMenu) {
  REQUIRE_LOOPBACK_NAMESPACE();
  auto bus = testing::TestBus::Start();
  ASSERT_TRUE(bus) << bus.error().Message();
  auto watcher = testing::TestWatcher::Start((*bus)->Address());
  ASSERT_TRUE(watcher) << watcher.error().Message();
  testing::TempDir home;
  fs::create_directories(home.Join("run"));
  auto daemon = ChildProcess::Start(
      Ctx::Background(),
      ChildOptions{.path = testing::kBrisol,
                   .args = {"serve", "--env", "local"},
                   .stdout_mode = Stdio::kNull,
                   .stderr_mode = Stdio::kNull,
                   .env = testing::WithEnv(
                       testing::HomeEnv(home),
                       {"DBUS_SESSION_BUS_ADDRESS=" + (*bus)->Address(), "XDG_RUNTIME_DIR=" + home.Join("run"),
                        "BRISOL_LISTEN=127.0.0.1:0", "BRISOL_UPDATE_BASE_URL=https://127.0.0.1:9"})});
  ASSERT_TRUE(daemon) << daemon.error().Message();
  auto app_log = [&] { return testing::ReadFile(home.Join("state/BrisolHub/logs/app.log")); };

  auto name = (*watcher)->WaitForItem(1, std::chrono::seconds(60));
  ASSERT_TRUE(name) << name.error().Message() << app_log();
  std::vector<MenuView> menu;
  ASSERT_TRUE(WaitUntil([&] {
    auto m = (*watcher)->Menu(*name);
    if (m) menu = *m;
    return menu.size() == 6;
  })) << menu.size();
  EXPECT_EQ(menu[0].label, "Open Dashboard");
  EXPECT_TRUE(menu[2].label.starts_with("Last Sync: ")) << menu[2].label;
  EXPECT_EQ(menu[3].label, "Install Command Line Tool\u2026");
  EXPECT_TRUE(fs::exists(home.Join("run/brisol-hub/icons/brisol-hub-symbolic.svg")));

  ASSERT_TRUE((*watcher)->Click(*name, menu[5].id, /*want_answer=*/false));
  auto status = testing::WaitForExit(**daemon, std::chrono::seconds(90));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << status->Text();
  const std::string log = app_log();
  size_t at = log.find("Status item shown on the desktop");
  ASSERT_NE(at, std::string::npos) << log;
  for (const char* line : {"System tray exiting", "App shutdown complete"}) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }
}

}  // namespace
}  // namespace brisol::tray
