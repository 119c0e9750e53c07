#include "base/sequence_checker.h"

#include <gtest/gtest.h>

#include <thread>

namespace brisol {
namespace {

bool OnSequenceFrom(const SequenceChecker& checker) {
  bool on = false;
  std::thread([&] { on = checker.OnSequence(); }).join();
  return on;
}

TEST(SequenceChecker, BindsTheFirstThreadUntilDetached) {
#ifdef NDEBUG
  GTEST_SKIP() << "a release build checks nothing";
#else
  SequenceChecker checker;
  EXPECT_TRUE(checker.OnSequence()) << "the first call binds";
  EXPECT_TRUE(checker.OnSequence());
  EXPECT_FALSE(OnSequenceFrom(checker));
  checker.Detach();
  EXPECT_TRUE(OnSequenceFrom(checker)) << "handed over: the next thread binds";
  EXPECT_FALSE(checker.OnSequence());
  SequenceChecker copy = checker;
  EXPECT_TRUE(copy.OnSequence()) << "a copy starts unbound";
#endif
}

TEST(SequenceChecker, AScopeHoldsTheSequenceUntilItEnds) {
#ifdef NDEBUG
  GTEST_SKIP() << "a release build checks nothing";
#else
  SequenceChecker drains;
  {
    const auto outer = drains.Enter();
    EXPECT_FALSE(OnSequenceFrom(drains));
    {
      const auto inner = drains.Enter();
    }
    EXPECT_FALSE(OnSequenceFrom(drains)) << "the outer scope still holds it";
  }
  EXPECT_TRUE(OnSequenceFrom(drains)) << "free again: another thread binds";
#endif
}

TEST(SequenceCheckerDeathTest, ACallOnAnotherThreadStopsTheProcessNamingBoth) {
#ifdef NDEBUG
  GTEST_SKIP() << "a release build checks nothing";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SequenceChecker checker;
        DCHECK_ON_SEQUENCE(checker);
        std::thread([&] { DCHECK_ON_SEQUENCE(checker); }).join();
      },
      "sequence_checker_test.cpp:[0-9]+: .* called on thread .*, but its object runs on thread");
#endif
}

}  // namespace
}  // namespace brisol
