#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include "logger/logger.h"
#include "notifications/change_notifier.h"
#include "notifications/notifier.h"
#include "support/test_support.h"

namespace brisol::notifications {
namespace {

ChangeEvent Change(std::string id, std::string origin) {
  return {std::move(id), "hubChannel", "UPDATE", std::move(origin)};
}

ChangeQueue Queue(size_t capacity = 8) { return std::make_shared<Chan<ChangeEvent>>(capacity); }

std::vector<std::string> Drain(const ChangeQueue& q) {
  std::vector<std::string> ids;
  while (auto e = q->TryRecv()) ids.push_back(e->ObjectID);
  return ids;
}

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

TEST(ChangeNotifier, AFullOrClosedQueueLosesTheEventWithoutHoldingThePublisher) {
  testing::TempDir logs;
  ASSERT_TRUE(logger::Initialize({.console = false, .file = true, .directory = logs.Path()}));
  ChangeNotifier n;
  auto full = Queue(1), closed = Queue(), fine = Queue();
  n.Subscribe("hubChannel", "*", full);
  n.Subscribe("hubChannel", "*", closed);
  n.Subscribe("hubChannel", "*", fine);
  closed->Close();

  // Nobody reads `full`; publishing must still return every time.
  for (int i = 0; i < 3; ++i) n.Publish(Change("e" + std::to_string(i), "user"));
  (void)logger::Initialize({.console = true, .file = false});

  EXPECT_EQ(Drain(full), std::vector<std::string>{"e0"});
  EXPECT_EQ(Drain(fine), (std::vector<std::string>{"e0", "e1", "e2"}));
  std::string log = testing::ReadFile(logs.Join("app.log"));
  size_t warnings = 0;
  for (size_t at = 0; (at = log.find("Failed to send event to subscriber for hubChannel (Origin: user): channel full "
                                     "or closed",
                                     at)) != std::string::npos;
       ++at) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u + 3u);  // two for the full queue, three for the closed one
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
