// Notifier: the in-process bus of application events ("app_started",
// "user_logged_in"). Every handler runs as a task of its own on the shared
// worker pool; Publish returns at once.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brisol::notifications {

using EventType = std::string;
inline constexpr std::string_view kEventAppStarted = "app_started";
inline constexpr std::string_view kEventUserLoggedIn = "user_logged_in";

struct UserLoggedInPayload {
  std::string UserID;
  std::string Email;
};

struct Event {
  EventType Type;
  // Empty for "app_started"; a UserLoggedInPayload for "user_logged_in".
  std::any Payload;
};

using Handler = std::function<void(const Event&)>;

// Thread-safe: implementations publish and subscribe from any thread; handlers run on the shared pool.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Starts each handler of the event's type, as registered at this moment,
  // as a task of its own (on the shared worker pool). A handler that throws is logged; the others and
  // the publisher go on.
  virtual void Publish(const Event& event) = 0;
  // Registers `handler` under each of `types`.
  virtual void Subscribe(const std::vector<EventType>& types, Handler handler) = 0;
  // Starts no handler afterwards and waits for those still running, so that
  // the objects they use can be stopped and destroyed.
  virtual void Close() = 0;
};

// An empty bus. Destroying it waits for the handlers still running.
std::shared_ptr<Notifier> NewNotifier();

}  // namespace brisol::notifications
