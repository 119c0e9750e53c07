// A desktop for the tests of the status item, without a display: a session
// bus of the test's own (a dbus-daemon on a socket in a temporary folder)
// and a StatusNotifierWatcher of the test's own on it, which records the
// items that register and reads and clicks them as a desktop's panel does.
//
//   auto bus = testing::TestBus::Start();            // DBUS_SESSION_BUS_ADDRESS=(*bus)->Address()
//   auto watcher = testing::TestWatcher::Start((*bus)->Address());
//   auto name = (*watcher)->WaitForItem();           // the bus name an item registered
//   auto menu = (*watcher)->Menu(*name);             // its entries, as com.canonical.dbusmenu gives them
//   (*watcher)->Click(*name, menu->at(0).id);
//
// Every call is bounded (5 s a D-Bus call); nothing reaches beyond the
// test's own bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/error.h"
#include "support/test_support.h"

namespace brisol::testing {

class TestBus {
 public:
  static Result<std::unique_ptr<TestBus>> Start();
  ~TestBus();
  // "unix:path=..."
  const std::string& Address() const { return address_; }

 private:
  TestBus() = default;
  TempDir dir_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
};

// What a panel reads of an item (org.kde.StatusNotifierItem).
struct ItemView {
  std::map<std::string, std::string> text;  // every string and object path property
  bool item_is_menu = false;
  std::string tooltip_title;
  struct Picture {
    int32_t width = 0, height = 0;
    size_t bytes = 0;
    size_t opaque = 0;  // pixels of full alpha
  };
  std::vector<Picture> pictures;
};

// One entry of the menu (com.canonical.dbusmenu GetLayout).
struct MenuView {
  int32_t id = 0;
  std::string type;  // "standard" or "separator"
  std::string label;
  std::string tooltip;  // "accessible-desc"
  bool enabled = true;
};

class TestWatcher {
 public:
  // Owns org.kde.StatusNotifierWatcher on the bus; its destructor gives the
  // name up, as a desktop that ends does.
  static Result<std::unique_ptr<TestWatcher>> Start(const std::string& bus_address);
  ~TestWatcher();

  // The registered items' bus names, in order of registration.
  std::vector<std::string> Items();
  // Waits for the `n`-th registration (1 the first) and returns its name.
  Result<std::string> WaitForItem(size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  Result<ItemView> Item(const std::string& name);
  Result<std::vector<MenuView>> Menu(const std::string& name);
  // A click on an entry ("clicked" event). A click that ends the item may go
  // unanswered: `want_answer` false takes that for success.
  Status Click(const std::string& name, int32_t id, bool want_answer = true);
  // A call to the item's menu with arguments in GVariant text
  // ("([1], ['label'])"); the answer as GVariant text.
  Result<std::string> CallMenu(const std::string& name, const std::string& method, const std::string& args);
  // The menu's signals seen so far, as text: "LayoutUpdated", or
  // "ItemsPropertiesUpdated 3 label 'Syncing...'" per changed property.
  std::vector<std::string> Signals();

 private:
  struct Impl;
  explicit TestWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisol::testing
