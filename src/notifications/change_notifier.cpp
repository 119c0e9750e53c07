/*
 * Routes each committed change to the queues and callbacks registered under its type and origin.
 * Open creates a feed and registers it; Publish finds the matching feeds, offers to them under its
 * shared lock, and runs the callbacks once that lock is released. Offer either queues the change
 * or sets the missed mark, and both receive calls go through TakeLocked, which hands out that mark
 * ahead of the queue. Offer and Close wake waiting readers only after letting go of the feed's
 * lock.
 */
#include "notifications/change_notifier.h"

#include <algorithm>

#include "logger/logger.h"

namespace brisol::notifications {
namespace {

constexpr std::string_view kTag = "notifier";

std::string Key(std::string_view object_type, std::string_view origin) {
  std::string key(object_type);
  key += ':';
  key += origin;
  return key;
}

}  // namespace

// ---------------------------------------------------------------------------
// ChangeFeed

ChangeFeed::ChangeFeed(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

bool ChangeFeed::Offer(const ChangeEvent& change) {
  std::vector<std::shared_ptr<internal::ChanWaiter>> watchers;
  {
    MutexLock lock(mu_);
    if (closed_) return false;
    if (items_.size() >= capacity_) {
      // A flag, not a count: however many changes are dropped before the next receive, the reader
      // gets one mark. What is already queued stays.
      missed_ = true;
      return false;
    }
    items_.push_back(change);
    // Copied so that Wake runs without mu_, and the shared pointers keep each waiter alive even if
    // Unwatch removes it meanwhile.
    watchers = watchers_;
  }
  readable_.notify_one();
  for (const auto& w : watchers) w->Wake();
  return true;
}

// With room for 2, offering A, B and C queues A and B and drops C; three takes then return the
// mark, A and B. A closed feed still gives up what it holds, since closed_ is not looked at here.
std::optional<Delivery> ChangeFeed::TakeLocked() {
  if (missed_) {
    missed_ = false;
    return Delivery{.Missed = true};
  }
  if (items_.empty()) return std::nullopt;
  Delivery got{.Change = std::move(items_.front())};
  items_.pop_front();
  return got;
}

std::optional<Delivery> ChangeFeed::Recv(const Ctx& ctx) {
  auto wake = ctx.OnDone([this] {
    // Taking mu_ keeps the notification from falling between the reader's check of ctx.Done() and
    // its wait, where it would be lost and the reader would sleep on.
    MutexLock lock(mu_);
    readable_.notify_all();
  });
  MutexLock lock(mu_);
  // The mark is set only while the queue is full, so a reader waiting on an
  // empty queue cannot miss it.
  while (!closed_ && items_.empty() && !missed_ && !ctx.Done()) readable_.wait(lock.Native());
  // An ended context wins over queued changes and over the mark; both stay for a later receive.
  if (ctx.Done()) return std::nullopt;
  return TakeLocked();
}

std::optional<Delivery> ChangeFeed::TryRecv() {
  MutexLock lock(mu_);
  return TakeLocked();
}

void ChangeFeed::Withdraw() {
  MutexLock lock(registrations_mu_);
  if (notifier_ == nullptr) return;
  auto self = shared_from_this();
  // Unsubscribe needs the notifier's lock exclusively, so it waits out a Publish that is still
  // offering; afterwards that notifier holds none of these registrations.
  for (const auto& family : families_) notifier_->Unsubscribe(family, origin_, self);
  // Makes a repeated call do nothing, so Close may follow an earlier Withdraw.
  notifier_ = nullptr;
}

void ChangeFeed::Close() {
  Withdraw();
  std::vector<std::shared_ptr<internal::ChanWaiter>> watchers;
  {
    MutexLock lock(mu_);
    closed_ = true;
    watchers = watchers_;
  }
  readable_.notify_all();
  for (const auto& w : watchers) w->Wake();
}

size_t ChangeFeed::Size() const {
  MutexLock lock(mu_);
  return items_.size();
}

bool ChangeFeed::Ready() const {
  MutexLock lock(mu_);
  return closed_ || missed_ || !items_.empty();
}

void ChangeFeed::Watch(std::shared_ptr<internal::ChanWaiter> waiter) {
  MutexLock lock(mu_);
  watchers_.push_back(std::move(waiter));
}

// A wake may still arrive after this returns, from a copy of the list that Offer or Close took
// before.
void ChangeFeed::Unwatch(const internal::ChanWaiter* waiter) {
  MutexLock lock(mu_);
  std::erase_if(watchers_, [&](const auto& w) { return w.get() == waiter; });
}

std::shared_ptr<ChangeFeed> ChangeSubscription::Open() const {
  if (Notifier == nullptr) return nullptr;
  auto feed = std::make_shared<ChangeFeed>(Queue);
  {
    MutexLock lock(feed->registrations_mu_);
    feed->notifier_ = Notifier;
    feed->families_ = Families;
    feed->origin_ = Origin;
  }
  // A family listed twice is registered twice and its changes are queued twice; Withdraw walks the
  // same list and so removes both.
  for (const auto& family : Families) Notifier->Subscribe(family, Origin, feed);
  return feed;
}

// ---------------------------------------------------------------------------
// ChangeNotifier

ChangeNotifier::ChangeNotifier(Clock* clock) : clock_(clock != nullptr ? *clock : RealClock()) {}

void ChangeNotifier::Subscribe(std::string_view object_type, std::string_view origin, ChangeQueue queue) {
  {
    WriterLock lock(mu_);
    subscribers_[Key(object_type, origin)].push_back(std::move(queue));
  }
  logger::Debug(kTag, "Subscribed to changes for {} (Origin: {})", object_type, origin);
}

void ChangeNotifier::Unsubscribe(std::string_view object_type, std::string_view origin, const ChangeQueue& queue) {
  bool removed = false;
  {
    WriterLock lock(mu_);
    auto it = subscribers_.find(Key(object_type, origin));
    if (it != subscribers_.end()) {
      auto& queues = it->second;
      auto found = std::find(queues.begin(), queues.end(), queue);
      if (found != queues.end()) {
        queues.erase(found);
        removed = true;
      }
    }
  }
  if (removed) logger::Debug(kTag, "Unsubscribed from changes for {} (Origin: {})", object_type, origin);
}

void ChangeNotifier::Watch(std::string_view object_type, std::string_view origin, ChangeWatcher watcher) {
  {
    WriterLock lock(mu_);
    watchers_[Key(object_type, origin)].push_back(std::move(watcher));
  }
  logger::Debug(kTag, "Subscribed to changes for {} (Origin: {})", object_type, origin);
}

void ChangeNotifier::Publish(const ChangeEvent& event) {
  // Watchers are called after the lock is let go: one that leads to
  // another change (or a registration) cannot wait on this one.
  std::vector<ChangeWatcher> watchers;
  size_t dropped = 0;
  {
    ReaderLock lock(mu_);
    // Plain pointers suffice: the shared lock keeps the registrations, and with them the feeds, in
    // place until the offers are done.
    std::vector<ChangeFeed*> targets;
    // A change of type device with origin sync looks up device:sync, then device:*. A queue
    // registered under both gets it twice.
    for (const std::string& key : {Key(event.ObjectType, event.Origin), Key(event.ObjectType, kAnyOrigin)}) {
      if (auto it = subscribers_.find(key); it != subscribers_.end()) {
        for (const ChangeQueue& q : it->second) targets.push_back(q.get());
      }
      if (auto it = watchers_.find(key); it != watchers_.end()) {
        watchers.insert(watchers.end(), it->second.begin(), it->second.end());
      }
    }
    if (targets.empty() && watchers.empty()) return;
    logger::Debug(kTag, "Publishing event: {} to {} subscribers", event, targets.size() + watchers.size());
    for (ChangeFeed* q : targets) {
      if (!q->Offer(event)) ++dropped;
    }
  }
  // A subscriber that cannot keep up loses every change of a burst: one
  // line for the burst, the count of the others with the next one.
  for (size_t i = 0; i < dropped; ++i) {
    if (auto v = drops_.Note(Key(event.ObjectType, event.Origin), clock_.Monotonic()); v.emit) {
      logger::Warning(kTag, "Failed to send event to subscriber for {} (Origin: {}): channel full or closed{}",
                      event.ObjectType, event.Origin, RepeatLimiter::Suffix(v.held_back, drops_.Period()));
    }
  }
  for (const ChangeWatcher& w : watchers) w(event);
}

std::map<std::string, size_t> ChangeNotifier::Subscriptions() const {
  ReaderLock lock(mu_);
  std::map<std::string, size_t> out;
  for (const auto& [key, queues] : subscribers_) {
    // Unsubscribe leaves an emptied list under its key, so such keys are skipped. Two queues and
    // one watcher under one key are reported as 3.
    if (!queues.empty()) out[key] += queues.size();
  }
  for (const auto& [key, watchers] : watchers_) {
    if (!watchers.empty()) out[key] += watchers.size();
  }
  return out;
}

std::shared_ptr<ChangeNotifier> NewChangeNotifier(Clock* clock) { return std::make_shared<ChangeNotifier>(clock); }

}  // namespace brisol::notifications
