// ChildReaper: reaps children that run on by themselves (an opener that
// hands a folder or an address to the desktop) without a thread per child:
// once a tick it reaps those that ended and reports how each ended.
//
//   ChildReaper::Process().Watch(std::move(child), [](const ExitStatus& st) { ... });
//
// The report runs on the ticker's thread and must return promptly. A reaper
// ticks only while it watches a child. Destroying one ends the children it
// still watches, as dropping a ChildProcess does; the process's reaper is
// never destroyed, so a detached child it watches outlives the process.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/child_process.h"
#include "base/thread_annotations.h"
#include "base/ticker.h"

namespace brisol {

// Thread-safe: its children under its own lock; reports on the ticker's thread.
class ChildReaper {
 public:
  using OnExit = std::function<void(const ExitStatus&)>;

  // Ticks on Ticker::Process(); never destroyed.
  static ChildReaper& Process();

  explicit ChildReaper(Ticker& ticker);
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Reaps `child` once it ended, then calls `on_exit` (may be empty).
  void Watch(std::unique_ptr<ChildProcess> child, OnExit on_exit);
  // Children watched and not yet reaped.
  size_t Watching() const;

 private:
  struct Watched {
    std::unique_ptr<ChildProcess> child;
    OnExit on_exit;
  };
  void Reap();

  Ticker& ticker_;
  mutable Mutex mu_;
  std::vector<Watched> children_ GUARDED_BY(mu_);
  Ticker::Subscription tick_ GUARDED_BY(mu_);
};

}  // namespace brisol
