#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/thread_start.h"
#include "eventmanager/transcoding_pool.h"
#include "support/test_support.h"

namespace brisol::eventmanager {
namespace {

using namespace std::chrono_literals;

TEST(TranscodingPool, BoundedQueueStopCancelsAndDrops) {
  auto pool = NewTranscodingPool(2, 100);
  std::atomic<int> started{0}, cancelled{0}, ran_after{0};
  auto blocking = [&](const Ctx& ctx) {
    ++started;
    ctx.Wait();
    ++cancelled;
  };
  ASSERT_TRUE(pool->Submit(blocking));
  ASSERT_TRUE(pool->Submit(blocking));
  ASSERT_TRUE(brisol::testing::WaitUntil([&] { return started == 2; }));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool->Submit([&](const Ctx&) { ++ran_after; })) << i;
  EXPECT_FALSE(pool->Submit([](const Ctx&) {}));  // the 101st queued job
  pool->Stop();
  EXPECT_EQ(cancelled.load(), 2);
  EXPECT_EQ(ran_after.load(), 0);  // queued jobs never run
  EXPECT_FALSE(pool->Submit([](const Ctx&) {}));
  pool->Stop();  // a second stop only waits
}

TEST(TranscodingPool, AThrowingJobDoesNotEndTheWorker) {
  auto pool = NewTranscodingPool(1, 10);
  std::atomic<int> done{0};
  ASSERT_TRUE(pool->Submit([](const Ctx&) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool->Submit([&](const Ctx&) { ++done; }));
  EXPECT_TRUE(brisol::testing::WaitUntil([&] { return done == 1; }));
}

// A pool whose workers could not start (the process's limit on tasks
// reached) takes jobs all the same: they wait in the queue, and the next
// job, once threads can start, starts the workers, which run them all.
TEST(TranscodingPool, JobsWaitForWorkersThatCouldNotStart) {
  struct Restore {
    ~Restore() { FailThreadStartsForTesting(false); }
  } restore;
  FailThreadStartsForTesting(true);
  auto pool = NewTranscodingPool(2, 10);
  std::atomic<int> done{0};
  ASSERT_TRUE(pool->Submit([&](const Ctx&) { ++done; }));
  FailThreadStartsForTesting(false);
  ASSERT_TRUE(pool->Submit([&](const Ctx&) { ++done; }));
  EXPECT_TRUE(brisol::testing::WaitUntil([&] { return done == 2; }));
  pool->Drain(std::chrono::seconds(10));
}

}  // namespace
}  // namespace brisol::eventmanager
