// The status item: a menu that opens the dashboard, shows when the hub last
// synchronised (a click syncs now), installs the command link and quits.
// Its loop owns the main thread until Quit.
//
//   tray::Run({.Ctx = app.AppCtx, .SyncStateRepo = ..., .FileManager = ..., .OnQuit = ..., .OnSyncNow = ...});
//   ... tray::Quit();   // from a signal watcher or the local API; only the first call acts
//
// The item is drawn by a Backend: on a desktop, a StatusNotifierItem on the
// D-Bus session bus (the panel draws the icon and the menu); without a
// session bus, the headless one, which shows nothing, logs title changes at
// debug level and blocks in Run until Quit. Log tag "tray".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"

namespace brisol::repositories {
class SyncStateRepository;
}
namespace brisol::utils {
class FileManager;
}

namespace brisol::tray {

struct Config {
  brisol::Ctx Ctx;
  repositories::SyncStateRepository* SyncStateRepo = nullptr;  // may be null
  const utils::FileManager* FileManager = nullptr;
  std::function<void()> OnQuit;                         // may be empty
  std::function<Status(const brisol::Ctx&)> OnSyncNow;  // may be empty
  std::function<void()> OnInstallCLI;                   // may be empty
};

// One entry of the menu, as the backend shows it.
struct MenuItem {
  std::string ID;  // "dashboard", "separator", "last_sync", "install_cli", "quit"
  std::string Title;
  std::string Tooltip;
  bool Enabled = true;
  std::function<void()> OnClick;
};

// What draws the status item.
// Thread: Run on the main thread; the setters and Quit from any thread.
class Backend {
 public:
  virtual ~Backend() = default;
  // Blocks until Quit; calls `on_ready` once the item can be built and
  // `on_exit` when the loop ends.
  virtual void Run(const std::function<void()>& on_ready, const std::function<void()>& on_exit) = 0;
  virtual void Quit() = 0;
  virtual void SetMenu(const std::vector<MenuItem>& items) = 0;
  virtual void SetTitle(const std::string& id, const std::string& title) = 0;
  virtual void SetEnabled(const std::string& id, bool enabled) = 0;
  // Whether a desktop shows the item now.
  virtual bool OnDesktop() const { return false; }
};

// Shows nothing: titles go to the debug log, Run waits for Quit.
std::unique_ptr<Backend> NewHeadlessBackend();

struct DesktopOptions {
  std::string bus_address;  // the session bus (sni::SessionBusAddress)
  // Where the symbolic icon is written for the desktops that load icons by
  // name and tint them; empty: the item carries its picture only.
  std::string icon_dir;
  std::chrono::milliseconds timeout = std::chrono::seconds(5);  // each D-Bus step
};

// The item on the desktop: published on the session bus, shown by the
// desktop's StatusNotifierWatcher whenever there is one (one that starts
// later included); an error when the bus cannot be reached.
Result<std::unique_ptr<Backend>> NewDesktopBackend(const DesktopOptions& options);

// The desktop backend when the user has a session bus, else the headless
// one; one info line says which.
std::unique_ptr<Backend> NewBackend();

// Opens an http(s) address in the desktop's browser (`xdg-open`, detached,
// not waited for). Other schemes are refused.
using Opener = std::function<Status(const std::string& address)>;
Status OpenBrowser(const std::string& address);

// Thread: Run on the main thread; Quit, the clicks and the labels from any thread.
class Tray {
 public:
  explicit Tray(std::unique_ptr<Backend> backend, Opener opener = OpenBrowser, Clock* clock = nullptr);
  ~Tray();

  // Blocks until Quit (on the calling thread, the main one in the daemon).
  void Run(Config config);
  // Ends Run; only the first call acts.
  void Quit();

  // A click on the last-sync item; the sync runs on a task of its own.
  void SyncNowClicked();
  // Reads "ui-url.txt" in the data directory and opens it.
  void OpenDashboard();
  // The last-sync title from the stored state.
  void UpdateSyncLabel();
  // Waits for the sync started by a click (tests).
  [[nodiscard]] Status WaitForTasks() { return tasks_.Wait(); }
  // Whether a desktop shows the item now.
  bool OnDesktop() const { return backend_->OnDesktop(); }

 private:
  void OnReady();
  void OnExit();
  void ArmRefresherLocked() REQUIRES(refresher_mu_);
  std::vector<MenuItem> Menu();

  // Set by the constructor; read-only afterwards.
  std::unique_ptr<Backend> backend_;
  Opener opener_;
  Clock* clock_;
  // Set by Run before the backend calls back; read-only afterwards.
  Config config_;
  std::once_flag quit_once_;
  std::atomic<uint32_t> sync_running_{0};
  // OnReady's and the destructor's (the tray's thread).
  CtxRegistration refresher_end_;
  Mutex refresher_mu_;
  std::shared_ptr<Timer> refresher_ GUARDED_BY(refresher_mu_);
  bool ended_ GUARDED_BY(refresher_mu_) = false;
  TaskGroup tasks_;
};

// The process's status item (used by the daemon start and the local API).
void Run(Config config);
void Quit();
// Whether a desktop is there: DISPLAY or WAYLAND_DISPLAY set, or a desktop
// shows the process's status item.
bool HasDisplay();

// "Last Sync: Never" for 0, else "Last Sync: " + FormatRelativeTime.
std::string FormatSyncLabel(int64_t unix_ms, Clock::WallTime now);
// "just now", "Ns ago", "Nm ago", "Nh ago", or FormatUnixTime from 24 h on.
std::string FormatRelativeTime(int64_t unix_ms, Clock::WallTime now);
// Local time as "Mar 5, 14:07".
std::string FormatUnixTime(int64_t unix_ms);

}  // namespace brisol::tray
