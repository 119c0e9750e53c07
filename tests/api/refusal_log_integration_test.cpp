// The daemon's local API (`hubdev api`, the server over a store, logging to
// standard output as the daemon does besides "app.log") flooded with
// requests that the bearer check refuses: the refusals are counted, not
// written one by one, so the log keeps what happened before the flood.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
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

// `hubdev api` over a fresh store at debug level (where the access log
// writes every request, a health probe's among them), its output (standard
// output and error) kept as it comes.
class FloodedApi : public ::testing::Test {
 protected:
  void SetUp() override {
    auto child = ChildProcess::Start(Ctx::Background(),
                                     {.path = kHubdev,
                                      .args = {"api", dir_.Path(), "--listen", "127.0.0.1:0", "--log-level", "debug"},
                                      .stdout_mode = Stdio::kPipe,
                                      .stderr_mode = Stdio::kToStdout});
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    child_ = std::move(*child);
    std::vector<std::string> before;
    auto ready = testing::ReadReadyLine(*child_, std::chrono::seconds(30), "hubdev api", &before);
    ASSERT_TRUE(ready.has_value()) << ready.error().Message();
    port_ = std::stoi(ready->substr(ready->rfind(':') + 1));
    reader_ = std::thread([this, fd = child_->StdoutFd()] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  void TearDown() override {
    if (child_) {
      child_->Signal(SIGINT);
      EXPECT_TRUE(child_->Wait().Success());
    }
    if (reader_.joinable()) reader_.join();
  }

  std::string Text() {
    std::lock_guard lock(mu_);
    return output_;
  }
  // Access log lines are written in batches: a health probe's own line
  // says that every line before it is out. The output's length then.
  size_t Settled() {
    const size_t probes = Count(Text(), "\"/api/v1/health\"");
    EXPECT_EQ(apitest::Fetch(port_, "GET", "/api/v1/health").status, 200);
    EXPECT_TRUE(testing::WaitUntil([&] { return Count(Text(), "\"/api/v1/health\"") > probes; }));
    return Text().size();
  }
  // `per_thread` requests on each of four connections; `send` makes request
  // i on connection t and answers whether it was refused as expected. What
  // the flood added to the output but for debug lines.
  std::string Flood(int per_thread, const std::function<bool(apitest::Conn&, int t, int i)>& send) {
    const size_t start = Settled();
    constexpr int kThreads = 4;
    std::vector<std::thread> clients;
    std::atomic<int> refused{0};
    for (int t = 0; t < kThreads; ++t) {
      clients.emplace_back([&, t] {
        try {
          apitest::Conn conn(port_);
          for (int i = 0; i < per_thread; ++i) {
            if (send(conn, t, i)) ++refused;
          }
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(refused.load(), kThreads * per_thread);
    const size_t end = Settled();
    // What the log holds at its usual level: the debug lines left out.
    std::string added;
    const std::string text = Text().substr(start, end - start);
    for (size_t at = 0; at < text.size();) {
      const size_t next = std::min(text.find('\n', at), text.size() - 1) + 1;
      const std::string_view line(text.data() + at, next - at);
      if (line.find("[DEBUG][") == std::string_view::npos) added += line;
      at = next;
    }
    return added;
  }

  testing::TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
  std::mutex mu_;
  std::string output_;
  std::thread reader_;
};

TEST_F(FloodedApi, TenThousandRefusedRequestsAddLittleToTheLog) {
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
  const std::string flood = Flood(2500, [&](apitest::Conn& conn, int t, int i) {
    apitest::Headers headers;
    if (const auto& h = kinds[static_cast<size_t>(i + t) % kinds.size()]) headers.emplace_back("Authorization", *h);
    return conn.Do("GET", i % 2 ? "/api/v1/devices" : "/api/v1/hubs/current", headers).status == 401;
  });
  EXPECT_LT(flood.size(), 100u * 1024) << flood.substr(0, 4000);
  // Said once each, at warning level, naming the peer; never as an error.
  EXPECT_EQ(Count(flood, "[ERROR]"), 0u) << flood.substr(0, 4000);
  EXPECT_NE(flood.find("Missing or malformed Authorization header"), std::string::npos) << flood.substr(0, 4000);
  EXPECT_NE(flood.find("JWT parsing failed"), std::string::npos) << flood.substr(0, 4000);
  EXPECT_NE(flood.find("[WARN][auth_middleware]: Missing or malformed Authorization header, from 127.0.0.1"),
            std::string::npos)
      << flood.substr(0, 4000);
}

// The sign-in routes need no token: bodies that do not decode and wrong
// passwords (answered 401, then 429 by the per-peer limiter) are counted
// the same way.
TEST_F(FloodedApi, RefusedSignInsAddLittleToTheLog) {
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"/api/v1/auth/login", "{"},
      {"/api/v1/auth/login", R"({"email":"a@b.c"})"},
      {"/api/v1/auth/login", R"({"email":"a@b.c","password":"wrong-password"})"},
      {"/api/v1/auth/cli-token", "[]"},
  };
  const std::string flood = Flood(1000, [&](apitest::Conn& conn, int t, int i) {
    const auto& [path, body] = kinds[static_cast<size_t>(i + t) % kinds.size()];
    const int status = conn.Do("POST", path, {{"Content-Type", "application/json"}}, body).status;
    return status == 400 || status == 401 || status == 429;
  });
  EXPECT_LT(flood.size(), 100u * 1024) << flood.substr(0, 4000);
  EXPECT_EQ(Count(flood, "[ERROR]"), 0u) << flood.substr(0, 4000);
  EXPECT_NE(flood.find("Login request received"), std::string::npos) << flood.substr(0, 4000);
}

}  // namespace
}  // namespace brisol
