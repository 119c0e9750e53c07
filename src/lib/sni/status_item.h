// A status item on a Linux desktop: the StatusNotifierItem protocol over
// D-Bus, with its menu exported as com.canonical.dbusmenu, on GDBus alone (no
// toolkit). The desktop's panel (the StatusNotifierHost) draws the icon and
// the menu; this side publishes them and answers the clicks.
//
//   auto item = sni::StatusItem::Connect({.id = "my-app", .title = "My App", .icons = {...},
//                                         .on_host = [](bool shown, const std::string& why) {...}});
//   if (!item) ... no session bus: nothing can be shown
//   (*item)->SetMenu({{.id = 1, .label = "Open", .on_click = ...}, {.id = 2, .separator = true}, ...});
//   (*item)->Run();       // blocks until Quit (from any thread)
//
// The item registers with the StatusNotifierWatcher whenever one appears on
// the bus (a desktop that starts later, or restarts) and keeps running while
// there is none. Every callback runs on the thread inside Run. The setters
// and Quit may be called from any thread: they are posted to that loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brisol::sni {

// An icon picture as the protocol carries it: ARGB32, each pixel's bytes in
// the order A, R, G, B (network byte order).
struct Pixmap {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> argb;
};

// Decodes an 8-bit RGBA PNG (not interlaced), the form of our icons; any
// other form, a broken checksum or a picture over 1024 pixels a side is an
// error.
Result<Pixmap> PixmapFromPNG(std::string_view png);

// The address of the user's session bus: DBUS_SESSION_BUS_ADDRESS, else the
// socket $XDG_RUNTIME_DIR/bus when it exists; an error when there is none.
// (No bus is ever launched for the asking.)
Result<std::string> SessionBusAddress();

struct MenuEntry {
  int32_t id = 0;  // above 0 and unique: 0 is the menu itself
  std::string label;
  std::string tooltip;  // published as the entry's "accessible-desc"
  bool separator = false;
  bool enabled = true;
  std::function<void()> on_click;  // a click on an enabled entry
};

struct Options {
  std::string bus_address;  // as SessionBusAddress gives it
  std::string id;           // the item's "Id": a stable name of the application
  std::string title;        // "Title"
  std::string tooltip;      // the title of the item's "ToolTip"
  // A theme icon name and the folder that holds it (both may be empty); a
  // name ending in "-symbolic" is tinted by the desktops that tint.
  std::string icon_name;
  std::string icon_theme_path;
  std::vector<Pixmap> icons;  // for the desktops that draw pictures
  // Called on the loop when a watcher took the item (true) or when it is
  // not shown (false): no watcher at start, the watcher went away, it
  // refused the item, the bus closed. `why` words the case.
  std::function<void(bool shown, const std::string& why)> on_host;
  std::chrono::milliseconds timeout = std::chrono::seconds(5);  // connecting, each call
};

// Thread: Run and the callbacks on the thread inside Run; the setters and Quit from any thread.
class StatusItem {
 public:
  // Connects to the bus, takes a bus name of its own and exports the item
  // and its (empty) menu. Nothing is shown before Run.
  static Result<std::unique_ptr<StatusItem>> Connect(Options options);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // Runs the loop on the calling thread until Quit (at once when Quit came
  // first), then withdraws the item from the bus. Called once.
  void Run();
  // Ends Run. Any thread, any number of times.
  void Quit();

  void SetMenu(std::vector<MenuEntry> entries);
  void SetLabel(int32_t id, std::string label);
  void SetEnabled(int32_t id, bool enabled);

  // Whether a watcher holds the item now.
  bool Shown() const;
  // The bus name the item is published under.
  const std::string& BusName() const;

 private:
  struct Impl;
  explicit StatusItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisol::sni
