// The ring queue between producers and a consumer that alternates between
// taking values in batches and sleeping: nothing is lost or reordered, a
// value after a pause wakes the sleeping consumer, and closing wakes it in
// either state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/ring_buffer.h"
#include "support/test_support.h"

namespace brisol {
namespace {

using namespace std::chrono_literals;

struct Item {
  int producer;
  int n;
};

TEST(RTSPRingBuffer, ValuesArriveOnceAndInOrderThroughBurstsAndPauses) {
  RingBuffer<Item> ring(64);
  constexpr int kProducers = 3, kRounds = 15, kBurst = 200;
  std::vector<int> next(kProducers, 0);
  std::atomic<int> received{0};
  std::atomic<int> out_of_order{0};
  std::thread consumer([&] {
    while (auto item = ring.Pull()) {
      if (item->n != next[static_cast<size_t>(item->producer)]++) out_of_order++;
      received++;
    }
  });
  std::vector<std::thread> producers;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  std::atomic<bool> stuck{false};
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      int n = 0;
      for (int round = 0; round < kRounds && !stuck; round++) {
        // A burst faster than the consumer takes it (a full ring makes the
        // producer retry, so nothing is dropped here), then a pause long
        // enough for the consumer to fall asleep.
        for (int i = 0; i < kBurst && !stuck; i++) {
          while (!ring.Push(Item{p, n})) {
            if (std::chrono::steady_clock::now() > give_up) stuck = true;
            if (stuck) break;
            std::this_thread::yield();
          }
          n++;
        }
        std::this_thread::sleep_for(round % 2 == 0 ? 3ms : 100us);
      }
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_FALSE(stuck) << "the consumer stopped taking values";
  EXPECT_TRUE(testing::WaitUntil([&] { return received == kProducers * kRounds * kBurst; }, 10s));
  EXPECT_EQ(out_of_order, 0);

  // After a long pause the consumer sleeps; one value wakes it.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(ring.Push(Item{0, next[0]}));
  EXPECT_TRUE(testing::WaitUntil([&] { return received == kProducers * kRounds * kBurst + 1; }, 10s));

  ring.Close();
  consumer.join();
  EXPECT_FALSE(ring.Push(Item{0, 0}));
}

TEST(RTSPRingBuffer, CloseWakesANappingConsumer) {
  RingBuffer<int> ring(512);
  std::atomic<int> received{0};
  std::thread consumer([&] {
    while (ring.Pull()) received++;
  });
  // Values close together put the consumer in its batching mode.
  for (int round = 0; round < 50; round++) {
    for (int i = 0; i < 10; i++) ASSERT_TRUE(ring.Push(i));
    std::this_thread::sleep_for(50us);
  }
  const auto t0 = std::chrono::steady_clock::now();
  ring.Close();
  consumer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_LE(received, 500);
}

TEST(RTSPRingBuffer, PushFailsWhenFullAndCloseWakesThePuller) {
  RingBuffer<int> ring(3);
  EXPECT_EQ(ring.Capacity(), 4u);
  for (int i = 0; i < 4; i++) EXPECT_TRUE(ring.Push(i));
  EXPECT_FALSE(ring.Push(4));
  EXPECT_EQ(ring.Pull(), 0);
  EXPECT_TRUE(ring.Push(5));
  for (int want : {1, 2, 3, 5}) EXPECT_EQ(ring.Pull(), want);
  // A consumer that is run when there is work takes without waiting.
  EXPECT_FALSE(ring.TryPull());
  EXPECT_TRUE(ring.Push(6));
  EXPECT_TRUE(ring.HasValue());
  EXPECT_EQ(ring.TryPull(), 6);
  EXPECT_FALSE(ring.HasValue());
  std::optional<int> got = 42;
  std::thread puller([&] { got = ring.Pull(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ring.Close();
  puller.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(ring.Push(1));
  EXPECT_FALSE(ring.TryPull());
}

}  // namespace
}  // namespace brisol
