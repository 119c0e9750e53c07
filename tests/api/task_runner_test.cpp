#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "api/controllers/task_runner.h"

namespace brisol::controllers {
namespace {

// Work runs off the caller's thread, and the last copy of the runner to go
// joins it: nothing a route started is left running behind the API.
TEST(OwnedRunner, RunsWorkOnItsOwnThreadAndJoinsItWhenTheLastCopyGoes) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> done = false;
  std::thread::id ran_on;
  {
    TaskRunner run = OwnedRunner();
    TaskRunner copy = run;
    run([&, opened] {
      opened.wait();
      ran_on = std::this_thread::get_id();
      done = true;
    });
    run = nullptr;  // a copy still holds the tasks
    EXPECT_FALSE(done);
    gate.set_value();
  }
  EXPECT_TRUE(done);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace brisol::controllers
