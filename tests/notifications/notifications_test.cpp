#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include "base/clock.h"
#include "logger/logger.h"
#include "notifications/change_notifier.h"
#include "notifications/notifier.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace brisol::notifications {
namespace {

ChangeEvent Change(std::string id, std::string origin) {
  return {std::move(id), "hubChannel", "UPDATE", std::move(origin)};
}

using namespace std::chrono_literals;

ChangeQueue Queue(size_t capacity = 8) { return std::make_shared<ChangeFeed>(capacity); }

// The ids taken, "missed" for the mark.
std::vector<std::string> Drain(const ChangeQueue& q) {
  std::vector<std::string> ids;
  while (auto got = q->TryRecv()) ids.push_back(got->Missed ? "missed" : got->Change.ObjectID);
  return ids;
}

constexpr std::string_view kDropWarning =
    "Failed to send event to subscriber for hubChannel (Origin: user): channel full or closed";

TEST(ChangeNotifier, RoutesByFamilyAndOrigin) {
  ChangeNotifier n;
  auto user = Queue(), any = Queue(), sync = Queue(), other_family = Queue(), both = Queue();
  n.Subscribe("hubChannel", "user", user);
  n.Subscribe("hubChannel", "*", any);
  n.Subscribe("hubChannel", "sync", sync);
  n.Subscribe("device", "*", other_family);
  n.Subscribe("hubChannel", "user", both);
  n.Subscribe("hubChannel", "*", both);

  n.Publish(Change("u1", "user"));
  n.Publish(Change("b1", "background"));
  n.Publish(Change("s1", "sync"));

  EXPECT_EQ(Drain(user), std::vector<std::string>{"u1"});
  EXPECT_EQ(Drain(any), (std::vector<std::string>{"u1", "b1", "s1"}));
  EXPECT_EQ(Drain(sync), std::vector<std::string>{"s1"});
  EXPECT_TRUE(Drain(other_family).empty());
  EXPECT_EQ(Drain(both), (std::vector<std::string>{"u1", "u1", "b1", "s1"}));
}

// An edit storm into a subscriber that cannot keep up: publishing never
// waits, the drops of a burst cost one warning (the count of the others
// comes with the next one, a period later), and the reader is told once,
// before what is still queued, that it missed changes.
TEST(ChangeNotifier, DropsAreWarnedOnceABurstAndMarkTheFeedForOneFullReload) {
  testing::LogCapture log;
  FakeClock clock;
  ChangeNotifier n(&clock);
  auto full = Queue(1), closed = Queue(), fine = Queue(2000);
  n.Subscribe("hubChannel", "*", full);
  n.Subscribe("hubChannel", "*", closed);
  n.Subscribe("hubChannel", "*", fine);
  closed->Close();

  for (int i = 0; i < 1000; ++i) n.Publish(Change("e" + std::to_string(i), "user"));

  EXPECT_EQ(log.Count(kDropWarning), 1) << log.Text();
  EXPECT_EQ(Drain(full), (std::vector<std::string>{"missed", "e0"}));
  EXPECT_EQ(Drain(fine).size(), 1000u);
  EXPECT_TRUE(Drain(closed).empty());

  // A minute on, the next drop (the closed feed's) is written with the
  // count of those held back: 999 for `full` and 1000 for `closed`, less
  // the one written.
  clock.Advance(1min);
  n.Publish(Change("late", "user"));
  EXPECT_EQ(log.Count(kDropWarning), 2);
  EXPECT_TRUE(log.Contains(std::string(kDropWarning) + " (1998 more in the last 1m0s)")) << log.Text();
  EXPECT_EQ(Drain(full), std::vector<std::string>{"late"}) << "taken mark is not given again";
}

// A listener's subscription registers one feed under every family it names
// and closing the feed withdraws them all; a reader waiting on the feed
// wakes for the mark, the end of its context and the close.
TEST(ChangeNotifier, AnOpenedFeedHearsItsFamiliesUntilItIsClosed) {
  testing::LogCapture log;
  ChangeNotifier n;
  ChangeSubscription hear{.Notifier = &n, .Families = {"hubChannel", "profile", "device"}, .Origin = "*", .Queue = 1};
  auto feed = hear.Open();
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->Capacity(), 1u);
  EXPECT_EQ(n.Subscriptions(), (std::map<std::string, size_t>{{"device:*", 1}, {"hubChannel:*", 1}, {"profile:*", 1}}));
  EXPECT_EQ(ChangeSubscription{}.Open(), nullptr) << "no notifier: hears nothing";

  n.Publish({"d1", "device", "UPDATE", "sync"});
  n.Publish({"p1", "profile", "UPDATE", "user"});
  n.Publish({"h1", "hub", "UPDATE", "user"});  // not a family it hears
  auto first = feed->Recv(Ctx::Background());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Missed);
  auto second = feed->Recv(Ctx::Background());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Change.ObjectID, "d1");

  // Waiting on an empty feed: WaitAny sees it, a cancelled context ends it.
  auto [waiting, cancel] = WithCancel(Ctx::Background());
  std::thread publisher([&] { n.Publish({"h2", "hubChannel", "DELETE", "user"}); });
  auto which = WaitAny(waiting, *feed);
  publisher.join();
  ASSERT_TRUE(which);
  EXPECT_EQ(feed->Recv(waiting)->Change.ObjectID, "h2");
  std::thread canceller([&] { cancel(); });
  EXPECT_FALSE(feed->Recv(waiting));
  canceller.join();

  feed->Close();
  EXPECT_TRUE(n.Subscriptions().empty());
  const int drops = log.Count("channel full or closed");  // p1's
  n.Publish({"d2", "device", "UPDATE", "user"});
  EXPECT_FALSE(feed->Recv(Ctx::Background())) << "closed and drained";
  EXPECT_EQ(log.Count("channel full or closed"), drops) << "a withdrawn feed is offered nothing";
}

