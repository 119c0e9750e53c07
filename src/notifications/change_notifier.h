// ChangeNotifier: in-process fan-out of committed store changes.
//
//   notifications::ChangeSubscription hear{.Notifier = &notifier, .Families = {"hubChannel"},
//                                          .Origin = "*", .Queue = 50};
//   auto feed = hear.Open();                  // registered under every family
//   while (auto got = feed->Recv(ctx)) {
//     if (got->Missed) ReloadEverything();    // changes were dropped for us
//     else Handle(got->Change);
//   }
//   feed->Close();                            // withdrawn, then closed
//   notifier.Watch("device", "*", [](const ChangeEvent&) { pages.NotifySync(); });
//
// Publish never waits: a change for a full (or closed) feed is dropped for
// that feed alone, so a slow subscriber can never hold up a writer of the
// store. The drop is logged through a repeat limiter (the first, then a
// count) and marks the feed: its reader is told on its next receive that it
// missed changes, and reloads in full rather than act on a partial picture.
// A watcher is told on the publisher's task and must not wait either.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

#include "base/chan.h"
#include "base/clock.h"
#include "base/repeat_limiter.h"
#include "base/thread_annotations.h"
#include "models/base.h"
#include "session/origin.h"

namespace brisol::notifications {

// "CREATE", "UPDATE" or "DELETE".
using OperationType = std::string;
inline constexpr std::string_view kOperationCreate = "CREATE";
inline constexpr std::string_view kOperationUpdate = "UPDATE";
inline constexpr std::string_view kOperationDelete = "DELETE";

// The origin that matches every origin in a subscription.
inline constexpr std::string_view kAnyOrigin = "*";

// One committed change.
struct ChangeEvent {
  std::string ObjectID;
  models::ObjectType ObjectType;
  OperationType Operation;
  session::Origin Origin;

  friend bool operator==(const ChangeEvent&, const ChangeEvent&) = default;
};

// What a reader takes from its feed: a change, or (Missed) the mark that
// changes were dropped for it since its last receive, which it cannot name:
// the reader then reloads in full.
struct Delivery {
  bool Missed = false;
  ChangeEvent Change;  // empty with the mark
};

class ChangeNotifier;

// A subscriber's end: a bounded queue of changes and the mark that some were
// lost. The mark comes before anything still queued, so the reload it asks
// for starts after the change that was dropped had been committed.
// Thread-safe: its queue and registrations under their own locks; filled by committing tasks.
class ChangeFeed : public std::enable_shared_from_this<ChangeFeed> {
 public:
  explicit ChangeFeed(size_t capacity);
  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;

  // Queues the change without waiting. False when the feed is full (the
  // change is dropped and the feed marked) or closed.
  bool Offer(const ChangeEvent& change);
  // The mark when changes were lost since the last receive, else the next
  // change; none when the context ended, or the feed is closed and drained.
  std::optional<Delivery> Recv(const Ctx& ctx);
  // The same without waiting: none when there is nothing to take.
  std::optional<Delivery> TryRecv();
  // Withdraws the registrations ChangeSubscription::Open made: no change is
  // offered any more. The queue stays open.
  void Withdraw();
  // Withdraws, then closes: what is queued can still be taken.
  void Close();
  size_t Capacity() const { return capacity_; }
  // Changes queued.
  size_t Size() const;

  // For WaitAny: ready when a receive would return at once.
  bool Ready() const;
  void Watch(std::shared_ptr<internal::ChanWaiter> waiter);
  void Unwatch(const internal::ChanWaiter* waiter);

 private:
  friend struct ChangeSubscription;
  std::optional<Delivery> TakeLocked() REQUIRES(mu_);

  const size_t capacity_;
  mutable Mutex mu_;
  std::condition_variable readable_;
  std::deque<ChangeEvent> items_ GUARDED_BY(mu_);
  bool missed_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<internal::ChanWaiter>> watchers_ GUARDED_BY(mu_);

