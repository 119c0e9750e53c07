// The token store's shared refresh: one refresh for callers that meet a 401
// together, a refresh already done is not repeated, a refresh cut short by
// its own caller's context is not handed on, and a waiter's context ends
// its wait.
#include "clients/middleware/token_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "clients/middleware/refresh_doer.h"
#include "support/test_support.h"

namespace brisol::middleware {
namespace {

// A refresh that blocks until released and then gives `outcome`.
struct HeldRefresh {
  // Must be declared before `released`, whose initialiser takes the future from it. A promise can
  // be set only once, so each test needs a HeldRefresh of its own. The shared future lets several
  // threads wait for the same release.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> running{false};

  // The returned function keeps a pointer to this object and a reference to the store, so both
  // must outlive each thread that runs it. The outcome is copied.
  TokenStore::RefreshFunc Func(TokenStore& store, Result<std::string> outcome) {
    return [this, &store, outcome] {
      ++calls;
      // Set before blocking, so a test that sees `running` knows the leader is inside the refresh
      // and cannot finish until released.
      running = true;
      released.wait();
      // A failed refresh leaves the stored token as it was.
      if (outcome) store.Set(*outcome);
      return outcome;
    };
  }
};

TEST(TokenStore, ARefreshAlreadyDoneIsNotRepeated) {
  TokenStore store("new");
  int calls = 0;
  // The caller reports "old" as the refused token, but the store already holds "new". That
  // difference tells RefreshShared that someone has refreshed since, so it hands out the stored
  // token without calling the function.
  auto token = store.RefreshShared(Ctx::Background(), "old", [&]() -> Result<std::string> {
    ++calls;
    return std::string("newer");
  });
  EXPECT_EQ(token.value_or(""), "new");
  EXPECT_EQ(calls, 0);
}

TEST(TokenStore, WaitersShareTheRefreshAndItsFailure) {
  for (bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds);
    TokenStore store("old");
    HeldRefresh held;
    Result<std::string> outcome =
        succeeds ? Result<std::string>("fresh") : Result<std::string>(std::unexpected(Error(ErrUnauthorized)));
    auto leader = std::async(std::launch::async,
                             [&] { return store.RefreshShared(Ctx::Background(), "old", held.Func(store, outcome)); });
    // Callers started before this point could become the leader themselves.
    ASSERT_TRUE(testing::WaitUntil([&] { return held.running.load(); }));
    std::vector<std::future<Result<std::string>>> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.push_back(std::async(std::launch::async, [&] {
        // The result "never" would give away a waiter that ran its own function.
        return store.RefreshShared(Ctx::Background(), "old", held.Func(store, std::string("never")));
      }));
    }
    // All four must be waiting before the release. A late caller would find "fresh" stored and
    // return without having waited, or, after a failure, start a second refresh.
    ASSERT_TRUE(testing::WaitUntil([&] { return store.RefreshWaiters() == 4; }));
    held.release.set_value();
    auto first = leader.get();
    for (auto& w : waiters) {
      auto got = w.get();
      EXPECT_EQ(got.has_value(), succeeds);
      if (got) {
        EXPECT_EQ(*got, "fresh");
      } else {
        EXPECT_TRUE(Is(got.error(), ErrUnauthorized));
      }
    }
    // Leader and waiters count in the same HeldRefresh, so 1 means none of the waiters refreshed,
    // even after a failure.
    EXPECT_EQ(held.calls, 1);
    EXPECT_EQ(first.has_value(), succeeds);
  }
}

TEST(TokenStore, ARefreshCutShortByItsCallerIsNotHandedOn) {
  TokenStore store("old");
  HeldRefresh held;
  auto leader = std::async(std::launch::async, [&] {
    return store.RefreshShared(Ctx::Background(), "old",
                               held.Func(store, Result<std::string>(std::unexpected(Error(kCanceled)))));
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return held.running.load(); }));
  std::atomic<int> own_calls{0};
  auto waiter = std::async(std::launch::async, [&] {
    // The leader's cancellation concerns only its own caller. The waiter therefore does not
    // receive that error but runs this function itself and returns "mine".
    return store.RefreshShared(Ctx::Background(), "old", [&]() -> Result<std::string> {
      ++own_calls;
      store.Set("mine");
      return std::string("mine");
    });
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return store.RefreshWaiters() == 1; }));
  held.release.set_value();
  EXPECT_TRUE(Is(leader.get().error(), kCanceled));
  EXPECT_EQ(waiter.get().value_or(""), "mine");
  EXPECT_EQ(own_calls, 1);
}

TEST(TokenStore, AWaiterWhoseContextEndsStopsWaiting) {
  TokenStore store("old");
  HeldRefresh held;
  auto leader = std::async(std::launch::async, [&] {
    return store.RefreshShared(Ctx::Background(), "old", held.Func(store, std::string("fresh")));
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return held.running.load(); }));
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  // The init-capture gives the task its own copy of the context, and cancel() below still reaches
  // it.
  auto waiter = std::async(std::launch::async, [&, call_ctx = ctx] {
    return store.RefreshShared(call_ctx, "old", held.Func(store, std::string("never")));
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return store.RefreshWaiters() == 1; }));
  cancel();
  // The leader is still held here, so this returns only if the cancelled context ends the wait.
  auto got = waiter.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kCanceled));
  // The leader has to be released before its result is read. It then finishes with "fresh",
  // untouched by the waiter's cancellation.
  held.release.set_value();
  EXPECT_EQ(leader.get().value_or(""), "fresh");
}

}  // namespace
}  // namespace brisol::middleware
