#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <future>
#include <thread>

#include "support/test_support.h"
#include "tray/tray.h"

namespace brisol::tray {
namespace {

using namespace std::chrono_literals;

// Records what the item shows; Run blocks like the headless backend.
class RecordingBackend : public Backend {
 public:
  explicit RecordingBackend(std::unique_ptr<Backend> inner) : inner_(std::move(inner)) {}
  void Run(const std::function<void()>& on_ready, const std::function<void()>& on_exit) override {
    ++runs;
    inner_->Run(on_ready, on_exit);
  }
  void Quit() override {
    ++quits;
    inner_->Quit();
  }
  void SetMenu(const std::vector<MenuItem>& items) override {
    std::lock_guard lock(mu);
    menu = items;
  }
  void SetTitle(const std::string& id, const std::string& title) override {
    std::lock_guard lock(mu);
    titles.push_back(id + "=" + title);
  }
  void SetEnabled(const std::string&, bool enabled) override { last_enabled = enabled; }

  std::mutex mu;
  std::vector<MenuItem> menu;
  std::vector<std::string> titles;
  std::atomic<bool> last_enabled{true};
  std::atomic<int> runs{0}, quits{0};

 private:
  std::unique_ptr<Backend> inner_;
};

int64_t Ms(Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TEST(Tray, RelativeTimes) {
  const auto now = Clock::WallTime(std::chrono::seconds(1'700'000'000));
  struct Case {
    std::chrono::milliseconds ago;
    std::string want;
  } cases[] = {
      {3s, "just now"},  {-10s, "just now"},       {5s, "5s ago"},     {59'900ms, "59s ago"},
      {61min, "1h ago"}, {23h + 59min, "23h ago"}, {59min, "59m ago"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRelativeTime(Ms(now - c.ago), now), c.want) << c.ago.count();
  }
  EXPECT_EQ(FormatRelativeTime(Ms(now - 24h), now), FormatUnixTime(Ms(now - 24h)));
  EXPECT_EQ(FormatSyncLabel(0, now), "Last Sync: Never");
  EXPECT_EQ(FormatSyncLabel(Ms(now - 2min), now), "Last Sync: 2m ago");
  // "Mar 5, 14:07" in local time.
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 14;
  t.tm_min = 7;
  t.tm_isdst = -1;
  EXPECT_EQ(FormatUnixTime(static_cast<int64_t>(std::mktime(&t)) * 1000), "Mar 5, 14:07");
}

TEST(Tray, TwoQuickSyncClicksStartOneSync) {
  auto backend = std::make_unique<RecordingBackend>(NewHeadlessBackend());
  auto* seen = backend.get();
  Tray tray(std::move(backend));
  std::atomic<int> syncs{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  std::thread loop([&] {
    tray.Run(Config{.OnSyncNow = [&](const Ctx&) -> Status {
      ++syncs;
      released.wait();
      return Unexpected(Errorf("cloud unreachable"));
    }});
  });
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(seen->mu);
    return !seen->menu.empty();
  }));
  tray.SyncNowClicked();
  tray.SyncNowClicked();
  EXPECT_FALSE(seen->last_enabled.load());
  release.set_value();
  ASSERT_TRUE(testing::WaitUntil([&] { return seen->last_enabled.load(); }));
  EXPECT_TRUE(tray.WaitForTasks());
  EXPECT_EQ(syncs.load(), 1);
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->titles.back(), "last_sync=Sync failed \u2013 click to retry");
    EXPECT_NE(std::find(seen->titles.begin(), seen->titles.end(), "last_sync=Syncing..."), seen->titles.end());
  }
  tray.Quit();
  loop.join();
}

TEST(Tray, QuitFromTwoThreadsEndsRunOnce) {
  auto backend = std::make_unique<RecordingBackend>(NewHeadlessBackend());
  auto* seen = backend.get();
  Tray tray(std::move(backend));
  std::atomic<int> on_quit{0};
  std::thread loop([&] { tray.Run(Config{.OnQuit = [&] { ++on_quit; }}); });
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(seen->mu);
    return !seen->menu.empty();
  }));
  // Without OnInstallCLI: three entries and two separators.
  {
    std::lock_guard lock(seen->mu);
    ASSERT_EQ(seen->menu.size(), 5u);
    EXPECT_EQ(seen->menu[0].Title, "Open Dashboard");
    EXPECT_EQ(seen->menu[2].Title, "Last Sync: Never");
    EXPECT_EQ(seen->menu[4].Title, "Quit");
  }
  std::thread a([&] { tray.Quit(); });
  std::thread b([&] { tray.Quit(); });
  a.join();
  b.join();
  loop.join();
  EXPECT_EQ(seen->quits.load(), 1);
  EXPECT_EQ(on_quit.load(), 1);
}

TEST(Tray, OpensOnlyHttpAddresses) {
  EXPECT_FALSE(OpenBrowser("file:///etc/passwd"));
  EXPECT_FALSE(OpenBrowser("-e evil"));
  EXPECT_TRUE(OpenBrowser(""));
}

TEST(Tray, HasDisplayFollowsTheEnvironment) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const std::string saved_display = display ? display : "", saved_wayland = wayland ? wayland : "";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(HasDisplay());
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_TRUE(HasDisplay());
  ::unsetenv("WAYLAND_DISPLAY");
  if (display) ::setenv("DISPLAY", saved_display.c_str(), 1);
  if (wayland) ::setenv("WAYLAND_DISPLAY", saved_wayland.c_str(), 1);
}

}  // namespace
}  // namespace brisol::tray
