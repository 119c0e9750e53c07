/*
 * Runs the status item's logic on top of a Backend: it builds the menu, keeps the last-sync label
 * fresh and carries out the clicks. Run stores the configuration and enters the backend's loop,
 * which calls OnReady to set the menu and start a timer that re-arms itself, and OnExit to stop
 * that timer and call OnQuit. A sync started by a click runs on a task, with an atomic flag
 * admitting one at a time. The free functions Run and Quit work on a single tray for the process,
 * created on first use.
 */
#include "tray/tray.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "base/child_process.h"
#include "base/child_reaper.h"
#include "base/strings.h"
#include "logger/logger.h"
#include "repositories/sync_repositories.h"
#include "utils/file_manager.h"

namespace brisol::tray {

namespace {
constexpr std::string_view kTag = "tray";
constexpr auto kRefreshPeriod = std::chrono::seconds(30);

// Run sleeps on the condition variable until quit_ is set. The flag is never cleared, so a Quit
// that comes before the wait is not lost: Run then calls both callbacks and returns.
class HeadlessBackend final : public Backend {
 public:
  void Run(const std::function<void()>& on_ready, const std::function<void()>& on_exit) override {
    // Both callbacks run without mu_ held, so they may call Quit, which takes it.
    if (on_ready) on_ready();
    {
      MutexLock lock(mu_);
      while (!quit_) cv_.wait(lock.Native());
    }
    if (on_exit) on_exit();
  }
  void Quit() override {
    MutexLock lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  void SetMenu(const std::vector<MenuItem>& items) override {
    for (const auto& item : items) {
      if (item.ID != "separator") logger::Debug(kTag, "Menu item {}: {}", item.ID, item.Title);
    }
  }
  void SetTitle(const std::string& id, const std::string& title) override {
    logger::Debug(kTag, "Menu item {}: {}", id, title);
  }
  void SetEnabled(const std::string& id, bool enabled) override {
    logger::Debug(kTag, "Menu item {} {}", id, enabled ? "enabled" : "disabled");
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool quit_ GUARDED_BY(mu_) = false;
};
}  // namespace

std::unique_ptr<Backend> NewHeadlessBackend() { return std::make_unique<HeadlessBackend>(); }

Status OpenBrowser(const std::string& address) {
  if (address.empty()) return Ok();
  if (!address.starts_with("http://") && !address.starts_with("https://")) {
    return Unexpected(Errorf("refusing to open {}: only http and https addresses are opened", address));
  }
  auto child = ChildProcess::Start(Ctx::Background(), ChildOptions{.path = "xdg-open",
                                                                   .args = {address},
                                                                   .stdout_mode = Stdio::kNull,
                                                                   .stderr_mode = Stdio::kNull,
                                                                   .detached = true});
  if (!child) return Unexpected(child.error());
  // The opener hands the address to the desktop and ends; the process's
  // reaper collects it.
  ChildReaper::Process().Watch(std::move(*child), nullptr);
  return Ok();
}

Tray::Tray(std::unique_ptr<Backend> backend, Opener opener, Clock* clock)
    : backend_(std::move(backend)), opener_(std::move(opener)), clock_(clock != nullptr ? clock : &RealClock()) {}

// The order matters. Setting ended_ first keeps a timer callback already under way from arming
// another. The lock is released before the registration is reset, since its callback takes the
// same mutex. The tasks are waited for last, because they use this object.
Tray::~Tray() {
  {
    MutexLock lock(refresher_mu_);
    ended_ = true;
    if (refresher_) refresher_->Stop();
  }
  refresher_end_.Reset();
  (void)tasks_.Wait();  // a menu action that never ran is the user's to repeat
}

// The sync entry starts from time 0 and so reads "Last Sync: Never" until UpdateSyncLabel fills in
// the stored time. The click handlers capture this, so the tray has to outlive the menu.
std::vector<MenuItem> Tray::Menu() {
  std::vector<MenuItem> items{
      {.ID = "dashboard",
       .Title = "Open Dashboard",
       .Tooltip = "Open the BriSol Hub dashboard in your browser",
       .OnClick = [this] { OpenDashboard(); }},
      {.ID = "separator"},
      {.ID = "last_sync",
       .Title = FormatSyncLabel(0, clock_->Now()),
       .Tooltip = "Click to sync now",
       .OnClick = [this] { SyncNowClicked(); }},
  };
  if (config_.OnInstallCLI) {
    items.push_back({.ID = "install_cli",
                     .Title = "Install Command Line Tool\u2026",
                     .Tooltip = "Add the brisol command to ~/.local/bin",
                     .OnClick = [this] { tasks_.Go(config_.OnInstallCLI, "install_cli"); }});
  }
  items.push_back({.ID = "separator"});
  items.push_back({.ID = "quit", .Title = "Quit", .Tooltip = "Quit BriSol Hub", .OnClick = [this] { Quit(); }});
  return items;
}

void Tray::Run(Config config) {
  // Stored before the loop starts, because the callbacks, clicks and timer read config_ without a
  // lock.
  config_ = std::move(config);
  backend_->Run([this] { OnReady(); }, [this] { OnExit(); });
}

void Tray::Quit() {
  std::call_once(quit_once_, [this] { backend_->Quit(); });
}

void Tray::OnReady() {
  logger::Info(kTag, "System tray ready");
  // The menu comes first: the desktop backend finds an entry by its id, so a title set earlier
  // would be dropped.
  backend_->SetMenu(Menu());
  UpdateSyncLabel();
  // The label refresher: every 30 s until the application context ends.
  {
    MutexLock lock(refresher_mu_);
    ArmRefresherLocked();
  }
  // Registered after the lock is released, as the callback takes refresher_mu_ itself.
  refresher_end_ = config_.Ctx.OnDone([this] {
    MutexLock lock(refresher_mu_);
    ended_ = true;
    if (refresher_) refresher_->Stop();
  });
}

// Each timer fires once and arms the next after its update, so refreshes do not overlap. The 30 s
// count from the end of an update: one that takes 2 s puts the next 32 s after the last.
void Tray::ArmRefresherLocked() {
  // Checked under the lock that guards ended_, so once that is set no further timer is created.
  if (ended_ || config_.Ctx.Done()) return;
  refresher_ = clock_->AfterFunc(kRefreshPeriod, [this] {
    // Done before taking the lock, so a slow read of the state does not hold up a thread that
    // wants to stop the refresher.
    UpdateSyncLabel();
    MutexLock lock(refresher_mu_);
    ArmRefresherLocked();
  });
}

// The refresher is ended before OnQuit runs, so no new refresh is armed while the application
// shuts down.
void Tray::OnExit() {
  logger::Info(kTag, "System tray exiting");
  {
    MutexLock lock(refresher_mu_);
    ended_ = true;
    if (refresher_) refresher_->Stop();
  }
  if (config_.OnQuit) config_.OnQuit();
}

// When there is no repository or the read fails, the title stays as it was.
void Tray::UpdateSyncLabel() {
  if (config_.SyncStateRepo == nullptr) return;
  auto state = config_.SyncStateRepo->GetSyncState(config_.Ctx);
  if (!state) {
    logger::Warning(kTag, "Failed to get sync state: {}", state.error().Message());
    return;
  }
  backend_->SetTitle("last_sync", FormatSyncLabel(state->LastUpdateTime, clock_->Now()));
}

void Tray::SyncNowClicked() {
  if (!config_.OnSyncNow) return;
  uint32_t idle = 0;
  // Moves the flag from 0 to 1 in one step, so of two simultaneous clicks one goes on and the
  // other is dropped, not queued.
  if (!sync_running_.compare_exchange_strong(idle, 1)) return;  // one sync at a time
  backend_->SetTitle("last_sync", "Syncing...");
  backend_->SetEnabled("last_sync", false);
  tasks_.Go(
      [this] {
        if (auto st = config_.OnSyncNow(config_.Ctx); !st) {
          logger::Warning(kTag, "Sync failed: {}", st.error().Message());
          backend_->SetTitle("last_sync", "Sync failed \u2013 click to retry");
        } else {
          UpdateSyncLabel();
        }
        // Enabled before the flag is cleared. The other way round, a new click could start a sync
        // and disable the entry, and this task would then enable it in the middle of that sync.
        backend_->SetEnabled("last_sync", true);
        sync_running_.store(0);
      },
      "tray_sync");
}

// The file is read again on each click, so an address that has changed since the last one is
// picked up.
void Tray::OpenDashboard() {
  if (config_.FileManager == nullptr) return;
  auto data = config_.FileManager->GetBasePath("data");
  if (!data) {
    logger::Warning(kTag, "Failed to get data path: {}", data.error().Message());
    return;
  }
  const auto path = std::filesystem::path(*data) / "ui-url.txt";
  std::ifstream in(path);
  if (!in) {
    logger::Warning(kTag, "Failed to read ui-url.txt: open {}: {}", path.string(), std::strerror(errno));
    return;
  }
  std::stringstream text;
  text << in.rdbuf();
  // Trimmed so that a line end does not become part of the address, and so that a file with
  // nothing else in it counts as empty.
  const std::string address(Trim(text.str(), kLineSpace));
  if (address.empty()) {
    logger::Warning(kTag, "ui-url.txt is empty");
    return;
  }
  logger::Info(kTag, "Opening dashboard: {}", address);
  if (auto st = opener_(address); !st) logger::Warning(kTag, "Failed to open browser: {}", st.error().Message());
}

// ---------------------------------------------------------------------------

namespace {
// Lets HasDisplay look at the tray without creating it; null until ProcessTray has first run.
std::atomic<Tray*> g_process_tray{nullptr};

Tray& ProcessTray() {
  // Never destroyed: Quit may come from a signal watcher while the process
  // is ending. The backend is chosen on first use.
  static Tray* tray = [] {
    auto* made = new Tray(NewBackend());
    g_process_tray.store(made);
    return made;
  }();
  return *tray;
}
}  // namespace

void Run(Config config) { ProcessTray().Run(std::move(config)); }
// Called before Run, this creates the tray that Run will then use.
void Quit() { ProcessTray().Quit(); }

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return true;
  }
  // A daemon started by the login unit may not see the display's variables,
  // while the desktop's panel shows its item.
  const Tray* tray = g_process_tray.load();
  return tray != nullptr && tray->OnDesktop();
}

std::string FormatUnixTime(int64_t unix_ms) {
  // Whole seconds are enough, as the text shows minutes: 1500 ms becomes 1 s.
  const std::time_t t = static_cast<std::time_t>(unix_ms / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{} {}, {:02}:{:02}", kMonths[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min);
}

// Units are cut off, not rounded: 59.9 s gives "59s ago" and 90 s "1m ago". A time ahead of now
// makes elapsed negative and reads "just now".
std::string FormatRelativeTime(int64_t unix_ms, Clock::WallTime now) {
  const auto then = Clock::WallTime(std::chrono::milliseconds(unix_ms));
  const auto elapsed = now - then;
  if (elapsed < std::chrono::seconds(5)) return "just now";
  if (elapsed < std::chrono::seconds(60)) {
    return fmt::format("{}s ago", std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  }
  if (elapsed < std::chrono::minutes(60)) {
    return fmt::format("{}m ago", std::chrono::duration_cast<std::chrono::minutes>(elapsed).count());
  }
  if (elapsed >= std::chrono::hours(24)) return FormatUnixTime(unix_ms);
  return fmt::format("{}h ago", std::chrono::duration_cast<std::chrono::hours>(elapsed).count());
}

std::string FormatSyncLabel(int64_t unix_ms, Clock::WallTime now) {
  if (unix_ms == 0) return "Last Sync: Never";
  return "Last Sync: " + FormatRelativeTime(unix_ms, now);
}

}  // namespace brisol::tray
