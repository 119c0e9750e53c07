// CounterDumper on a fake clock: one report per tick with the count since
// the previous tick, nothing for a quiet second, nothing after Stop.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/clock.h"
#include "streaming/counterdumper/counter_dumper.h"
#include "support/test_support.h"

namespace brisol::counterdumper {
namespace {

using namespace std::chrono_literals;

class Reports {
 public:
  void Add(uint64_t n) {
    std::lock_guard lock(mu_);
    got_.push_back(n);
  }
  std::vector<uint64_t> Get() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  bool WaitFor(size_t count) const {
    return testing::WaitUntil([&] { return Get().size() >= count; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<uint64_t> got_;
};

TEST(CounterDumper, ReportsOncePerTickAndNothingAfterStop) {
  FakeClock clock;
  Reports reports;
  CounterDumper dumper([&](uint64_t n) { reports.Add(n); }, clock);
  dumper.Stop();  // before Start: nothing to stop
  dumper.Increase();
  dumper.Start();  // resets the count
  for (int i = 0; i < 3; i++) dumper.Increase();

  clock.Advance(999ms);
  clock.Advance(1ms);
  ASSERT_TRUE(reports.WaitFor(1));
  EXPECT_EQ(reports.Get(), std::vector<uint64_t>{3});

  // A quiet second reports nothing; the next busy one reports its own count.
  clock.Advance(1s);
  dumper.Increase();
  dumper.Increase();
  clock.Advance(1s);
  ASSERT_TRUE(reports.WaitFor(2));
  EXPECT_EQ(reports.Get(), (std::vector<uint64_t>{3, 2}));

  // Counts after the last tick are not reported by Stop.
  dumper.Increase();
  dumper.Stop();
  dumper.Stop();
  clock.Advance(5s);
  EXPECT_EQ(reports.Get(), (std::vector<uint64_t>{3, 2}));
}

}  // namespace
}  // namespace brisol::counterdumper
