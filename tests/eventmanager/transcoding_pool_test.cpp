#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace brisol::eventmanager
