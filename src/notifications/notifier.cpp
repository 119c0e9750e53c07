/*
 * Runs each handler of a published event as a separate pooled task, so that publishers do not wait
 * for handlers. Subscribe fills a map from event type to shared handlers, Publish starts a task
 * for each handler found there, and Close shuts the bus before waiting for the tasks already
 * started.
 */
#include "notifications/notifier.h"

#include <exception>
#include <map>

#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "logger/logger.h"

namespace brisol::notifications {
namespace {

constexpr std::string_view kTag = "notifications";

class notifier : public Notifier {  // the bus's own name
 public:
  ~notifier() override { tasks_.Wait(); }

  void Publish(const Event& event) override {
    // The handlers start under the lock, so that Close either refuses an
    // event or waits for all of its handlers.
    ReaderLock lock(mu_);
    if (closed_) {
      logger::Debug(kTag, "Not publishing event {}: the bus is closed", event.Type);
      return;
    }
    std::vector<std::shared_ptr<const Handler>> handlers;
    if (auto it = handlers_.find(event.Type); it != handlers_.end()) handlers = it->second;
    logger::Debug(kTag, "Publishing event: {}, handlers count: {}", event.Type, handlers.size());
    for (auto& handler : handlers) {
      // The task holds its own copy of the event and a share of the handler, so neither depends on
      // the publisher's objects once Publish returns.
      tasks_.Go(
          [handler, event] {
            try {
              (*handler)(event);
            } catch (const std::exception& e) {
              logger::Error(kTag, "Handler panic recovered: {}", e.what());
            } catch (...) {
              logger::Error(kTag, "Handler panic recovered: {}", "unknown exception");
            }
          },
          "notification handler");
    }
  }

  void Close() override {
    {
      // The exclusive lock waits for any Publish still starting tasks. It is released before the
      // wait below, so a handler that publishes meanwhile is turned away instead of blocking on
      // it.
      WriterLock lock(mu_);
      closed_ = true;
    }
    tasks_.Wait();
  }

  void Subscribe(const std::vector<EventType>& types, Handler handler) override {
    // One handler object serves all the listed types, so its tasks can run at the same time and
    // share its state.
    auto shared = std::make_shared<const Handler>(std::move(handler));
    WriterLock lock(mu_);
    for (const EventType& type : types) {
      handlers_[type].push_back(shared);
      logger::Debug(kTag, "Handler subscribed to event type: {}", type);
    }
  }

 private:
  SharedMutex mu_;
  std::map<EventType, std::vector<std::shared_ptr<const Handler>>> handlers_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  PooledTasks tasks_;
};

}  // namespace

std::shared_ptr<Notifier> NewNotifier() { return std::make_shared<notifier>(); }

}  // namespace brisol::notifications
