#include "api/controllers/task_runner.h"

#include <memory>

#include "base/task_group.h"

namespace brisol::controllers {

TaskRunner OwnedRunner() {
  // The group is joined when its last runner goes; no task holds a runner,
  // so that is never one of the group's own threads.
  auto tasks = std::make_shared<TaskGroup>();
  return [tasks](std::function<void()> fn) { tasks->Go(std::move(fn), "api_task"); };
}

}  // namespace brisol::controllers