TEST(ChangeNotifier, UnsubscribeRemovesOneRegistration) {
  ChangeNotifier n;
  auto q = Queue();
  n.Subscribe("hub", "sync", q);
  n.Subscribe("hub", "sync", q);
  n.Unsubscribe("hub", "sync", q);
  n.Publish({"h1", "hub", "UPDATE", "sync"});
  EXPECT_EQ(Drain(q), std::vector<std::string>{"h1"});
  n.Unsubscribe("hub", "sync", q);
  n.Unsubscribe("hub", "sync", q);  // nothing left: no effect
  n.Publish({"h2", "hub", "UPDATE", "sync"});
  EXPECT_TRUE(Drain(q).empty());
}

// A watcher is routed as a queue is, is told on the publisher's task, and
// may register another watcher from there; the registrations are listed by
// key with their numbers.
TEST(ChangeNotifier, WatchersAreToldOnThePublishersTaskAndListedWithTheQueues) {
  ChangeNotifier n;
  std::vector<std::string> seen;
  const auto publisher = std::this_thread::get_id();
  bool same_task = true;
  n.Watch("hubChannel", "*", [&](const ChangeEvent& e) {
    seen.push_back(e.ObjectID);
    same_task = same_task && std::this_thread::get_id() == publisher;
    if (e.ObjectID == "b1") n.Watch("device", "user", [](const ChangeEvent&) {});
  });
  n.Watch("hubChannel", "sync", [&](const ChangeEvent& e) { seen.push_back("sync " + e.ObjectID); });
  auto q = Queue();
  n.Subscribe("hubChannel", "*", q);
  n.Publish(Change("u1", "user"));
  n.Publish(Change("b1", "background"));
  n.Publish(Change("s1", "sync"));
  n.Publish({"d1", "device", "UPDATE", "sync"});
  EXPECT_EQ(seen, (std::vector<std::string>{"u1", "b1", "sync s1", "s1"}));
  EXPECT_TRUE(same_task);
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"u1", "b1", "s1"}));
  EXPECT_EQ(n.Subscriptions(),
            (std::map<std::string, size_t>{{"device:user", 1}, {"hubChannel:*", 2}, {"hubChannel:sync", 1}}));
}

TEST(ChangeNotifier, EventsPrintWithTheirFieldNames) {
  EXPECT_EQ(fmt::format("{}", ChangeEvent{"x", "hub", "DELETE", "user"}),
            "{ObjectID:x ObjectType:hub Operation:DELETE Origin:user}");
}

TEST(Notifier, HandlersRunOnTasksOfTheirOwnAndAFailureStaysThere) {
  testing::TempDir logs;
  ASSERT_TRUE(logger::Initialize({.console = false, .file = true, .directory = logs.Path()}));
  std::atomic<int> ran{0};
  std::latch release(1);
  std::string seen_email;
  {
    auto bus = NewNotifier();
    bus->Subscribe({std::string(kEventUserLoggedIn)}, [](const Event&) { throw std::runtime_error("bad handler"); });
    bus->Subscribe({std::string(kEventUserLoggedIn), std::string(kEventAppStarted)}, [&](const Event& e) {
      release.wait();  // Publish must not wait for this
      if (e.Type == kEventUserLoggedIn) seen_email = std::any_cast<UserLoggedInPayload>(e.Payload).Email;
      ++ran;
    });
    bus->Publish({std::string(kEventUserLoggedIn), UserLoggedInPayload{"u1", "a@example.com"}});
    bus->Publish({"unknown", {}});
    release.count_down();
  }  // destroying the bus waits for its handlers
  (void)logger::Initialize({.console = true, .file = false});
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(seen_email, "a@example.com");
  std::string log = testing::ReadFile(logs.Join("app.log"));
  auto first = log.find("Handler panic recovered: bad handler");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Handler panic recovered", first + 1), std::string::npos);
}

TEST(Notifier, CloseWaitsForRunningHandlersAndStartsNoMore) {
  auto bus = NewNotifier();
  std::atomic<int> ran{0};
  std::atomic<bool> started{false};
  std::latch release(1);
  bus->Subscribe({std::string(kEventAppStarted)}, [&](const Event&) {
    started = true;
    release.wait();
    ++ran;
  });
  bus->Publish({std::string(kEventAppStarted), {}});
  ASSERT_TRUE(testing::WaitUntil([&] { return started.load(); }, std::chrono::seconds(10)));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    bus->Close();
    closed = true;
  });
  // Close is still waiting: the handler has not finished.
  EXPECT_FALSE(closed.load());
  EXPECT_EQ(ran.load(), 0);
  release.count_down();
  closer.join();
  EXPECT_EQ(ran.load(), 1);
  bus->Publish({std::string(kEventAppStarted), {}});
  bus->Close();
  EXPECT_EQ(ran.load(), 1) << "no handler after Close";
}

}  // namespace
}  // namespace brisol::notifications
