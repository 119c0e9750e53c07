#include "lib/rtsp/event_loops.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "base/task_group.h"
#include "base/thread_start.h"

namespace brisol::rtsp::internal {

namespace asio = boost::asio;

namespace {

thread_local const asio::io_context* t_loop = nullptr;

class EventLoops {
 public:
  static EventLoops& Get() {
    static EventLoops* loops = new EventLoops();  // lives for the process
    return *loops;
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
      if (!thread) break;
      loops_.push_back(std::move(loop));
      guards_.push_back(std::move(guard));
      threads_.push_back(std::move(*thread));
    }
    // None could start (reported): tried again with the next use.
    if (loops_.empty()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }

  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::atomic<size_t> next_{0};
  // Never joined: the loops, like this object, live for the process.
  std::vector<std::thread> threads_;
};

}  // namespace

asio::io_context& NextLoop() { return EventLoops::Get().Next(); }
bool RunsLoop(const asio::io_context& loop) { return t_loop == &loop; }
bool OnLoopThread() { return t_loop != nullptr; }

}  // namespace brisol::rtsp::internal
