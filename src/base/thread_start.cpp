#include "base/thread_start.h"

#include <atomic>
#include <cctype>
#include <string_view>
#include <system_error>

#include "base/repeat_limiter.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "base/thread_name.h"
#include "base/ticker.h"

namespace brisol {
namespace {

std::atomic<bool> g_fail_starts{false};

RepeatLimiter& Reports() {
  static auto* limiter = new RepeatLimiter();  // lives for the process: threads report late
  return *limiter;
}

// "api-12" -> "api": the threads of one pool share their reports.
std::string_view ReportName(std::string_view name) {
  const size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == name.size()) return name;
  for (const char c : name.substr(dash + 1)) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return name;
  }
  return name.substr(0, dash);
}

Result<std::thread> Start(const std::string& name, std::function<void()>&& fn, bool report) {
  std::error_code code;
  if (g_fail_starts.load(std::memory_order_relaxed)) {
    code = std::make_error_code(std::errc::resource_unavailable_try_again);
  } else {
    try {
      return std::thread([name, fn = std::move(fn)] {
        SetThreadName(name);
        fn();
      });
    } catch (const std::system_error& e) {
      code = e.code();
    }
  }
  Error err(ErrThreadStart, fmt::format("{}: {}", ErrThreadStart.Text(), code.message()));
  if (report) {
    const std::string_view key = ReportName(name);
    if (auto v = Reports().Note(key); v.emit) {
      ReportTaskFailure(key, err.Message() + RepeatLimiter::Suffix(v.held_back, Reports().Period()));
    }
  }
  return Unexpected(std::move(err));
}

}  // namespace

Result<std::thread> StartThread(const std::string& name, std::function<void()> fn) {
  return Start(name, std::move(fn), true);
}

Result<std::thread> StartThreadQuietly(const std::string& name, std::function<void()> fn) {
  return Start(name, std::move(fn), false);
}

void FailThreadStartsForTesting(bool fail) { g_fail_starts.store(fail, std::memory_order_relaxed); }

struct RetriedThread::State {
  Mutex mu;
  std::string name GUARDED_BY(mu);
  // Kept while the start is pending: each attempt runs a copy.
  std::function<void()> fn GUARDED_BY(mu);
  std::thread thread GUARDED_BY(mu);
  bool started GUARDED_BY(mu) = false;
  bool given_up GUARDED_BY(mu) = false;
  Ticker::Subscription retry GUARDED_BY(mu);

  bool TryLocked() REQUIRES(mu) {
    auto t = StartThread(name, fn);
    if (!t) return false;
    thread = std::move(*t);
    started = true;
    return true;
  }
};

bool RetriedThread::Start(std::string name, std::function<void()> fn) {
  if (state_) {
    // Its state (and the thread it may hold) stays the first start's, for
    // Join.
    ReportTaskFailure(ReportName(name), "started a second time: refused, it runs once");
    return false;
  }
  auto s = std::make_shared<State>();
  state_ = s;
  std::function<void()> ran;  // let go after the lock
  MutexLock lock(s->mu);
  s->name = std::move(name);
  s->fn = std::move(fn);
  if (s->TryLocked()) {
    ran = std::move(s->fn);
    return true;
  }
  // Join resets the subscription (waiting for a tick that runs it) before
  // the state can go.
  s->retry = Ticker::Process().Subscribe([raw = s.get()] {
    std::function<void()> started_fn;
    MutexLock retry_lock(raw->mu);
    if (raw->started || raw->given_up || !raw->TryLocked()) return;
    started_fn = std::move(raw->fn);
    raw->retry.Reset();  // inside the tick: does not wait for it
  });
  return false;
}

bool RetriedThread::Join() {
  const std::shared_ptr<State> s = state_;
  if (!s) return false;
  Ticker::Subscription retry;
  {
    MutexLock lock(s->mu);
    retry = std::move(s->retry);
  }
  retry.Reset();  // no retry runs from here on
  std::thread thread;
  std::function<void()> dropped;
  bool ran = false;
  {
    MutexLock lock(s->mu);
    if (!s->started && !s->given_up && !s->TryLocked()) {
      s->given_up = true;
      ReportTaskFailure(ReportName(s->name), "never started: no thread could be started for it");
    }
    dropped = std::move(s->fn);
    thread = std::move(s->thread);
    ran = s->started;
  }
  if (thread.joinable()) thread.join();
  return ran;
}

bool RetriedThread::Started() const {
  if (!state_) return false;
  MutexLock lock(state_->mu);
  return state_->started;
}

std::string RetriedThread::Name() const {
  if (!state_) return "";
  MutexLock lock(state_->mu);
  return state_->name;
}

}  // namespace brisol
