// How the controllers run work that outlives a request (a pipeline restart
// after a settings save, the delayed shutdown): through a TaskRunner the
// composition root gives them, so that the work has an owner that joins it
// when the API stops. Tests run the work inline.
#pragma once

#include <functional>

namespace brisol::controllers {

using TaskRunner = std::function<void(std::function<void()>)>;

// A runner with a task group of its own: each piece of work on a thread of
// its own, what it throws logged, every one joined when the last copy of the
// runner goes (with the routes that hold it).
TaskRunner OwnedRunner();

}  // namespace brisol::controllers
