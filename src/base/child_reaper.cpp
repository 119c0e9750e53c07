#include "base/child_reaper.h"

#include <utility>

namespace brisol {

ChildReaper& ChildReaper::Process() {
  static auto* reaper = new ChildReaper(Ticker::Process());  // live for the process
  return *reaper;
}

ChildReaper::ChildReaper(Ticker& ticker) : ticker_(ticker) {}

ChildReaper::~ChildReaper() {
  Ticker::Subscription tick;
  std::vector<Watched> children;
  {
    MutexLock lock(mu_);
    tick = std::move(tick_);
    children.swap(children_);
  }
  // Outside the lock: the reset waits for a tick that may be waiting for it.
  tick.Reset();
}

void ChildReaper::Watch(std::unique_ptr<ChildProcess> child, OnExit on_exit) {
  MutexLock lock(mu_);
  children_.push_back({std::move(child), std::move(on_exit)});
  if (!tick_) tick_ = ticker_.Subscribe([this] { Reap(); });
}

size_t ChildReaper::Watching() const {
  MutexLock lock(mu_);
  return children_.size();
}

void ChildReaper::Reap() {
  std::vector<std::pair<OnExit, ExitStatus>> ended;
  {
    MutexLock lock(mu_);
    for (auto it = children_.begin(); it != children_.end();) {
      if (auto st = it->child->TryWait()) {
        ended.emplace_back(std::move(it->on_exit), *st);
        it = children_.erase(it);
      } else {
        ++it;
      }
    }
    // Called from inside the tick, the reset does not wait for it.
    if (children_.empty()) tick_.Reset();
  }
  for (auto& [on_exit, st] : ended) {
    if (on_exit) on_exit(st);
  }
}

}  // namespace brisol
