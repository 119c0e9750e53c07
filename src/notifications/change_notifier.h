// ChangeNotifier: in-process fan-out of committed store changes.
//
//   auto queue = std::make_shared<Chan<ChangeEvent>>(50);
//   notifier.Subscribe("hubChannel", "*", queue);      // every origin
//   ...
//   notifier.Unsubscribe("hubChannel", "*", queue);    // before closing it
//   notifier.Watch("device", "*", [](const ChangeEvent&) { pages.NotifySync(); });
//
// Publish never waits: an event for a full (or closed) queue is dropped for
// that queue alone and logged, so a slow subscriber can never hold up a
// writer of the store; a watcher is told on the publisher's task and must
// not wait either.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

#include "base/chan.h"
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

using ChangeQueue = std::shared_ptr<Chan<ChangeEvent>>;
// Told of a change on the task that committed it; must return at once.
using ChangeWatcher = std::function<void(const ChangeEvent&)>;

class ChangeNotifier {
 public:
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
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::vector<ChangeQueue>> subscribers_;
  std::unordered_map<std::string, std::vector<ChangeWatcher>> watchers_;
};

std::shared_ptr<ChangeNotifier> NewChangeNotifier();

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
