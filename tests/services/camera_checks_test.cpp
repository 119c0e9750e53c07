// One question to a camera at a time: the checks the device service makes
// after saves, with checks that run until the test lets them end.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "services/hub/camera_checks.h"
#include "support/test_support.h"

namespace brisol::services {
namespace {

// Checks that each answer their inputs once opened; counts how many ran and
// how many ran at once.
class Gates {
 public:
  CameraChecks::Check For(const std::string& inputs) {
    return [this, inputs](const Ctx& ctx) -> Status {
      std::unique_lock lock(mu_);
      last_ = ctx;
      ++runs_;
      most_ = std::max(most_, ++running_);
      cv_.wait(lock, [&] { return open_.contains(inputs) || ctx.Done(); });
      --running_;
      if (!open_.contains(inputs)) return Unexpected(ctx.Err());
      return Unexpected(Error("answer " + inputs));
    };
  }
  void Open(const std::string& inputs) {
    std::lock_guard lock(mu_);
    open_.insert(inputs);
    cv_.notify_all();
  }
  // Wakes the checks to look at their contexts.
  void Poke() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // The context of the check that started last.
  Ctx Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  int Runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  int Running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  int Most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> open_;
  Ctx last_;
  int runs_ = 0, running_ = 0, most_ = 0;
};

std::string Text(const Status& s) { return s ? "ok" : s.error().Message(); }

TEST(CameraChecks, SavesWhileACheckRunsJoinItOrWaitForItsEnd) {
  CameraChecks checks;
  Gates porch, yard;
  auto run = [&](Gates& gates, const std::string& camera, const std::string& inputs) {
    return std::async(std::launch::async, [&, camera, inputs] {
      return Text(checks.Run(Ctx::Background(), camera, inputs, gates.For(inputs)));
    });
  };
  auto first = run(porch, "porch", "a");
  ASSERT_TRUE(testing::WaitUntil([&] { return porch.Runs() == 1; }));
  // The same question joins it; another waits for it to end, as it may
  // not have read that save. Another camera is asked meanwhile.
  auto same = run(porch, "porch", "a");
  auto other = run(porch, "porch", "b");
  auto other_again = run(porch, "porch", "b");
  auto elsewhere = run(yard, "yard", "a");
  ASSERT_TRUE(testing::WaitUntil([&] { return checks.Callers("porch") == 4 && yard.Runs() == 1; }));
  EXPECT_EQ(porch.Runs(), 1);
  porch.Open("a");
  EXPECT_EQ(first.get(), "answer a");
  EXPECT_EQ(same.get(), "answer a");
  // The two that waited share the next check: it began after both.
  ASSERT_TRUE(testing::WaitUntil([&] { return porch.Runs() == 2; }));
  porch.Open("b");
  EXPECT_EQ(other.get(), "answer b");
  EXPECT_EQ(other_again.get(), "answer b");
  EXPECT_EQ(porch.Runs(), 2);
  EXPECT_EQ(porch.Most(), 1);
  yard.Open("a");
  EXPECT_EQ(elsewhere.get(), "answer a");
  EXPECT_EQ(checks.Callers("porch"), 0u);
}

// A save that changed nothing the check asks about joins a running check of
// the same question and asks again after one that failed; otherwise it asks
// nothing.
TEST(CameraChecks, ASaveThatChangedNothingAsksOnlyWhileTheLastAnswerIsAFailure) {
  CameraChecks checks;
  Gates gates;  // every answer is a failure
  using When = CameraChecks::When;
  auto run = [&](const std::string& inputs, When when) {
    return std::async(std::launch::async, [&, inputs, when] {
      return Text(checks.Run(Ctx::Background(), "porch", inputs, gates.For(inputs), when));
    });
  };
  EXPECT_EQ(run("a", When::kAfterFailure).get(), "ok");
  EXPECT_EQ(gates.Runs(), 0);

  auto first = run("a", When::kAlways);
  ASSERT_TRUE(testing::WaitUntil([&] { return gates.Runs() == 1; }));
  auto joined = run("a", When::kAfterFailure);
  // Another question is asked: nothing of its own to wait for.
  EXPECT_EQ(run("b", When::kAfterFailure).get(), "ok");
  ASSERT_TRUE(testing::WaitUntil([&] { return checks.Callers("porch") == 2; }));
  gates.Open("a");
  EXPECT_EQ(first.get(), "answer a");
  EXPECT_EQ(joined.get(), "answer a");
  EXPECT_EQ(gates.Runs(), 1);

  // The last answer to the question failed: asked again, and only that one.
  EXPECT_EQ(run("a", When::kAfterFailure).get(), "answer a");
  EXPECT_EQ(run("b", When::kAfterFailure).get(), "ok");
  EXPECT_EQ(gates.Runs(), 2);
  // Once the camera took it, nothing is asked.
  EXPECT_EQ(Text(checks.Run(Ctx::Background(), "porch", "a", [](const Ctx&) { return Ok(); })), "ok");
  EXPECT_EQ(run("a", When::kAfterFailure).get(), "ok");
  EXPECT_EQ(gates.Runs(), 2);
  EXPECT_EQ(checks.Callers("porch"), 0u);
}

TEST(CameraChecks, ACheckEndsOnceEveryCallerWaitingForItHasGone) {
  CameraChecks checks;
  Gates gates;
  auto [one, leave_one] = WithCancel(Ctx::Background());
  auto [two, leave_two] = WithCancel(Ctx::Background());
  auto run = [&](const Ctx& ctx) {
    return std::async(std::launch::async, [&, ctx] { return Text(checks.Run(ctx, "porch", "a", gates.For("a"))); });
  };
  auto runner = run(one);
  ASSERT_TRUE(testing::WaitUntil([&] { return gates.Runs() == 1; }));
  auto joined = run(two);
  ASSERT_TRUE(testing::WaitUntil([&] { return checks.Callers("porch") == 2; }));
  // The caller running it leaves: it goes on for the one still waiting,
  // and ends once that one has gone too.
  leave_one();
  EXPECT_FALSE(gates.Last().Done());
  leave_two();
  EXPECT_EQ(joined.get(), "context canceled");
  ASSERT_TRUE(testing::WaitUntil([&] { return gates.Last().Done(); }));
  gates.Poke();
  EXPECT_EQ(runner.get(), "context canceled");
}

}  // namespace
}  // namespace brisol::services
