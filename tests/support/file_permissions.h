// File permissions that bind a test's own thread even when the tests run as
// root, so that an unreadable folder (mode 000) fails the calls a daemon run
// by a user would see fail.
#pragma once

#include <functional>
#include <future>

namespace brisol::testing {

// Starts `fn` on a thread of its own that gives up, for itself alone, the
// capabilities that override file permissions (the rest of the process keeps
// them). The future is ready once `fn` has returned; its destruction waits
// for that.
std::future<void> RunBoundByFilePermissions(std::function<void()> fn);

}  // namespace brisol::testing
