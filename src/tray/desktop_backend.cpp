// The status item on a Linux desktop: the menu of the Tray published as a
// StatusNotifierItem on the session bus (lib/sni).
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "base/thread_annotations.h"
#include "lib/sni/status_item.h"
#include "logger/logger.h"
#include "tray/tray.h"

// Each pair of symbols bounds one icon held in the program's own image. The end symbol lies one
// past the last byte, so the length is the distance between the two.
extern "C" const char brisol_tray_icon_png_begin[];
extern "C" const char brisol_tray_icon_png_end[];
extern "C" const char brisol_tray_icon_svg_begin[];
extern "C" const char brisol_tray_icon_svg_end[];

namespace brisol::tray {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTag = "tray";
// The icon's name without ".svg". WriteSymbolicIcon names the file after it and Connect announces
// it as icon_name, so both have to use this constant.
constexpr char kSymbolicName[] = "brisol-hub-symbolic";
// The picture is a template (only its alpha is drawn). A desktop that takes
// the picture rather than the tinted symbolic icon gets it in a mid grey,
// which reads on dark and on light panels.
constexpr uint8_t kPictureGrey = 0x8c;

// A view with no copy. The length comes from the two pointers, not from a terminating zero.
std::string_view Embedded(const char* begin, const char* end) { return {begin, static_cast<size_t>(end - begin)}; }

// The template picture in the colour above.
Result<sni::Pixmap> Picture() {
  auto pixmap = sni::PixmapFromPNG(Embedded(brisol_tray_icon_png_begin, brisol_tray_icon_png_end));
  if (!pixmap) return pixmap;
  // Four bytes make a pixel, alpha first: byte i stays as it is and the three colour bytes become
  // grey. With 8 bytes the loop runs for i = 0 and i = 4; the bound also skips an incomplete last
  // pixel.
  for (size_t i = 0; i + 3 < pixmap->argb.size(); i += 4) {
    pixmap->argb[i + 1] = pixmap->argb[i + 2] = pixmap->argb[i + 3] = kPictureGrey;
  }
  return pixmap;
}

// Writes the symbolic icon into `dir` (0700) unless it is there already.
Status WriteSymbolicIcon(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Unexpected(Errorf("create {}: {}", dir, ec.message()));
  ::chmod(dir.c_str(), 0700);
  const std::string_view svg = Embedded(brisol_tray_icon_svg_begin, brisol_tray_icon_svg_end);
  const fs::path path = fs::path(dir) / (std::string(kSymbolicName) + ".svg");
  {
    // The contents are compared, not just the name, so an icon with other bytes is replaced. A
    // file that cannot be opened reads as empty and is written like a missing one.
    std::ifstream in(path, std::ios::binary);
    std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (have == svg) return Ok();
  }
  // Written aside and renamed, so that a desktop never reads half a file.
  const fs::path part = path.string() + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(svg.data(), static_cast<std::streamsize>(svg.size()));
    // Flushing here brings a failed write to light before the rename, so the icon already in place
    // is kept when, say, the disk is full.
    if (!out.flush()) return Unexpected(Errorf("write {}", part.string()));
  }
  fs::rename(part, path, ec);
  if (ec) return Unexpected(Errorf("rename {}: {}", part.string(), ec.message()));
  return Ok();
}

// Translates between the tray's string ids and the numbers that identify menu entries on the bus.
// Connect has to succeed before any other method is called, because they use item_ without a
// check.
class DesktopBackend final : public Backend {
 public:
  // Only a failed bus connection is returned as an error. Without the picture or the symbolic icon
  // the item is still published, with a warning in the log.
  Status Connect(const DesktopOptions& options) {
    sni::Options item{.bus_address = options.bus_address,
                      .id = "brisol-hub",
                      .title = "BriSol Hub",
                      .tooltip = "BriSol Hub",
                      .on_host = [](bool shown, const std::string& why) { LogHost(shown, why); },
                      .timeout = options.timeout};
    if (auto picture = Picture(); picture) {
      item.icons.push_back(std::move(*picture));
    } else {
      logger::Warning(kTag, "Status item picture: {}", picture.error().Message());
    }
    if (!options.icon_dir.empty()) {
      // Name and directory are set together, and only once the file is in place, so the desktop is
      // not pointed at an icon that could not be written.
      if (auto st = WriteSymbolicIcon(options.icon_dir); st) {
        item.icon_name = kSymbolicName;
        item.icon_theme_path = options.icon_dir;
      } else {
        logger::Warning(kTag, "Status item icon: {}", st.error().Message());
      }
    }
    auto connected = sni::StatusItem::Connect(std::move(item));
    if (!connected) return Unexpected(connected.error());
    item_ = std::move(*connected);
    return Ok();
  }

