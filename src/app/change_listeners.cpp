/*
 * Holds the hub's listener table and turns its rows into subscriptions for the change notifier. A
 * caller names a listener by its id; the id is looked up in the table, and the row found supplies
 * the families, the origin filter and the queue size of the subscription. The table is read-only
 * shared state, built on first use and then handed out by reference. The texts in a row describe
 * the listener's behaviour and do not travel into the subscription, so editing them alone changes
 * no delivery.
 */
#include "app/change_listeners.h"

#include <algorithm>

#include "models/base.h"

namespace brisol::app {

namespace {

using namespace models;
using namespace std::chrono_literals;

// Shared by the thumbnail and snapshot analysis rows, so a family added here reaches both. The
// table copies this list when it is first built, so that first call must not come from another
// file's global initializer, which may run before this vector exists.
const std::vector<std::string_view> kCameraRecords = {kObjectTypeHub,     kObjectTypeHubChannel, kObjectTypeHubProfile,
                                                      kObjectTypeChannel, kObjectTypeProfile,    kObjectTypeDevice};

}  // namespace

const std::vector<ChangeListener>& ChangeListeners() {
  // Initialized once, even when several threads make the first call together, and not modified
  // afterwards, so references to its rows stay valid between calls. A row that leaves out Queue
  // gets 0: the pages row is therefore told on the publisher's task, while the sync row gets room
  // for 8 * 50 = 400 changes.
  static const std::vector<ChangeListener> listeners = {
      {
          .Id = ListenerId::kSync,
          .Listener = "sync service",
          .Families = {kObjectTypeDevice, kObjectTypeChannel, kObjectTypeProfile, kObjectTypeLayout, kObjectTypeUser,
                       kObjectTypeHub, kObjectTypeHubChannel, kObjectTypeHubProfile},
          .Origin = "user",
          // One queue for the eight families, with the room of one each.
          .Queue = 8 * 50,
          .Debounce = 2s,
          .Does = "records the change as unsent and starts a round 2 s after the last of a burst (10 s after its "
                  "first at the latest)",
          .Missed = "records every record of its families as unsent and starts a round: the round sends them all",
      },
      {
          .Id = ListenerId::kMedia,
          .Listener = "media service",
          .Families = {kObjectTypeHubChannel, kObjectTypeHubProfile, kObjectTypeProfile, kObjectTypeDevice},
          .Origin = "*",
          .Queue = 4 * 50,
          // A burst ends after this long without a change (2 s at most).
          .Debounce = 200ms,
          .Does = "loads the stream set again after a burst: the pulls whose address, login or recording changed "
                  "restart (a burst that changes no pull, a rename say, restarts none), the pipelines follow the "
                  "switches and log lines the cameras' names",
          .Missed = "nothing more: every load reads the whole stream set",
      },
      {
          .Id = ListenerId::kRecording,
          .Listener = "event recording manager",
          .Families = {kObjectTypeHubChannel},
          .Origin = "*",
          .Queue = 50,
          .Does = "follows the motion switch of the channels it records and lets go of a deleted channel's "
                  "recorders",
          .Missed = "reads every hub channel it records again",
      },
      {
          .Id = ListenerId::kThumbnails,
          .Listener = "thumbnail service",
          .Families = kCameraRecords,
          .Origin = "*",
          .Queue = 256,
          .Debounce = 2s,
          .Does = "reconciles its per-camera jobs 2 s after the first of a burst",
          .Missed = "nothing more: every reconciliation reads the whole hub",
      },
      {
          .Id = ListenerId::kSnapshotAnalysis,
          .Listener = "snapshot analysis service",
          .Families = kCameraRecords,
          .Origin = "*",
          .Queue = 256,
          .Debounce = 2s,
          .Does = "reconciles its per-channel jobs 2 s after the first of a burst",
          .Missed = "nothing more: every reconciliation reads the whole hub",
      },
      {
          .Id = ListenerId::kPages,
          .Listener = "push hub of the web pages (WSHub)",
          .Families = {kObjectTypeHub, kObjectTypeHubChannel, kObjectTypeHubProfile, kObjectTypeChannel,
                       kObjectTypeProfile, kObjectTypeDevice, kObjectTypeLayout},
          .Origin = "*",
          .Does = "a \"sync\" notice to every open page (the push hub folds them into at most one a second): a "
                  "camera renamed, switched or regrouped anywhere shows at once",
          .Missed = "nothing: it is told on the publisher's task",
      },
  };
  return listeners;
}

// Scans the rows in order and returns the first match, so a second row with the same id would be
// ignored. The result is dereferenced without a test for the end: a new ListenerId needs its row
// in the same change.
const ChangeListener& ChangeListenerOf(ListenerId id) {
  // Bound by reference because the function returns a reference into the table; a local copy would
  // be gone by the time the caller used it.
  const auto& rows = ChangeListeners();
  // Every id has its row: the app test walks them all.
  return *std::find_if(rows.begin(), rows.end(), [id](const ChangeListener& row) { return row.Id == id; });
}

// The row is only read, so each call yields a separate subscription. For kRecording that is one
// family, origin "*" and a queue of 50.
notifications::ChangeSubscription SubscriptionOf(ListenerId id, notifications::ChangeNotifier* notifier) {
  const ChangeListener& row = ChangeListenerOf(id);
  return {
      .Notifier = notifier,
      .Families = {row.Families.begin(), row.Families.end()},
      .Origin = std::string(row.Origin),
      .Queue = row.Queue,
      .Debounce = row.Debounce,
  };
}

}  // namespace brisol::app