  // Where Open registered the feed, for Withdraw. Held while Withdraw
  // unregisters, so it comes before the notifier's lock; the notifier's
  // lock comes before mu_ (Publish offers under it).
  Mutex registrations_mu_;
  ChangeNotifier* notifier_ GUARDED_BY(registrations_mu_) = nullptr;
  std::vector<models::ObjectType> families_ GUARDED_BY(registrations_mu_);
  session::Origin origin_ GUARDED_BY(registrations_mu_);
};

using ChangeQueue = std::shared_ptr<ChangeFeed>;
// Told of a change on the task that committed it; must return at once.
using ChangeWatcher = std::function<void(const ChangeEvent&)>;

// Thread-safe: subscribers and watchers under `mu_`; publishes on the committing task.
class ChangeNotifier {
 public:
  // `clock` (RealClock() when null) times the repeat limiter of the drop
  // warning.
  explicit ChangeNotifier(Clock* clock = nullptr);

  // Registers `queue` for the changes of `object_type` made with `origin`
  // ("*" for every origin).
  void Subscribe(std::string_view object_type, std::string_view origin, ChangeQueue queue);
  // Removes the first registration of `queue` under that key.
  void Unsubscribe(std::string_view object_type, std::string_view origin, const ChangeQueue& queue);
  // Registers `watcher` for the changes of `object_type` made with `origin`
  // ("*" for every origin), for the notifier's lifetime: for a listener
  // whose whole work is a call that never waits, which needs no task of its
  // own to read a queue.
  void Watch(std::string_view object_type, std::string_view origin, ChangeWatcher watcher);
  // Delivers the event to the queues and watchers of its family and origin,
  // then to those of its family and "*", without waiting.
  void Publish(const ChangeEvent& event);

  // Every registration (queue or watcher) by "family:origin", with the
  // number made under it.
  std::map<std::string, size_t> Subscriptions() const;

 private:
  Clock& clock_;
  // The drop warning: the first of a family and origin, then a count.
  RepeatLimiter drops_;
  // Held (shared) while Publish offers to the feeds: taken after a feed's
  // registrations_mu_ and before its mu_.
  mutable SharedMutex mu_;
  std::unordered_map<std::string, std::vector<ChangeQueue>> subscribers_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::vector<ChangeWatcher>> watchers_ GUARDED_BY(mu_);
};

// Which committed changes one listener hears and how it takes them: filled
// by the composition root from its table of listeners, so that a listener
// names no family itself. A listener opens its feed when it starts and
// closes (or withdraws) it when it stops.
struct ChangeSubscription {
  // None: the listener hears nothing.
  ChangeNotifier* Notifier = nullptr;
  std::vector<models::ObjectType> Families;
  // "user", "sync", "background" or "*" for every origin.
  session::Origin Origin{kAnyOrigin};
  // The room of the listener's queue.
  size_t Queue = 50;
  // How the listener lets a burst of changes settle, so that it acts once
  // for them all. Either a quiet period (with or without a longest wait) or
  // a delay from the first change; none: it acts on each change.
  //
  // It acts once no change has come for this long: each change restarts
  // the wait.
  std::chrono::nanoseconds QuietPeriod{0};
  // With a quiet period: it acts this long after the first change of the
  // burst at the latest, so that changes that never pause are still acted
  // on. Zero: the subscription sets no cap (a listener may hold its own).
  std::chrono::nanoseconds LongestWait{0};
  // It acts this long after the first change of a burst; the changes that
  // follow within it ride along and restart nothing.
  std::chrono::nanoseconds DelayFromFirst{0};

  // A new feed registered under every family with the origin; null without
  // a notifier.
  std::shared_ptr<ChangeFeed> Open() const;
};

std::shared_ptr<ChangeNotifier> NewChangeNotifier(Clock* clock = nullptr);

}  // namespace brisol::notifications

// Written with its field names: {ObjectID:... ObjectType:... Operation:... Origin:...}.
template <>
struct fmt::formatter<brisol::notifications::ChangeEvent> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(const brisol::notifications::ChangeEvent& e, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{{ObjectID:{} ObjectType:{} Operation:{} Origin:{}}}", e.ObjectID, e.ObjectType,
                          e.Operation, e.Origin);
  }
};
