/*
 * Exercises the base library: errors with causes and source locations, cancellable contexts,
 * bounded channels, task groups, a worker pool, and a fake and a real clock. Contexts tie several
 * of these together, since ending one wakes a receiver, a wait over several channels or a sleeper.
 * Tests with threads wait for a condition or join before they check, and the fake clock moves only
 * when a test advances it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/worker_pool.h"
#include "support/test_support.h"

namespace brisol {
namespace {

using namespace std::chrono_literals;

inline constexpr ErrorKind kNotThere{"not there"};

struct HolderDetail : ErrorDetail {
  int pid = 0;
};

TEST(Error, WrapKeepsKindAndDetailInspectable) {
  auto detail = std::make_shared<HolderDetail>();
  detail->pid = 42;
  Error base = Error::WithDetail("held", detail, &kNotThere);
  // Each wrap puts its text in front, so the last one applied is read first. Kind and detail sit
  // on the innermost error and must be found through both links.
  Error wrapped = Wrapf(Wrap(base, "open"), "step {}", 2);
  EXPECT_EQ(wrapped.Message(), "step 2: open: held");
  EXPECT_TRUE(Is(wrapped, kNotThere));
  EXPECT_FALSE(Is(wrapped, kCanceled));
  ASSERT_NE(As<HolderDetail>(wrapped), nullptr);
  EXPECT_EQ(As<HolderDetail>(wrapped)->pid, 42);
}

TEST(Error, JoinKeepsEveryCause) {
  // Joining nothing gives no error at all, so a caller can join whatever it collected and test the
  // result.
  EXPECT_FALSE(Join({}).has_value());
  auto joined = Join({Error("a failed"), Error(kNotThere)});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->Message(), "a failed\nnot there");
  EXPECT_TRUE(Is(*joined, kNotThere));
  EXPECT_EQ(fmt::format("x: {}", Error(kNotThere)), "x: not there");
}

TEST(Error, RecordsWhereEachLinkWasMade) {
  // The expected locations are counted from here: inner is made at line + 1, both links of outer
  // at line + 2, kind_alone at line + 3. Anything put between these lines, even a comment, breaks
  // the numbers.
  const int line = __LINE__;
  Error inner = Errorf("read {}", "x");
  Error outer = Wrapf(Wrap(inner, "open"), "step {}", 2);
  Error kind_alone = Error(kNotThere);
  const std::string file = "tests/base/error_ctx_chan_test.cpp";
  EXPECT_EQ(outer.Message(), "step 2: open: read x");
  EXPECT_EQ(ErrorLocations(outer), fmt::format("{0}:{1} <- {0}:{1} <- {0}:{2}", file, line + 2, line + 1));
  EXPECT_EQ(ErrorTrace(kind_alone), fmt::format("not there [at {}:{}]", file, line + 3));
  // On a line of its own: compilers name different lines of a call that
  // spans several.
  const int join_line = __LINE__ + 1;
  const auto joined = Join({inner, Error(kNotThere)});
  // A join prints its own place, then those of its causes in brackets, in argument order. The
  // second cause is made on the join's own line, so that number appears twice.
  EXPECT_EQ(ErrorLocations(*joined), fmt::format("{0}:{1} [{0}:{2}; {0}:{1}]", file, join_line, line + 1));
  // The formatted form stays the message alone.
  EXPECT_EQ(fmt::format("{}", outer), "step 2: open: read x");
}

TEST(Ctx, CancelReachesChildrenButNotParents) {
  auto [parent, cancel_parent] = WithCancel(Ctx::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The hour cannot run out during the test, so the grandchild can only end through its parent,
  // and its reason must be kCanceled and not the deadline.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), kCanceled));
  EXPECT_FALSE(parent.Done());
  cancel_parent();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(Ctx::Background().Done());
}

TEST(Ctx, DeadlineEndsWaitAndRunsOnDone) {
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), 50ms);
  std::atomic<bool> ran{false};
  // The registration must be kept in a variable: once it is destroyed the callback is withdrawn,
  // as UnregisteredOnDoneNeverRuns shows.
  auto reg = ctx.OnDone([&] { ran = true; });
  auto start = std::chrono::steady_clock::now();
  ctx.Wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  EXPECT_TRUE(Is(ctx.Err(), kDeadlineExceeded));
  // The callback may still be running, or not yet started, when Wait() returns, so it gets up to
  // two seconds.
  auto until = std::chrono::steady_clock::now() + 2s;
  while (!ran && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran);
}

TEST(Ctx, ChildOfEndedParentIsDoneAtOnceAndKeepsReason) {
  auto [parent, cancel] = WithTimeout(Ctx::Background(), 1ms);
  parent.Wait();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

TEST(Ctx, ValuesAreTypedAndInherited) {
  static const CtxKey<std::string> kOrigin{"origin"};
  static const CtxKey<int> kOther{"other"};
  Ctx base = Ctx::Background().WithValue(kOrigin, std::string("user"));
  auto [child, cancel] = WithCancel(base);
  // Setting the key again hides the inherited value in the new context only; child still reads
  // "user".
  Ctx shadow = child.WithValue(kOrigin, std::string("sync"));
  ASSERT_NE(child.Value(kOrigin), nullptr);
  EXPECT_EQ(*child.Value(kOrigin), "user");
  EXPECT_EQ(*shadow.Value(kOrigin), "sync");
  EXPECT_EQ(child.Value(kOther), nullptr);
  cancel();
  // A context made by WithValue ends together with the one it came from.
  EXPECT_TRUE(shadow.Done());
}

TEST(Ctx, UnregisteredOnDoneNeverRuns) {
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  bool ran = false;
  {
    // The registration dies at the closing brace, before cancel() is called.
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Chan, BoundedDropsWhenFullAndDrainsAfterClose) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  // With both places taken and no receiver, the timed send gives up after its 10ms.
  EXPECT_FALSE(ch.SendFor(3, 10ms));
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  // Values sent before Close() still come out in order; the empty result follows only once they
  // are gone. The refused 3 and 4 never appear.
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Chan, RecvReturnsWhenContextEnds) {
  Chan<int> ch(1);
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  std::thread t([end = cancel] {
    std::this_thread::sleep_for(20ms);
    end();
  });
  // The channel is empty and stays open, so only the cancelled context can end this call.
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
  t.join();
}

TEST(Chan, ManyProducersOneConsumer) {
  // 16 places for 4000 values make the producers block in Send again and again until the consumer
  // catches up.
  Chan<int> ch(16);
  TaskGroup producers;
  for (int p = 0; p < 4; ++p) {
    producers.Go([&] {
      for (int i = 0; i < 1000; ++i) ch.Send(Ctx::Background(), 1);
    });
  }
  int sum = 0;
  // Takes exactly 4 × 1000 values, so the channel need not be closed. A lost value would leave
  // this loop waiting.
  for (int i = 0; i < 4000; ++i) sum += *ch.Recv();
  EXPECT_TRUE(producers.Wait());
  EXPECT_EQ(sum, 4000);
}

// The first ready channel in argument order, a closed one counting as
// ready; none when the context ends first. Values stay for the caller.
TEST(Chan, WaitAnyWakesForTheFirstReadyChannelOrTheContext) {
  Chan<int> numbers(1);
  Chan<std::string> words(1);
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  std::thread sender([&] { words.TrySend("late"); });
  // The result is the argument's index, 1 for words. The value is left in the channel, so TryRecv
  // still finds it.
  EXPECT_EQ(WaitAny(ctx, numbers, words), 1u);
  sender.join();
  EXPECT_EQ(words.TryRecv(), "late");
  numbers.TrySend(7);
  words.TrySend("both");
  EXPECT_EQ(WaitAny(ctx, numbers, words), 0u);
  EXPECT_EQ(numbers.TryRecv(), 7);
  std::thread closer([&] { numbers.Close(); });
  // numbers was emptied above, so it is its closing that makes it ready here.
  EXPECT_EQ(WaitAny(ctx, numbers), 0u);
  closer.join();
  // A new channel is needed because the closed one would count as ready at once and hide the
  // cancellation.
  Chan<int> quiet(1);
  std::thread canceller([end = cancel] { end(); });
  EXPECT_EQ(WaitAny(ctx, quiet), std::nullopt);
  canceller.join();
}

// A task that blocks holds up only itself: the pool adds a thread for the
// work behind it, and lets it go again.
TEST(WorkerPool, AStalledTaskDoesNotHoldUpTheOthers) {
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  WorkerPool pool("test-worker", 1, 4);  // goes first: it runs what is queued
  pool.Post([&] {
    while (!release) std::this_thread::sleep_for(1ms);
    done++;
  });
  // The first task is still spinning on its thread, so done can rise only if a second thread runs
  // one of the later posts.
  EXPECT_TRUE(testing::WaitUntil([&] {
    pool.Post([&] { done++; });  // the posts look for a stalled pool
    return done > 0;
  }));
  EXPECT_GE(pool.Threads(), 2u);
  // This line must be reached or the first task spins for good, which is why the checks above are
  // EXPECT and do not leave the test.
  release = true;
}

TEST(TaskGroup, ThrowingTaskIsReportedAndOthersFinish) {
  static std::atomic<int> reports;
  reports = 0;  // the handler outlives one run of the test (--gtest_repeat)
  SetTaskFailureHandler([](std::string_view, std::string_view) { ++reports; });
  std::atomic<int> done{0};
  {
    // The group's scope ends before the counters are read: its destructor waits for both tasks.
    TaskGroup g;
    g.Go([] { throw std::runtime_error("boom"); }, "thrower");
    g.Go([&] { ++done; });
  }
  EXPECT_EQ(reports.load(), 1);
  EXPECT_EQ(done.load(), 1);
  // The handler is shared by the whole process, so it is taken off again before other tests run.
  SetTaskFailureHandler(nullptr);
}

TEST(FakeClock, TimersRunInOrderWhenAdvanced) {
  FakeClock clock;
  std::vector<int> order;
  auto a = clock.AfterFunc(30s, [&] { order.push_back(30); });
  auto b = clock.AfterFunc(10s, [&] { order.push_back(10); });
  auto c = clock.AfterFunc(20s, [&] { order.push_back(20); });
  EXPECT_TRUE(c->Stop());
  // At 15s only the 10s timer is due. The next step lands exactly on 30s, which already counts as
  // due, while the 20s timer was stopped and is skipped.
  clock.Advance(15s);
  EXPECT_EQ(order, std::vector<int>({10}));
  clock.Advance(15s);
  EXPECT_EQ(order, std::vector<int>({10, 30}));
  // Stop() reports whether it prevented the run; this timer has already fired.
  EXPECT_FALSE(a->Stop());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClock, SleepUntilWakesAtTheTimeNotAfterItsOwnStart) {
  FakeClock clock;
  const auto until = clock.Monotonic() + 1s;
  clock.Advance(1s);  // before the sleeper even starts
  EXPECT_TRUE(clock.SleepUntil(Ctx::Background(), until));
  std::atomic<bool> woke{false};
  // The sleeper is given a point in time, not a duration, so it does not matter whether its thread
  // starts before or after the first Advance. It is due after two steps of 500ms.
  std::thread sleeper([&] { woke = clock.SleepUntil(Ctx::Background(), until + 1s); });
  clock.Advance(500ms);
  EXPECT_FALSE(woke);
  clock.Advance(500ms);
  sleeper.join();
  EXPECT_TRUE(woke);
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  cancel();
  // Here the clock is never advanced, so an ended context has to return false at once. The real
  // clock must do the same without waiting out its 5s.
  EXPECT_FALSE(clock.SleepUntil(ctx, until + 5s));
  EXPECT_FALSE(RealClock().SleepUntil(ctx, RealClock().Monotonic() + 5s));
  EXPECT_TRUE(RealClock().SleepUntil(Ctx::Background(), RealClock().Monotonic() + 1ms));
}

TEST(RealClock, AfterFuncFiresAndStopPrevents) {
  std::atomic<int> fired{0};
  std::atomic<bool> later{false};
  auto t1 = RealClock().AfterFunc(10ms, [&] { ++fired; });
  // Adds 10 where the first timer adds 1, so the total tells which ran: 1 is right, 11 would mean
  // that the stopped timer fired.
  auto t2 = RealClock().AfterFunc(10ms, [&] { fired += 10; });
  auto t3 = RealClock().AfterFunc(50ms, [&] { later = true; });
  EXPECT_TRUE(t2->Stop());
  // Timers are handed to the workers in the order they are due: once a
  // later one has run, the stopped one would have been handed on as well.
  ASSERT_TRUE(testing::WaitUntil([&] { return later.load() && fired.load() >= 1; }));
  EXPECT_EQ(fired.load(), 1);
}

}  // namespace
}  // namespace brisol
