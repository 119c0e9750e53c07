// The status item on a bus of the test's own, read and clicked by a watcher
// of the test's own as a desktop's panel does; and the PNG decoding of its
// pictures.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/sni/status_item.h"
#include "support/test_desktop.h"
#include "support/test_support.h"

namespace brisol::sni {
namespace {

using testing::WaitUntil;

// -- PNG -----------------------------------------------------------------------

std::string Chunk(const std::string& type, const std::string& data) {
  // PNG stores its integers with the high byte first, whatever the host's byte order.
  auto u32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  const std::string body = type + data;
  // The length counts the data alone, while the checksum covers type and data but not the length.
  return u32(static_cast<uint32_t>(data.size())) + body +
         u32(static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A PNG of `rows` (each one filter byte and its filtered pixels).
std::string MakePNG(uint32_t width, uint32_t height, uint8_t colour, const std::string& rows) {
  // IHDR is 13 bytes: width, height, bit depth, colour type, then compression, filter and
  // interlace methods, which stay 0.
  std::string header(13, '\0');
  for (int i = 0; i < 4; ++i) {
    // The shifts run 24, 16, 8, 0, so a width of 4096 becomes the bytes 0, 0, 16, 0.
    header[i] = static_cast<char>(width >> (24 - 8 * i));
    header[4 + i] = static_cast<char>(height >> (24 - 8 * i));
  }
  header[8] = 8;
  header[9] = static_cast<char>(colour);
  // compressBound gives the worst case, so compress cannot run out of room. It reads size as the
  // capacity and writes back the length used, to which the string is then cut.
  std::string packed(compressBound(rows.size()), '\0');
  uLongf size = packed.size();
  ::compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(rows.data()), rows.size());
  packed.resize(size);
  // The rows are not checked against width and height, which lets a test build a picture with too
  // little data.
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", header) + Chunk("IDAT", packed) + Chunk("IEND", "");
}

TEST(Pixmap, UndoesEveryRowFilter) {
  // Two pixels a row, RGBA: (10,20,30,255) (40,60,80,128) over
  // (50,50,50,255) (200,10,0,0); the second row under each filter.
  const std::string first = {0, 10, 20, 30, static_cast<char>(255), 40, 60, 80, static_cast<char>(128)};
  // The result is in ARGB order, alpha first, while the PNG rows hold RGBA.
  const uint8_t want[] = {255, 10, 20, 30, 128, 40, 60, 80, 255, 50, 50, 50, 0, 200, 10, 0};
  struct Case {
    // This number just labels failures; the decoder sees the filter as the first byte of the
    // second row. Filtered values wrap modulo 256: under Sub, green of the second pixel is 10 - 50
    // = -40, stored as 216. Under Average, its alpha is 0 - (255 + 128) / 2 = -191, stored as 65,
    // so the sum needs more than eight bits. Under Paeth, its red has left 50, above 40 and upper
    // left 10, estimate 80, nearest to left: 200 - 50 = 150.
    uint8_t filter;
    std::string second;  // the second row as filtered
  } cases[] = {
      {0, {0, 50, 50, 50, static_cast<char>(255), static_cast<char>(200), 10, 0, 0}},
      // Sub: minus the pixel to the left.
      {1,
       {1, 50, 50, 50, static_cast<char>(255), static_cast<char>(150), static_cast<char>(216), static_cast<char>(206),
        1}},
      // Up: minus the pixel above.
      {2,
       {2, 40, 30, 20, 0, static_cast<char>(160), static_cast<char>(206), static_cast<char>(176),
        static_cast<char>(128)}},
      // Average of left and above (floor).
      {3,
       {3, 45, 40, 35, static_cast<char>(128), static_cast<char>(155), static_cast<char>(211), static_cast<char>(191),
        static_cast<char>(65)}},
      // Paeth: the neighbour nearest left + above - upper left.
      {4,
       {4, 40, 30, 20, 0, static_cast<char>(150), static_cast<char>(206), static_cast<char>(176),
        static_cast<char>(128)}},
  };
  for (const auto& c : cases) {
    // Colour type 6 is RGBA. The first row has filter 0, so a mismatch points to the filter of the
    // second.
    auto pixmap = PixmapFromPNG(MakePNG(2, 2, 6, first + c.second));
    ASSERT_TRUE(pixmap) << int(c.filter) << ": " << pixmap.error().Message();
    EXPECT_EQ(pixmap->width, 2);
    EXPECT_EQ(pixmap->height, 2);
    EXPECT_EQ(pixmap->argb, std::vector<uint8_t>(std::begin(want), std::end(want))) << "filter " << int(c.filter);
  }
}

TEST(Pixmap, RefusesWhatItCannotRead) {
  const std::string row = {0, 1, 2, 3, 4};
  const std::string good = MakePNG(1, 1, 6, row);
  // The unaltered picture must decode, or the refusals below would prove nothing.
  ASSERT_TRUE(PixmapFromPNG(good));
  std::string bad_crc = good;
  // From the end, IEND takes 12 bytes and the checksum of IDAT 4, so 20 back is still compressed
  // data. One flipped bit there no longer matches the stored checksum.
  bad_crc[bad_crc.size() - 20] ^= 1;  // inside IDAT
  struct Case {
    // The error is a fragment of the expected message. Cutting 15 bytes removes IEND and part of
    // the IDAT checksum. A 2x1 picture needs 9 bytes of rows but gets 5. The 4096-wide one is
    // short of data too, so its message shows that the size is checked before the pixels are
    // unpacked.
    std::string name, png, error;
  } cases[] = {
      {"not a PNG", "GIF89a", "not a PNG file"},
      {"cut short", good.substr(0, good.size() - 15), "cut short"},
      {"checksum", bad_crc, "wrong checksum"},
      {"grey", MakePNG(1, 1, 0, {0, 1}), "only 8-bit RGBA"},
      {"too little data", MakePNG(2, 1, 6, row), "does not inflate"},
      {"unknown filter", MakePNG(1, 1, 6, {9, 1, 2, 3, 4}), "unknown filter 9"},
      {"too large", MakePNG(4096, 1, 6, row), "4096x1"},
  };
  for (const auto& c : cases) {
    auto pixmap = PixmapFromPNG(c.png);
    ASSERT_FALSE(pixmap) << c.name;
    EXPECT_NE(pixmap.error().Message().find(c.error), std::string::npos) << c.name << ": " << pixmap.error().Message();
  }
}

// -- the session bus's address -----------------------------------------------

class Env {
 public:
  // Sets a variable for the life of the object, or removes it when value is none; an empty string
  // is set as such, since the two are separate cases below.
  Env(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied, because the pointer from getenv may not survive the setenv that
    // follows.
    if (const char* v = std::getenv(name)) saved_ = v;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again rather than left empty, so later tests
  // see the environment they would have had.
  ~Env() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Just the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(SessionBus, AddressFromTheEnvironment) {
  testing::TempDir runtime, empty;
  const std::string socket_path = runtime.Join("bus");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  // bind alone creates the socket file. Nothing listens on it, as the lookup needs the file to be
  // there and makes no connection.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    // A set address wins and is returned as it stands. An empty one counts as unset, and then the
    // socket named bus in the runtime directory is used if it exists.
    std::optional<std::string> address, runtime_dir, want;
  } cases[] = {
      {"unix:path=/run/user/7/bus", runtime.Path(), "unix:path=/run/user/7/bus"},
      {"", runtime.Path(), "unix:path=" + socket_path},
      {std::nullopt, runtime.Path(), "unix:path=" + socket_path},
      {std::nullopt, empty.Path(), std::nullopt},  // no socket there
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both objects end with the pass of the loop, so no case inherits the variables of the one
    // before.
    Env a("DBUS_SESSION_BUS_ADDRESS", c.address);
    Env r("XDG_RUNTIME_DIR", c.runtime_dir);
    auto got = SessionBusAddress();
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_NE(got.error().Message().find("no D-Bus session bus"), std::string::npos);
    }
  }
  ::close(fd);
}

// -- the item on a bus -------------------------------------------------------

// What the item reported about its host, in order.
struct HostLog {
  // Guards events: the item's callback adds to them while the test thread searches.
  std::mutex mu;
  std::vector<std::string> events;
  void Add(bool shown, const std::string& why) {
    std::lock_guard lock(mu);
    events.push_back(shown ? "shown" : "hidden: " + why);
  }
  // Searches the whole history, so an event once seen stays found. To wait for a later state, use
  // a text that has not occurred yet, or ask Shown().
  bool Has(const std::string& prefix) {
    std::lock_guard lock(mu);
    return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  }
};

TEST(StatusItemIntegration, APanelReadsClicksAndFollowsTheItem) {
  auto bus = testing::TestBus::Start();
  ASSERT_TRUE(bus) << bus.error().Message();
  HostLog host;
  // One opaque pixel and one fully transparent: 2 x 1 x 4 = 8 bytes, which the panel's view must
  // report with an opaque count of 1.
  Pixmap dot{.width = 2, .height = 1, .argb = {255, 1, 2, 3, 0, 0, 0, 0}};
  auto item = StatusItem::Connect({.bus_address = (*bus)->Address(),
                                   .id = "test-item",
                                   .title = "Test Item",
                                   .tooltip = "Test tooltip",
                                   .icon_name = "test-symbolic",
                                   .icon_theme_path = "/nowhere/icons",
                                   .icons = {dot},
                                   .on_host = [&](bool shown, const std::string& why) { host.Add(shown, why); }});
  ASSERT_TRUE(item) << item.error().Message();
  std::atomic<int> opened{0}, disabled_clicks{0};
  (*item)->SetMenu({{.id = 1, .label = "Open_it", .tooltip = "Opens it", .on_click = [&] { ++opened; }},
                    {.id = 2, .separator = true},
                    {.id = 3, .label = "Later", .enabled = false, .on_click = [&] { ++disabled_clicks; }}});
  // Run blocks until Quit, so it gets its own thread and this one plays the desktop.
  std::thread loop([&] { (*item)->Run(); });

  // No desktop yet: the item waits for one.
  ASSERT_TRUE(WaitUntil([&] { return host.Has("hidden: no StatusNotifierWatcher"); }));
  EXPECT_FALSE((*item)->Shown());

  auto watcher = testing::TestWatcher::Start((*bus)->Address());
  ASSERT_TRUE(watcher) << watcher.error().Message();
  auto name = (*watcher)->WaitForItem();
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(*name, (*item)->BusName());
  ASSERT_TRUE(WaitUntil([&] { return (*item)->Shown(); }));

  auto view = (*watcher)->Item(*name);
  ASSERT_TRUE(view) << view.error().Message();
  const std::map<std::string, std::string> want_text = {
      {"Id", "test-item"},           {"Title", "Test Item"},
      {"Status", "Active"},          {"Category", "ApplicationStatus"},
      {"IconName", "test-symbolic"}, {"IconThemePath", "/nowhere/icons"},
      {"Menu", "/MenuBar"},
  };
  // These are read through the bus, so they show what a panel gets, not what the item holds.
  for (const auto& [key, value] : want_text) EXPECT_EQ(view->text[key], value) << key;
  EXPECT_TRUE(view->item_is_menu);  // a click on the icon shows the menu
  EXPECT_EQ(view->tooltip_title, "Test tooltip");
  ASSERT_EQ(view->pictures.size(), 1u);
  EXPECT_EQ(view->pictures[0].width, 2);
  EXPECT_EQ(view->pictures[0].bytes, 8u);
  EXPECT_EQ(view->pictures[0].opaque, 1u);

  auto menu = (*watcher)->Menu(*name);
  ASSERT_TRUE(menu) << menu.error().Message();
  ASSERT_EQ(menu->size(), 3u);
  // In menu labels a single underscore marks the access key, so the item doubles it on the way
  // out.
  EXPECT_EQ((*menu)[0].label, "Open__it");  // a literal underscore, not an access key
  EXPECT_EQ((*menu)[0].tooltip, "Opens it");
  EXPECT_TRUE((*menu)[0].enabled);
  EXPECT_EQ((*menu)[1].type, "separator");
  EXPECT_FALSE((*menu)[2].enabled);

  // A disabled entry takes no click; the clicks run in order on the loop.
  ASSERT_TRUE((*watcher)->Click(*name, 3));
  ASSERT_TRUE((*watcher)->Click(*name, 1));
  ASSERT_TRUE(WaitUntil([&] { return opened.load() == 1; }));
  // Entry 3 was clicked first and clicks run in order, so once entry 1 has run, this zero is final
  // and needs no extra wait.
  EXPECT_EQ(disabled_clicks.load(), 0);
  // An id that is not in the menu is an error for the caller, whereas the click on the disabled
  // entry was accepted and had no effect.
  EXPECT_FALSE((*watcher)->Click(*name, 42));

  // Changes reach the panel as signals, and the menu it reads again.
  (*item)->SetLabel(1, "Opened");
  (*item)->SetEnabled(3, true);
  // The change to entry 3 was made last, so waiting for its signal also covers the one for entry
  // 1, which is checked below without a wait.
  ASSERT_TRUE(WaitUntil([&] {
    // Signals are copied once, so that begin and end belong to the same list.
    const auto s = (*watcher)->Signals();
    return std::find(s.begin(), s.end(), "ItemsPropertiesUpdated 3 enabled true") != s.end();
  }));
  const auto signals = (*watcher)->Signals();
  EXPECT_NE(std::find(signals.begin(), signals.end(), "ItemsPropertiesUpdated 1 label 'Opened'"), signals.end());
  menu = (*watcher)->Menu(*name);
  ASSERT_TRUE(menu);
  EXPECT_EQ((*menu)[0].label, "Opened");
  EXPECT_TRUE((*menu)[2].enabled);
  // What menu hosts ask besides the layout.
  const struct {
    // Arguments and answers are in GVariant text form. Id 42 does not exist: the group calls
    // return it in their list of unknown ids and still serve the others, instead of failing as a
    // whole.
    std::string method, args, want;
  } calls[] = {
      {"GetGroupProperties", "([1, 2], ['label', 'type'])",
       "([(1, {'label': <'Opened'>}), (2, {'type': <'separator'>})],)"},
      {"GetProperty", "(3, 'enabled')", "(<true>,)"},
      {"AboutToShow", "(0,)", "(false,)"},
      {"AboutToShowGroup", "([1, 42],)", "([], [42])"},
      {"EventGroup", "([(1, 'hovered', <0>, uint32 0), (42, 'clicked', <0>, uint32 0)],)", "([42],)"},
  };
  for (const auto& c : calls) {
    auto answer = (*watcher)->CallMenu(*name, c.method, c.args);
    ASSERT_TRUE(answer) << c.method << ": " << answer.error().Message();
    EXPECT_EQ(*answer, c.want) << c.method;
  }
  EXPECT_EQ(opened.load(), 1);  // hovering is no click
  (*item)->SetMenu({{.id = 1, .label = "Only"}});
  // Replacing the menu changes its structure, so it is announced as a new layout rather than as
  // changed properties of entries.
  ASSERT_TRUE(WaitUntil([&] {
    const auto s = (*watcher)->Signals();
    return std::find(s.begin(), s.end(), "LayoutUpdated") != s.end();
  }));
  menu = (*watcher)->Menu(*name);
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->size(), 1u);

  // The desktop ends: the item keeps running and registers with the next.
  watcher->reset();
  // This text differs from the one logged at the start, so the earlier event cannot satisfy the
  // wait.
  ASSERT_TRUE(WaitUntil([&] { return host.Has("hidden: the StatusNotifierWatcher went away"); }));
  EXPECT_FALSE((*item)->Shown());
  auto next = testing::TestWatcher::Start((*bus)->Address());
  ASSERT_TRUE(next) << next.error().Message();
  ASSERT_TRUE((*next)->WaitForItem());
  // Asks for the present state, since the log already holds "shown" from the first desktop.
  ASSERT_TRUE(WaitUntil([&] { return (*item)->Shown(); }));

  // Quit from another thread ends Run and takes the item off the bus.
  std::thread([&] { (*item)->Quit(); }).join();
  // The join returns once Run has ended, so the checks after it see the final state.
  loop.join();
  EXPECT_FALSE((*item)->Shown());
  // The watcher is still running, so the failed read means that the item's name has left the bus.
  EXPECT_FALSE((*next)->Item(*name));
}

TEST(StatusItemIntegration, QuitBeforeRunLostBusAndNoBus) {
  auto bus = testing::TestBus::Start();
  ASSERT_TRUE(bus) << bus.error().Message();
  auto item = StatusItem::Connect({.bus_address = (*bus)->Address(), .id = "early"});
  // A Quit that comes before Run is remembered, so Run does not block; another one after the end
  // does no harm.
  ASSERT_TRUE(item) << item.error().Message();
  (*item)->Quit();
  (*item)->Run();  // returns at once
  (*item)->Quit();

  // The bus going away ends nothing: the item waits, Quit still ends it.
  std::atomic<bool> closed{false};
  auto lost = StatusItem::Connect(
      {.bus_address = (*bus)->Address(), .id = "lost-bus", .on_host = [&](bool, const std::string& why) {
         // The reason is compared exactly, so other host events, such as a missing watcher, do not
         // count as the lost bus.
         if (why == "the session bus connection closed") closed = true;
       }});
  ASSERT_TRUE(lost) << lost.error().Message();
  std::thread loop([&] { (*lost)->Run(); });
  bus->reset();
  // Waits until the loss was reported, so that Quit is tested on an item that has already lost its
  // connection.
  ASSERT_TRUE(WaitUntil([&] { return closed.load(); }));
  (*lost)->Quit();
  loop.join();

  testing::TempDir dir;
  // Nothing listens at this path. Unlike a bus that is lost later, one that cannot be reached at
  // the start makes Connect fail at once, with an error naming the step.
  auto none = StatusItem::Connect({.bus_address = "unix:path=" + dir.Join("no-bus"), .id = "lost"});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("connect to the session bus"), std::string::npos) << none.error().Message();
}

}  // namespace
}  // namespace brisol::sni
