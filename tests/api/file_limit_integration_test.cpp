// The local API under a small open file limit (`hubdev api`, the daemon's
// server over a store, started with `prlimit`), flooded by idle connections
// from one host, or by requests whose bodies never come: health keeps
// answering, and running out of descriptors pauses accepting with one
// warning instead of spinning on the failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/child_process.h"
#include "base/unique_fd.h"
#include "http_client.h"
#include "support/sanitizers.h"
#include "support/test_support.h"

namespace brisol {
namespace {

// The hubdev these tests start is a sanitizer build in a sanitizer build of
// the tests: its own, or the ASan one (CI's ThreadSanitizer run takes the
// AddressSanitizer build's hubdev instead of building one).
#if defined(BRISOL_ADDRESS_SANITIZER) || defined(BRISOL_THREAD_SANITIZER)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

const std::string kHubdev = std::string(BRISOL_BINARY_DIR) + "/tools/hubdev/hubdev";

// A connection that sends nothing; connect() completes through the listen
// queue whether or not the server accepts it.
UniqueFd IdleConnection(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

size_t CountLines(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(FileLimitIntegration, IdleConnectionsCannotTakeTheAPIDown) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    // A cap above the limit runs the process out of descriptors: accepting
    // then pauses (warned about once) and idle connections are closed to
    // make room. The derived cap keeps a reserve, so that never happens.
    bool out_of_files;
    // What each connection of the flood sends: nothing, or the head of a
    // request on a Long route (one that waits on the cloud) whose body
    // never follows.
    std::string sent;
  };
  const std::string stalled_body =
      "POST /api/v1/sync HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
  const Case cases[] = {
      {"cap from the limit", {}, false, ""},
      {"cap above the limit", {"--max-connections", "2000"}, true, ""},
      {"bodies that never come", {}, false, stalled_body},
  };
  constexpr int kLimit = 256;
  constexpr int kIdle = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // UBSan's type check probes memory through a pipe: in a process with no
    // descriptor left it takes every object for a bad one and ends the
    // process. The sanitizer builds (ASan and UBSan go together here, and
    // the thread checker's tests start that hubdev) leave this case to the
    // plain build.
    if (c.out_of_files && kSanitizerBuild) continue;
    testing::TempDir dir;
    std::vector<std::string> args = {"--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit),
                                     kHubdev,
                                     "api",
                                     dir.Path(),
                                     "--listen",
                                     "127.0.0.1:0"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto child = ChildProcess::Start(
        Ctx::Background(),
        {.path = "prlimit", .args = args, .stdout_mode = Stdio::kPipe, .stderr_mode = Stdio::kToStdout});
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    std::vector<std::string> before;
    auto ready = testing::ReadReadyLine(**child, std::chrono::seconds(30), "hubdev api", &before);
    ASSERT_TRUE(ready.has_value()) << ready.error().Message();
    const int port = std::stoi(ready->substr(ready->rfind(':') + 1));

    // Everything it prints from here on, read while it runs so that it never
    // blocks on a full pipe.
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

    std::vector<UniqueFd> idle;
    for (int i = 0; i < kIdle; ++i) {
      idle.push_back(IdleConnection(port));
      ASSERT_TRUE(idle.back()) << "connection " << i;
      if (!c.sent.empty()) {
        ASSERT_EQ(::send(idle.back().Get(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.sent.size()));
      }
    }
    // Each fetch is bounded by the client's own 20 s time-out; a failure is
    // recorded, never thrown past the reader thread.
    auto health = [&](std::string* error) {
      try {
        return apitest::Fetch(port, "GET", "/api/v1/health").status;
      } catch (const std::exception& e) {
        *error = e.what();
        return 0;
      }
    };
    // With the derived cap, health answers while the flood is held, well
    // within the 30 s a body has to arrive (the client gives up at 20 s):
    // room is made by closing the oldest connection that passed no bearer
    // check, whether it waits for a request or for its body. Above
    // the limit the process is out of descriptors: a new connection waits in
    // the listen queue behind the flood, so there only the recovery counts.
    if (!c.out_of_files) {
      for (int i = 0; i < 5; ++i) {
        std::string error;
        EXPECT_EQ(health(&error), 200) << error;
      }
    } else {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      auto warned = [&] {
        std::lock_guard lock(mu);
        return output.find("accept failed") != std::string::npos;
      };
      while (!warned() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    idle.clear();
    {
      std::string error;
      int status = 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while ((status = health(&error)) != 200 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      EXPECT_EQ(status, 200) << "after the flood: " << error;
    }
    (*child)->Signal(SIGINT);
    EXPECT_TRUE((*child)->Wait().Success());
    reader.join();

    const size_t accept_warnings = CountLines(output, "accept failed");
    if (c.out_of_files) {
      EXPECT_GE(accept_warnings, 1u) << output.substr(0, 4000);
      EXPECT_LE(accept_warnings, 2u) << output.substr(0, 4000);
    } else {
      EXPECT_EQ(accept_warnings, 0u) << output.substr(0, 4000);
    }
    // Room was made by closing idle connections, said once, not per close;
    // refusals at the cap, if any, are said once too.
    EXPECT_LE(CountLines(output, "closing the oldest idle connection"), 2u);
    EXPECT_LE(CountLines(output, "reached: refusing"), 2u);
  }
}

}  // namespace
}  // namespace brisol