  void Run(const std::function<void()>& on_ready, const std::function<void()>& on_exit) override {
    // Runs before the item's own loop, so the menu that the tray sets in on_ready is there when
    // the loop starts.
    if (on_ready) on_ready();
    item_->Run();
    if (on_exit) on_exit();
  }

  void Quit() override { item_->Quit(); }

  void SetMenu(const std::vector<MenuItem>& items) override {
    std::vector<sni::MenuEntry> entries;
    // Held until the entries are handed over: a SetTitle on another thread then cannot look up a
    // new number before the item has the menu it belongs to.
    MutexLock lock(mu_);
    numbers_.clear();
    int32_t number = 0;
    for (const auto& item : items) {
      const bool separator = item.ID == "separator";
      // Numbers start at 1 because Number returns 0 for an unknown id. Separators use up a number
      // but are not entered in the map: dashboard is 1, the first separator 2, last_sync 3.
      entries.push_back({.id = ++number,
                         .label = item.Title,
                         .tooltip = item.Tooltip,
                         .separator = separator,
                         .enabled = item.Enabled,
                         .on_click = item.OnClick});
      if (!separator) {
        numbers_[item.ID] = number;
        logger::Debug(kTag, "Menu item {}: {}", item.ID, item.Title);
      }
    }
    item_->SetMenu(std::move(entries));
  }

  void SetTitle(const std::string& id, const std::string& title) override {
    logger::Debug(kTag, "Menu item {}: {}", id, title);
    // An id that is not in the current menu, such as "install_cli" when that entry was left out,
    // changes nothing.
    if (const int32_t n = Number(id); n != 0) item_->SetLabel(n, title);
  }

  void SetEnabled(const std::string& id, bool enabled) override {
    if (const int32_t n = Number(id); n != 0) item_->SetEnabled(n, enabled);
  }

  bool OnDesktop() const override { return item_->Shown(); }

 private:
  static void LogHost(bool shown, const std::string& why) {
    if (shown) {
      logger::Info(kTag, "Status item shown on the desktop");
    } else {
      logger::Info(kTag, "Status item not shown ({}): it shows once a desktop starts a StatusNotifierWatcher", why);
    }
  }

  int32_t Number(const std::string& id) {
    MutexLock lock(mu_);
    auto it = numbers_.find(id);
    return it == numbers_.end() ? 0 : it->second;
  }

  std::unique_ptr<sni::StatusItem> item_;
  Mutex mu_;
  std::map<std::string, int32_t> numbers_ GUARDED_BY(mu_);  // menu entry numbers on the bus by item id
};

}  // namespace

// Connects before handing the backend out, so a caller gets either one whose item_ is set or the
// error.
Result<std::unique_ptr<Backend>> NewDesktopBackend(const DesktopOptions& options) {
  auto backend = std::make_unique<DesktopBackend>();
  if (auto st = backend->Connect(options); !st) return Unexpected(st.error());
  return std::unique_ptr<Backend>(std::move(backend));
}

std::unique_ptr<Backend> NewBackend() {
  auto address = sni::SessionBusAddress();
  if (!address) {
    logger::Info(kTag, "The status item is not shown: {}; quit with SIGTERM or Ctrl-C", address.error().Message());
    return NewHeadlessBackend();
  }
  DesktopOptions options{.bus_address = *address};
  // Without a runtime directory icon_dir stays empty and Connect skips the symbolic icon. With
  // /run/user/1000 the icon goes to /run/user/1000/brisol-hub/icons.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    options.icon_dir = (fs::path(runtime) / "brisol-hub" / "icons").string();
  }
  auto desktop = NewDesktopBackend(options);
  // An address alone does not prove that the bus answers; a failed connection ends in the headless
  // backend too, so the hub still runs.
  if (!desktop) {
    logger::Info(kTag, "The status item is not shown: {}; quit with SIGTERM or Ctrl-C", desktop.error().Message());
    return NewHeadlessBackend();
  }
  logger::Debug(kTag, "Status item published on the session bus as {}", *address);
  return std::move(*desktop);
}

}  // namespace brisol::tray
