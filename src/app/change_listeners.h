// Who listens to which store change: the one table of the hub's listeners
// of committed changes. The composition root subscribes every listener from
// its row (SubscriptionOf), so a listener names no family of its own and the
// next one is added here; the app test holds the built hub's registrations
// to the table.
//
// A running pipeline follows every record it is built from (a stream's
// address, its login, the choice of streams, the switches): an edit takes
// effect within seconds, without a restart. A component that starts to read
// a record while it runs, or a record that starts to hold more of what a
// pipeline is built from, gets its row (or its family) here first.
//
// A listener whose queue overflowed is told so on its next receive and runs
// the full pass of its row (Missed), so that none acts on a partial picture.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "notifications/change_notifier.h"

namespace brisol::app {

enum class ListenerId { kSync, kMedia, kRecording, kThumbnails, kSnapshotAnalysis, kPages };

struct ChangeListener {
  ListenerId Id;
  std::string_view Listener;
  // Record families (models::kObjectType*).
  std::vector<std::string_view> Families;
  // "user", "sync", "background" or "*" for every origin.
  std::string_view Origin;
  // The room of its queue; 0 for a listener told on the publisher's task,
  // which has no queue and so misses nothing.
  size_t Queue = 0;
  // How it lets a burst of changes settle before it acts, as the fields of
  // notifications::ChangeSubscription say (none: it acts on each change): a
  // quiet period that each change restarts, capped by a longest wait from
  // the first change, or a fixed delay from the first change.
  std::chrono::milliseconds QuietPeriod{0};
  std::chrono::milliseconds LongestWait{0};
  std::chrono::milliseconds DelayFromFirst{0};
  // What the listener does with a change.
  std::string_view Does;
  // What a change lost to its full queue costs it: the full pass it runs
  // when told so.
  std::string_view Missed;
};

const std::vector<ChangeListener>& ChangeListeners();
const ChangeListener& ChangeListenerOf(ListenerId id);

// The subscription the listener of `id` is given: its row's families,
// origin, queue and settling with `notifier` (none: it hears nothing).
notifications::ChangeSubscription SubscriptionOf(ListenerId id, notifications::ChangeNotifier* notifier);

}  // namespace brisol::app
