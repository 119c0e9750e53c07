// Who listens to which store change: the one table of the hub's listeners
// of committed changes (the ChangeNotifier's subscribers), read by people
// and held true by the app test, which compares it with the registrations
// of the built hub.
//
// A running pipeline follows every record it is built from (a stream's
// address, its login, the choice of streams, the switches): an edit takes
// effect within seconds, without a restart. A component that starts to read
// a record while it runs, or a record that starts to hold more of what a
// pipeline is built from, gets its row (or its family) here first.
#pragma once

#include <string_view>
#include <vector>

namespace brisol::app {

struct ChangeListener {
  std::string_view Listener;
  // Record families (models::kObjectType*).
  std::vector<std::string_view> Families;
  // "user", "sync", "background" or "*" for every origin.
  std::string_view Origin;
  // What the listener does with a change.
  std::string_view Does;
};

const std::vector<ChangeListener>& ChangeListeners();

// The families whose changes the open web pages are told of: the row of the
// push hub, which the composition root subscribes from.
const ChangeListener& PagesListener();

}  // namespace brisol::app
