#include "notifications/change_notifier.h"

#include <algorithm>
#include <mutex>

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

void ChangeNotifier::Subscribe(std::string_view object_type, std::string_view origin, ChangeQueue queue) {
  {
    std::unique_lock lock(mu_);
    subscribers_[Key(object_type, origin)].push_back(std::move(queue));
  }
  logger::Debug(kTag, "Subscribed to changes for {} (Origin: {})", object_type, origin);
}

void ChangeNotifier::Unsubscribe(std::string_view object_type, std::string_view origin, const ChangeQueue& queue) {
  bool removed = false;
  {
    std::unique_lock lock(mu_);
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
    std::unique_lock lock(mu_);
    watchers_[Key(object_type, origin)].push_back(std::move(watcher));
  }
  logger::Debug(kTag, "Subscribed to changes for {} (Origin: {})", object_type, origin);
}

void ChangeNotifier::Publish(const ChangeEvent& event) {
  // Watchers are called after the lock is let go: one that leads to
  // another change (or a registration) cannot wait on this one.
  std::vector<ChangeWatcher> watchers;
  {
    std::shared_lock lock(mu_);
    std::vector<Chan<ChangeEvent>*> targets;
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
    for (Chan<ChangeEvent>* q : targets) {
      if (!q->TrySend(event)) {
        logger::Warning(kTag, "Failed to send event to subscriber for {} (Origin: {}): channel full or closed",
                        event.ObjectType, event.Origin);
      }
    }
  }
  for (const ChangeWatcher& w : watchers) w(event);
}

std::map<std::string, size_t> ChangeNotifier::Subscriptions() const {
  std::shared_lock lock(mu_);
  std::map<std::string, size_t> out;
  for (const auto& [key, queues] : subscribers_) {
    if (!queues.empty()) out[key] += queues.size();
  }
  for (const auto& [key, watchers] : watchers_) {
    if (!watchers.empty()) out[key] += watchers.size();
  }
  return out;
}

std::shared_ptr<ChangeNotifier> NewChangeNotifier() { return std::make_shared<ChangeNotifier>(); }

}  // namespace brisol::notifications
