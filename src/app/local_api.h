// The hook through which the daemon start runs the local HTTP API: the
// server's package fills it; without it the daemon runs without a local API
// (and writes no "ui-url.txt").
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"

namespace brisol::lockfile {
class Lock;
}

namespace brisol::app {

class App;

// A running local API server; Stop ends it (the process exit also does).
class LocalServer {
 public:
  virtual ~LocalServer() = default;
  virtual void Stop() = 0;
};

// Starts the server for `app`; it records its port in `lock` and writes
// "ui-url.txt" into the data directory once it listens. `restart` quits the
// hub and starts it again as the process was started (empty: no restart
// route). Called on a task of its own by the daemon start.
using LocalAPIStarter =
    std::function<Result<std::unique_ptr<LocalServer>>(App& app, lockfile::Lock& lock, std::function<void()> restart)>;

}  // namespace brisol::app
