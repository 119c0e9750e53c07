// The daemon's local API (`hubdev api`, the server over a store, logging to
// standard output as the daemon does besides "app.log") flooded with
// requests that the bearer check refuses: the refusals are counted, not
// written one by one, so the log keeps what happened before the flood.
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/child_process.h"
#include "base/encoding.h"
#include "http_client.h"
#include "support/test_support.h"

namespace brisol {
namespace {

const std::string kHubdev = std::string(BRISOL_BINARY_DIR) + "/tools/hubdev/hubdev";

size_t Count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(RefusalLogIntegration, TenThousandRefusedRequestsAddLittleToTheLog) {
  testing::TempDir dir;
  auto child = ChildProcess::Start(Ctx::Background(), {.path = kHubdev,
                                                       .args = {"api", dir.Path(), "--listen", "127.0.0.1:0"},
                                                       .stdout_mode = Stdio::kPipe,
                                                       .stderr_mode = Stdio::kToStdout});
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  std::vector<std::string> before;
  auto ready = testing::ReadReadyLine(**child, std::chrono::seconds(30), "hubdev api", &before);
  ASSERT_TRUE(ready.has_value()) << ready.error().Message();
  const int port = std::stoi(ready->substr(ready->rfind(':') + 1));

  std::mutex mu;
  std::string output;
  std::thread reader([&, fd = (*child)->StdoutFd()] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lock(mu);
      output.append(buf, static_cast<size_t>(n));
    }
  });
  auto text = [&] {
    std::lock_guard lock(mu);
    return output;
  };
  // Access log lines are written in batches: a health probe's own line
  // says that every line before it is out.
  auto settled = [&] {
    const size_t probes = Count(text(), "\"/api/v1/health\"");
    EXPECT_EQ(apitest::Fetch(port, "GET", "/api/v1/health").status, 200);
    EXPECT_TRUE(testing::WaitUntil([&] { return Count(text(), "\"/api/v1/health\"") > probes; }));
    return text().size();
  };
  const size_t start = settled();

  // Every kind of refusal the flood of the field showed, and the neighbours.
  const std::string claims = R"({"sub":"u","exp":4102444800})";
  const std::vector<std::optional<std::string>> kinds = {
      std::nullopt,                           // no header
      "Basic YWRtaW46YWRtaW4=",               // another scheme
      "Bearer brsc_" + std::string(64, 'a'),  // unknown command-line token
      "Bearer " + Base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." + Base64URLEncode(claims) + ".",
      "Bearer " + Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64URLEncode(claims) + ".c2ln",
      "Bearer not-a-token",
  };
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2500;
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      try {
        apitest::Conn conn(port);
        for (int i = 0; i < kPerThread; ++i) {
          apitest::Headers headers;
          if (const auto& h = kinds[static_cast<size_t>(i + t) % kinds.size()])
            headers.emplace_back("Authorization", *h);
          if (conn.Do("GET", i % 2 ? "/api/v1/devices" : "/api/v1/hubs/current", headers).status == 401) ++refused;
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(refused.load(), kThreads * kPerThread);
  const size_t end = settled();

  (*child)->Signal(SIGINT);
  EXPECT_TRUE((*child)->Wait().Success());
  reader.join();

  const std::string flood = output.substr(start, end - start);
  EXPECT_LT(flood.size(), 100u * 1024) << flood.substr(0, 4000);
  // Said once each, at warning level, naming the peer; never as an error.
  EXPECT_EQ(Count(flood, "[ERROR]"), 0u) << flood.substr(0, 4000);
  EXPECT_NE(flood.find("Missing or malformed Authorization header"), std::string::npos) << flood.substr(0, 4000);
  EXPECT_NE(flood.find("JWT parsing failed"), std::string::npos) << flood.substr(0, 4000);
  EXPECT_NE(flood.find("[WARN][auth_middleware]: Missing or malformed Authorization header, from 127.0.0.1"),
            std::string::npos)
      << flood.substr(0, 4000);
}

}  // namespace
}  // namespace brisol
