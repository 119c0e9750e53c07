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

void ChangeNotifier::Publish(const ChangeEvent& event) {
  std::shared_lock lock(mu_);
  std::vector<Chan<ChangeEvent>*> targets;
  for (const std::string& key : {Key(event.ObjectType, event.Origin), Key(event.ObjectType, kAnyOrigin)}) {
    auto it = subscribers_.find(key);
    if (it == subscribers_.end()) continue;
    for (const ChangeQueue& q : it->second) targets.push_back(q.get());
  }
  if (targets.empty()) return;
  logger::Debug(kTag, "Publishing event: {} to {} subscribers", event, targets.size());
  for (Chan<ChangeEvent>* q : targets) {
    if (!q->TrySend(event)) {
      logger::Warning(kTag, "Failed to send event to subscriber for {} (Origin: {}): channel full or closed",
                      event.ObjectType, event.Origin);
    }
  }
}

std::shared_ptr<ChangeNotifier> NewChangeNotifier() { return std::make_shared<ChangeNotifier>(); }

}  // namespace brisol::notifications
