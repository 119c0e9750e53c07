#include "lib/rtsp/event_loops.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "base/error.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "base/thread_start.h"

namespace brisol::rtsp::internal {

namespace asio = boost::asio;

namespace {

thread_local const asio::io_context* t_loop = nullptr;

class EventLoops {
 public:
  // The loops, made by the first use that could start a thread for one;
  // while none could, the reason (reported once by StartThread), and the
  // next use tries again.
  static Result<EventLoops*> Get() {
    static std::atomic<EventLoops*> made{nullptr};  // lives for the process
    static Mutex mu;                                // one attempt at a time
    if (EventLoops* loops = made.load(std::memory_order_acquire)) return loops;
    MutexLock lock(mu);
    if (EventLoops* loops = made.load(std::memory_order_acquire)) return loops;
    std::unique_ptr<EventLoops> loops(new EventLoops());
    if (loops->loops_.empty()) return Unexpected(std::move(loops->failure_));
    made.store(loops.release(), std::memory_order_release);
    return made.load(std::memory_order_acquire);
  }

  asio::io_context& Next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }

 private:
  EventLoops() {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t n = std::clamp<size_t>(cores / 4, 1, 4);
    for (size_t i = 0; i < n; i++) {
      // One thread per context: its handlers run one at a time.
      auto loop = std::make_unique<asio::io_context>(1);
      auto guard = asio::make_work_guard(*loop);
      auto thread = StartThread("rtsp-io-" + std::to_string(i), [&running = *loop] {
        t_loop = &running;
        for (;;) {
          // A handler that throws is reported, and the loop goes on.
          RunGuarded("rtsp-io", [&] { running.run(); });
          if (running.stopped()) break;
        }
      });
      // A loop counts once its thread runs: connections go only to those.
      if (!thread) {
        failure_ = Wrap(thread.error(), "start the RTSP network loop");
        break;
      }
      loops_.push_back(std::move(loop));
      guards_.push_back(std::move(guard));
      threads_.push_back(std::move(*thread));
    }
  }

  // Made in the constructor, fixed from then on.
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::atomic<size_t> next_{0};
  // Never joined: the loops, like this object, live for the process.
  std::vector<std::thread> threads_;
  // Why the first loop's thread could not start.
  Error failure_{ErrThreadStart};
};

}  // namespace

Result<asio::io_context*> NextLoop() {
  auto loops = EventLoops::Get();
  if (!loops) return Unexpected(loops.error());
  return &(*loops)->Next();
}

asio::io_context& IdleLoop() {
  static auto* idle = new asio::io_context(1);  // lives for the process, run by no thread
  return *idle;
}

bool RunsLoop(const asio::io_context& loop) { return t_loop == &loop; }

}  // namespace brisol::rtsp::internal
