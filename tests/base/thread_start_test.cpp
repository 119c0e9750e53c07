// Threads that cannot start for a while (the process's limit on tasks
// reached): nothing counts a thread that does not exist, nothing throws at
// its caller, work that needs a thread waits for one or is refused, and once
// threads can start again everything gets its threads back.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/asio_resolve.h"
#include "base/child_process.h"
#include "base/task_group.h"
#include "base/thread_start.h"
#include "base/timer_thread.h"
#include "base/worker_pool.h"
#include "support/test_support.h"

namespace brisol {
namespace {

using namespace std::chrono_literals;

// Thread starts fail while one is alive; failure reports are collected.
class ThreadStartsFail : public ::testing::Test {
 protected:
  ThreadStartsFail() {
    // The process's timer thread runs, as in the daemon from its first
    // second on: the retries hang off its ticker.
    (void)timers::At(std::chrono::steady_clock::now(), [] {});
    reports_ = &reports;
    SetTaskFailureHandler([](std::string_view task, std::string_view what) {
      std::lock_guard lock(reports_->mu);
      reports_->lines.push_back(std::string(task) + ": " + std::string(what));
    });
  }
  ~ThreadStartsFail() override {
    FailThreadStartsForTesting(false);
    SetTaskFailureHandler(nullptr);
  }
  static void Fail(bool fail) { FailThreadStartsForTesting(fail); }
  // A name of this run's own: failures are reported once a minute per name.
  static std::string Fresh(std::string_view name) {
    static std::atomic<int> runs{0};
    return std::string(name) + std::to_string(++runs);
  }
  size_t Reported(std::string_view text) {
    std::lock_guard lock(reports.mu);
    size_t n = 0;
    for (const auto& line : reports.lines) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  struct Reports {
    std::mutex mu;
    std::vector<std::string> lines;
  } reports;
  static inline Reports* reports_ = nullptr;
};

// A pool whose threads cannot start counts none; a task that must not
// wait is refused when no thread can take it (none at all, or every one
// busy in a pool that adds threads for such tasks), one that may wait runs
// once threads start again, without another post, and the pool grows
// again then.
TEST_F(ThreadStartsFail, AWorkerPoolCountsOnlyStartedThreadsAndGrowsAgain) {
  const std::string name = Fresh("grow");
  // Declared before the pool: its threads read them until it has ended.
  std::atomic<int> ran{0};
  std::atomic<bool> release{false};
  WorkerPool pool(name, 1, 2, 0ms);
  Fail(true);
  EXPECT_FALSE(pool.TryPost([&] { ++ran; }));
  EXPECT_EQ(pool.Threads(), 0u);
  pool.Post([&] {
    ++ran;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  EXPECT_EQ(pool.Threads(), 0u);
  Fail(false);
  // Started by the pool's own retry: nothing else is posted meanwhile.
  ASSERT_TRUE(testing::WaitUntil([&] { return ran == 1; }, 20s));
  EXPECT_EQ(pool.Threads(), 1u);

  // Its one thread busy: a second cannot start, so the task is refused.
  Fail(true);
  EXPECT_FALSE(pool.TryPost([&] { ++ran; }));
  EXPECT_EQ(pool.Threads(), 1u);
  Fail(false);
  EXPECT_TRUE(pool.TryPost([&] { ++ran; }));
  EXPECT_TRUE(testing::WaitUntil([&] { return ran == 2; }, 20s));
  EXPECT_EQ(pool.Threads(), 2u);
  release = true;
  EXPECT_EQ(Reported(name + ": could not start a thread: Resource temporarily unavailable"), 1u);
}

// A task of a group starts once a thread can; a group that waits for its
// tasks gives up the ones that still cannot start instead of waiting for
// ever, reports them, and tells its caller which never ran.
TEST_F(ThreadStartsFail, ATaskGroupStartsItsTaskLaterOrGivesItUp) {
  std::atomic<int> ran{0};
  TaskGroup group;
  const std::string late = Fresh("late"), never = Fresh("never");
  Fail(true);
  group.Go([&] { ++ran; }, late);
  EXPECT_EQ(group.Running(), 1u);
  EXPECT_EQ(ran, 0);
  Fail(false);
  ASSERT_TRUE(testing::WaitUntil([&] { return ran == 1; }, 20s));
  EXPECT_TRUE(group.Wait());  // it ran, late
  EXPECT_EQ(group.Running(), 0u);

  Fail(true);
  group.Go([&] { ++ran; }, never);
  group.Go([&] { ++ran; }, never);
  const Status waited = group.Wait();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), ErrThreadStart));
  EXPECT_EQ(waited.error().Message(), fmt::format("2 tasks never started: {}, {}", never, never));
  EXPECT_TRUE(group.Wait());  // told once
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_EQ(Reported(never + ": never started"), 2u);
  EXPECT_EQ(Reported(late + ": could not start a thread"), 1u);
}

// A RetriedThread runs its function once: a second Start, while the first
// waits for a thread or after it ran, is refused and reported, and Join
// joins the first.
TEST_F(ThreadStartsFail, ARetriedThreadRunsOnceAndRefusesASecondStart) {
  const std::string name = Fresh("once");
  std::atomic<int> ran{0};
  RetriedThread thread;
  Fail(true);
  EXPECT_FALSE(thread.Start(name, [&] { ran += 1; }));
  EXPECT_FALSE(thread.Start(name, [&] { ran += 10; }));
  Fail(false);
  ASSERT_TRUE(testing::WaitUntil([&] { return ran != 0; }, 20s));
  EXPECT_FALSE(thread.Start(name, [&] { ran += 100; }));
  EXPECT_TRUE(thread.Join());
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(Reported(name + ": started a second time"), 2u);
}

// A child process, and the thread that reads its standard error, fail
// with an error while no thread can start (the thread that starts every
// child, or the reader), and work again once threads can.
TEST_F(ThreadStartsFail, AChildThatNeedsAThreadFailsWithAnError) {
  Fail(true);
  const auto failed = RunOutput(Ctx::Background(), "/bin/echo", {"hi"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("Resource temporarily unavailable"), std::string::npos)
      << failed.error().Message();
  Fail(false);
  EXPECT_EQ(RunOutput(Ctx::Background(), "/bin/echo", {"hi"}).value_or("failed"), "hi\n");
}

// Resolves a name while no thread can start, then once threads can, as
// the account nobody (whose limit on tasks holds, unlike root's): 0 when the
// first handler got EAGAIN and the second the address.
int ResolveWithoutThenWithThreads() {
  using boost::asio::ip::tcp;
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return 11;
  const rlim_t hard = limit.rlim_max;
  limit.rlim_cur = 1;  // this process alone: no thread
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 11;
  boost::asio::io_context ioc;
  tcp::resolver resolver(ioc);
  boost::system::error_code first;
  boost::system::error_code second;
  size_t found = 0;
  AsyncResolve(resolver, "127.0.0.1", "80",
               [&](const boost::system::error_code& ec, const tcp::resolver::results_type&) { first = ec; });
  ioc.run();
  limit.rlim_cur = hard;
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 12;
  ioc.restart();
  AsyncResolve(resolver, "127.0.0.1", "80",
               [&](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
                 second = ec;
                 found = results.size();
               });
  ioc.run();
  return first.value() == EAGAIN && !second && found == 1 ? 0 : 13;
}

// Asio resolves a name on a thread of its own, started by the first
// resolve: while none can start, the handler gets the error (the process
// goes on), and once threads can, the next resolve is answered.
TEST(AsyncResolveWithoutAThread, TheHandlerGetsTheErrorAndTheNextResolveIsAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as an account of its own (nobody)";
  EXPECT_EXIT(std::_Exit(ResolveWithoutThenWithThreads()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brisol
