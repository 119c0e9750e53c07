#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/child_process.h"
#include "base/child_reaper.h"
#include "base/clock.h"
#include "base/cloexec.h"
#include "base/gotext.h"
#include "base/ticker.h"
#include "base/url.h"
#include "base/uuid.h"
#include "support/test_support.h"

namespace brisol {
namespace {

using namespace std::chrono_literals;

TEST(GoText, DurationText) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},      {1ns, "1ns"},       {1500ns, "1.5µs"},
      {300ms, "300ms"}, {12500ms, "12.5s"}, {65s, "1m5s"},
      {2h, "2h0m0s"},   {-1500ms, "-1.5s"}, {3723s + 400ms, "1h2m3.4s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
  EXPECT_EQ(fmt::format("after {}", GoDuration(5s)), "after 5s");
}

TEST(GoText, Quote) {
  EXPECT_EQ(GoQuote("Prod"), "\"Prod\"");
  EXPECT_EQ(GoQuote("a\"b\\c\n\t"), R"("a\"b\\c\n\t")");
  EXPECT_EQ(GoQuote(std::string("\x01\xff", 2)), R"("\x01\xff")");
  EXPECT_EQ(GoQuote("µs"), "\"µs\"");
}

TEST(GoText, RFC3339RoundTrip) {
  auto t = ParseRFC3339("2025-03-04T05:06:07.089123456Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339NanoUTC(*t), "2025-03-04T05:06:07.089123456Z");
  auto offset = ParseRFC3339("2025-03-04T06:06:07.5+01:00");
  ASSERT_TRUE(offset);
  EXPECT_EQ(FormatRFC3339NanoUTC(*offset), "2025-03-04T05:06:07.5Z");
  EXPECT_EQ(FormatRFC3339UTC(*offset), "2025-03-04T05:06:07Z");
  EXPECT_FALSE(ParseRFC3339("2025-03-04 05:06"));
  EXPECT_FALSE(ParseRFC3339("2025-13-04T05:06:07Z"));
  EXPECT_FALSE(ParseRFC3339("2025-02-30T05:06:07Z"));
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00Z"));  // outside what SysTime holds
  EXPECT_FALSE(ParseRFC3339("2025-03-04T05:06:07+24:00"));
  // The strict form (wire values) refuses the space and the leap second.
  EXPECT_TRUE(ParseRFC3339("2016-12-31 23:59:60Z"));
  EXPECT_FALSE(ParseRFC3339Fields("2016-12-31 23:59:59Z", false));
  EXPECT_FALSE(ParseRFC3339Fields("2016-12-31T23:59:60Z", false));
  auto f = ParseRFC3339Fields("0001-01-01T00:00:00.25-05:30", false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->nanos, 250000000);
  EXPECT_EQ(f->offset, std::chrono::minutes(-330));
}

TEST(Uuid, NewIsVersion4AndChecked) {
  std::string a = NewUUID();
  EXPECT_TRUE(IsUUID(a));
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(a, NewUUID());
  EXPECT_TRUE(IsUUID("3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
  for (const char* bad : {"", "../etc/passwd", "3f2504e0-4f89-11d3-9a0c-0305e82c330",
                          "3f2504e0x4f89-11d3-9a0c-0305e82c3301", "3f2504e0-4f89-11d3-9a0c-0305e82c330g"}) {
    EXPECT_FALSE(IsUUID(bad)) << bad;
  }
}

TEST(Url, ParseAndWrite) {
  struct Case {
    const char* in;
    const char* out;
    const char* user;
    const char* host;
    const char* path;
  } cases[] = {
      {"RTSP://cam.local:554/stream1?x=1", "rtsp://cam.local:554/stream1?x=1", "", "cam.local:554", "/stream1"},
      {"rtsp://admin:p%40ss@10.0.0.2/live", "rtsp://admin:p%40ss@10.0.0.2/live", "admin", "10.0.0.2", "/live"},
      {"rtsp://admin:p@ss@10.0.0.2/live", "rtsp://admin:p%40ss@10.0.0.2/live", "admin", "10.0.0.2", "/live"},
      {"http://[::1]:8080/a%20b", "http://[::1]:8080/a%20b", "", "[::1]:8080", "/a b"},
      {"rtsp://h/one%2Ftwo", "rtsp://h/one%2Ftwo", "", "h", "/one/two"},
  };
  for (const auto& c : cases) {
    auto u = Url::Parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->String(), c.out);
    EXPECT_EQ(u->Username(), c.user);
    EXPECT_EQ(u->Host(), c.host);
    EXPECT_EQ(u->Path(), c.path);
  }
  auto v6 = Url::Parse("rtsp://[fe80::1]:554/x");
  EXPECT_EQ(v6->Hostname(), "fe80::1");
  EXPECT_EQ(v6->Port(), "554");
}

// A camera's password pasted unencoded is read whole, the way the redaction
// hides it: the user information of an rtsp, rtsps, http or https address
// runs to its last "@" while its user name holds no "/", "?" or "#". The
// host ends at its first ":" outside brackets, so a doubled colon or a
// second port is a bad port, never part of a host.
TEST(Url, OneReadingOfUserHostAndPort) {
  struct Case {
    std::string in;
    std::string user, password, host, path, out;
  } cases[] = {
      {"rtsp://admin:Qx/zv7Kp@10.0.0.5/live", "admin", "Qx/zv7Kp", "10.0.0.5", "/live",
       "rtsp://admin:Qx%2Fzv7Kp@10.0.0.5/live"},
      {"rtsp://admin:a?b#c@cam:8554/s?x=1", "admin", "a?b#c", "cam:8554", "/s",
       "rtsp://admin:a%3Fb%23c@cam:8554/s?x=1"},
      {"rtsp://me@mail.example:p@ss:w@cam/x", "me@mail.example", "p@ss:w", "cam", "/x",
       "rtsp://me%40mail.example:p%40ss%3Aw@cam/x"},
      {"https://u:a b\"c'd@cam/snap.jpg", "u", "a b\"c'd", "cam", "/snap.jpg", "https://u:a%20b%22c%27d@cam/snap.jpg"},
      // No user name before the "/": an "@" further on is the path's.
      {"rtsp://cam/live@2x", "", "", "cam", "/live@2x", "rtsp://cam/live@2x"},
      {"rtsp://viewer@cam/x@y", "viewer", "", "cam", "/x@y", "rtsp://viewer@cam/x@y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = Url::Parse(c.in);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->Username(), c.user);
    EXPECT_EQ(u->Password().value_or(""), c.password);
    EXPECT_EQ(u->Host(), c.host);
    EXPECT_EQ(u->Path(), c.path);
    EXPECT_EQ(u->String(), c.out);
    auto parts = SplitAddress(c.in);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->password.value_or(""), c.password);  // as written: none of these escapes
  }
  // Other schemes keep the standard reading.
  EXPECT_FALSE(Url::Parse("ftp://u:a/b@host/x"));

  struct Bad {
    std::string in, said;
  } bad[] = {
      {"rtsp://127.0.0.1::19401/main", R"(parse "rtsp://127.0.0.1::19401/main": invalid port "::19401" after host)"},
      {"rtsp://127.0.0.1:19401:554/main",
       R"(parse "rtsp://127.0.0.1:19401:554/main": invalid port ":19401:554" after host)"},
      {"rtsp://u:p@w:d@127.0.0.1:19401:554/main",
       R"(parse "rtsp://u:REDACTED@127.0.0.1:19401:554/main": invalid port after host)"},
      {"rtsp://fe80::1/x", R"(parse "rtsp://fe80::1/x": invalid port "::1" after host)"},
  };
  for (const Bad& b : bad) {
    auto u = Url::Parse(b.in);
    ASSERT_FALSE(u) << b.in;
    EXPECT_EQ(u.error().Message(), b.said);
  }
  auto port = SplitAddress("rtsp://u:p@127.0.0.1::19401/main");
  ASSERT_TRUE(port);
  EXPECT_EQ(port->host, "127.0.0.1");
  EXPECT_EQ(port->port, ":19401");
  EXPECT_EQ(port->rest, "/main");
  EXPECT_FALSE(SplitAddress("no address"));
  EXPECT_FALSE(SplitAddress("1rtsp://cam/x"));
}

TEST(Url, UserInformationIsEscapedOnWrite) {
  auto u = Url::Parse("rtsp://cam:554/s");
  u->SetUserPassword("ad min", "p@ss:w/rd?");
  EXPECT_EQ(u->String(), "rtsp://ad%20min:p%40ss%3Aw%2Frd%3F@cam:554/s");
  auto back = Url::Parse(u->String());
  EXPECT_EQ(back->Password(), "p@ss:w/rd?");
}

TEST(Url, ErrorsHidePasswords) {
  auto bad_port = Url::Parse("rtsp://u:secret@cam:abc/x");
  ASSERT_FALSE(bad_port);
  // The reason quotes no piece of an address that holds a password.
  EXPECT_EQ(bad_port.error().Message(), R"(parse "rtsp://u:REDACTED@cam:abc/x": invalid port after host)");
  EXPECT_FALSE(Url::Parse("rtsp://cam/%zz"));
  EXPECT_FALSE(Url::Parse(":nothing"));
  EXPECT_FALSE(Url::Parse("rtsp://cam/\n"));
}

TEST(Url, QueryHelpers) {
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(EncodeQuery({{"z", "1"}, {"a", "x y"}}), "a=x+y&z=1");
  auto q = ParseQuery("a=x+y&b=%41&bad=%zz");
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].second, "x y");
  EXPECT_EQ(q[1].second, "A");
}

TEST(Url, RedactUserinfoPasswords) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"open rtsp://admin:secret@10.0.0.2:554/live failed", "open rtsp://admin:REDACTED@10.0.0.2:554/live failed"},
      {"RTSP://admin:secret@cam/x", "RTSP://admin:REDACTED@cam/x"},
      {"rtsp://admin:p@ss@cam/x", "rtsp://admin:REDACTED@cam/x"},
      {"https://u:tok@api.example/x?y", "https://u:REDACTED@api.example/x?y"},
      {"rtsp://admin@cam/x", "rtsp://admin@cam/x"},
      {"ftp://u:p@host/", "ftp://u:p@host/"},
      {"a rtsp://a:b@c and rtsps://d:e@f", "a rtsp://a:REDACTED@c and rtsps://d:REDACTED@f"},
      {"\"rtsp://a:b@c\"", "\"rtsp://a:REDACTED@c\""},
      {"rtsp://cam/path?u=a:b@c", "rtsp://cam/path?u=a:b@c"},
      {"no address", "no address"},
      // Passwords pasted unencoded: the user information runs to the last "@".
      {"parse \"rtsp://camuser:Xpa/ssX@127.0.0.1:8554/cam\": invalid port",
       "parse \"rtsp://camuser:REDACTED@127.0.0.1:8554/cam\": invalid port"},
      {"rtsp://admin:p@ss:w/rd%@host/cam failed", "rtsp://admin:REDACTED@host/cam failed"},
      {"rtsp://u:p?w@h/x rtsp://u:p#w@h/y", "rtsp://u:REDACTED@h/x rtsp://u:REDACTED@h/y"},
      {"'rtsp://u:a@b@h/x'@z", "'rtsp://u:REDACTED@h/x'@z"},
      {"rtsp://cam:554/x@y", "rtsp://cam:REDACTED@y"},  // ambiguous: hidden rather than shown
      {"login rtsp://me@mail.example:pw@cam/x", "login rtsp://me@mail.example:REDACTED@cam/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUserinfoPasswords(c.in), c.want) << c.in;
  // A single address: white space in a pasted password does not end it.
  EXPECT_EQ(RedactAddressPassword("rtsp://u:p w@h:1/x"), "rtsp://u:REDACTED@h:1/x");
  EXPECT_EQ(RedactUserinfoPasswords("rtsp://u:p w@h:1/x"), "rtsp://u:p w@h:1/x");
  auto parsed = Url::Parse("rtsp://u x:p w@h:1/x");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Message().find("p w"), std::string::npos) << parsed.error().Message();
  // Nor does a piece of the password that the reason would quote.
  EXPECT_EQ(Url::Parse("rtsp://camuser:Xpa/ssX@127.0.0.1:85x4/cam").error().Message(),
            "parse \"rtsp://camuser:REDACTED@127.0.0.1:85x4/cam\": invalid port after host");
  EXPECT_EQ(Url::Parse("rtsp://cam:x1/").error().Message(),
            "parse \"rtsp://cam:x1/\": invalid port \":x1\" after host");
}

TEST(ChildProcess, OutputAndExitStatus) {
  auto out = RunOutput(Ctx::Background(), "/bin/sh", {"-c", "printf hello; printf oops >&2"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "hello");
  auto failed = RunOutput(Ctx::Background(), "/bin/sh", {"-c", "echo bad thing >&2; exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "exit status 3: bad thing");
  auto missing = ChildProcess::Start(Ctx::Background(), {.path = "/nonexistent/prog"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("No such file"), std::string::npos);
  auto not_on_path = ChildProcess::Start(Ctx::Background(), {.path = "no-such-program-xyz"});
  EXPECT_FALSE(not_on_path);
}

// A child asked to run below our CPU priority starts that many nice levels
// below ours (19 at the most), its program included; without the ask it
// starts at ours. The output reader takes the same ask.
TEST(ChildProcess, RunsTheNiceLevelsBelowOursItWasAskedFor) {
  errno = 0;
  const int ours = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  struct Case {
    int nice;
    int want;
  };
  for (const Case& c : {Case{0, ours}, Case{5, std::min(ours + 5, 19)}, Case{40, 19}}) {
    SCOPED_TRACE(c.nice);
    auto child = ChildProcess::Start(Ctx::Background(), {.path = "nice", .stdout_mode = Stdio::kPipe, .nice = c.nice});
    ASSERT_TRUE(child) << child.error().Message();
    EXPECT_EQ(ReadAllFd((*child)->StdoutFd()), std::to_string(c.want) + "\n");
    EXPECT_TRUE((*child)->Wait().Success());
    auto out = RunOutput(Ctx::Background(), {.path = "nice", .nice = c.nice});
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, std::to_string(c.want) + "\n");
  }
}

// A child never inherits the tokens the process was started with; the rest
// of the environment, and what the caller adds, it does.
TEST(ChildProcess, EnvironmentWithoutTheTokens) {
  ::setenv("JWT_SECRET", "jwt-signing-value", 1);
  ::setenv("BRISOL_TOKEN", "cli-token-value", 1);
  ::setenv("BRISOL_HUB_TOKEN", "hub-token-value", 1);
  ::setenv("BRISOL_SOMETHING_ELSE", "kept", 1);
  auto out = RunOutput(Ctx::Background(), "/usr/bin/env", {});
  for (const char* name : {"JWT_SECRET", "BRISOL_TOKEN", "BRISOL_HUB_TOKEN", "BRISOL_SOMETHING_ELSE"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(out);
  for (const char* value : {"jwt-signing-value", "cli-token-value", "hub-token-value"}) {
    EXPECT_EQ(out->find(value), std::string::npos) << value;
  }
  EXPECT_NE(out->find("BRISOL_SOMETHING_ELSE=kept\n"), std::string::npos) << *out;
  auto child =
      ChildProcess::Start(Ctx::Background(), {.path = "/usr/bin/env", .stdout_mode = Stdio::kPipe, .env = {"ADDED=1"}});
  ASSERT_TRUE(child);
  EXPECT_NE(ReadAllFd((*child)->StdoutFd()).find("ADDED=1\n"), std::string::npos);
  (*child)->Wait();
}

// Standard input as a socket: the child reads what we send; once it has
// ended, a send fails with EPIPE instead of raising SIGPIPE here.
TEST(ChildProcess, StandardInputAsASocket) {
  auto child = ChildProcess::Start(
      Ctx::Background(),
      {.path = "/bin/sh", .args = {"-c", "head -c 5"}, .stdin_mode = Stdio::kSocket, .stdout_mode = Stdio::kPipe});
  ASSERT_TRUE(child);
  ASSERT_EQ(::send((*child)->StdinFd(), "hello world", 11, MSG_NOSIGNAL), 11);
  EXPECT_EQ(ReadAllFd((*child)->StdoutFd()), "hello");
  EXPECT_TRUE((*child)->Wait().Success());
  ssize_t sent = 0;
  // The socket may take a first send after the reader's end.
  for (int i = 0; i < 2 && sent >= 0; ++i) sent = ::send((*child)->StdinFd(), "more", 4, MSG_NOSIGNAL);
  EXPECT_EQ(sent, -1);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
}

TEST(ChildProcess, KilledWhenContextEndsAndReaped) {
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  auto child = ChildProcess::Start(ctx, {.path = "sleep", .args = {"30"}});
  ASSERT_TRUE(child);
  int pid = (*child)->Pid();
  cancel();
  ExitStatus st = (*child)->Wait();
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_EQ(st.Text(), "signal: killed");
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: the pid no longer names our child
}

TEST(ChildProcess, DroppedChildIsKilled) {
  int pid;
  {
    auto child = ChildProcess::Start(Ctx::Background(), {.path = "sleep", .args = {"30"}});
    ASSERT_TRUE(child);
    pid = (*child)->Pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

// The kernel's parent-death signal follows the thread that forked: a child
// started on a thread that then ends must keep running.
TEST(ChildProcess, OutlivesTheThreadThatStartedIt) {
  std::unique_ptr<ChildProcess> child;
  std::thread starter([&] {
    auto started = ChildProcess::Start(
        Ctx::Background(), {.path = "/bin/sh", .args = {"-c", "sleep 0.3; printf alive"}, .stdout_mode = Stdio::kPipe});
    if (started) child = std::move(*started);
  });
  starter.join();
  ASSERT_TRUE(child);
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = ::read(child->StdoutFd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(out, "alive");
  EXPECT_TRUE(child->Wait().Success());
}

TEST(ChildProcess, DiesWithParent) {
  // A shell child of ours starts `sleep`, prints its pid and is killed; the
  // sleep is our grandchild and not covered. Instead: fork a helper process
  // that starts a child through ChildProcess and exits; the child must go.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t helper = ::fork();
  if (helper == 0) {
    auto child = ChildProcess::Start(Ctx::Background(), {.path = "sleep", .args = {"30"}});
    int pid = child ? (*child)->Pid() : -1;
    [[maybe_unused]] auto n = ::write(fds[1], &pid, sizeof pid);
    ::_exit(0);  // no destructors: the kernel must kill the child
  }
  int pid = -1;
  ASSERT_EQ(::read(fds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  ::waitpid(helper, nullptr, 0);
  ASSERT_GT(pid, 0);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::string stat;
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) {
      gone = true;
      break;
    }
    char buf[256] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string s(buf, n);
    size_t close = s.rfind(')');
    if (close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z') gone = true;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  ::close(fds[0]);
  ::close(fds[1]);
}

// Starting a child leaves this process's memory as it is: a page written
// before the start is written again afterwards without a fault. A copy of
// the process (fork) would write-protect every page until it is touched
// again, a cost that grows with the daemon's memory and threads.
TEST(ChildProcess, StartLeavesOurPagesAsTheyAre) {
  constexpr size_t kPages = 4096;
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* mem = ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  // Small pages, so that each page written counts.
  ::madvise(mem, kPages * page, MADV_NOHUGEPAGE);
  auto* bytes = static_cast<volatile char*>(mem);
  auto write_all = [&](char v) {
    for (size_t i = 0; i < kPages; ++i) bytes[i * page] = v;
  };
  auto faults = [] {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
  };
  write_all(1);
  // The fewest of a few rounds: the kernel may take a page away for its own
  // reasons now and then, never every page at each start.
  long fewest = static_cast<long>(kPages);
  for (char round = 2; round < 6; ++round) {
    auto child = ChildProcess::Start(Ctx::Background(), {.path = "/bin/true"});
    ASSERT_TRUE(child) << child.error().Message();
    EXPECT_TRUE((*child)->Wait().Success());
    const long before = faults();
    write_all(round);
    fewest = std::min(fewest, faults() - before);
  }
  ::munmap(mem, kPages * page);
  EXPECT_LT(fewest, static_cast<long>(kPages / 4));
}

// A child's program starts with no signal blocked and SIGPIPE at its default
// (the daemon ignores it for its sockets), whatever the starting thread had.
TEST(ChildProcess, StartsWithNoSignalBlockedAndSigpipeAtItsDefault) {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe{};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  auto child = ChildProcess::Start(Ctx::Background(), {.path = "sleep", .args = {"30"}});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(child) << child.error().Message();
  // The program's signal state, once it runs (the status names it "sleep").
  std::map<std::string, std::string> status;
  EXPECT_TRUE(testing::WaitUntil([&] {
    status.clear();
    std::istringstream in(testing::ReadFile("/proc/" + std::to_string((*child)->Pid()) + "/status"));
    for (std::string line; std::getline(in, line);) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      status[line.substr(0, colon)] = value;
    }
    return status["Name"] == "sleep";
  }));
  EXPECT_EQ(status["SigBlk"], "0000000000000000");
  EXPECT_EQ(std::stoull(status["SigIgn"], nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0u) << status["SigIgn"];
  (*child)->Kill();
  (*child)->Wait();
}

// What the handler below writes to: the process it ran in, when that is not
// the one that installed it.
pid_t g_handler_owner = 0;
int g_foreign_handler_runs = -1;
std::atomic<long> g_owner_handler_runs{0};

void NoteWhereTheHandlerRuns(int) {
  const auto pid = static_cast<pid_t>(::syscall(SYS_getpid));
  if (pid == g_handler_owner) {
    g_owner_handler_runs.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  [[maybe_unused]] auto n = ::write(g_foreign_handler_runs, &pid, sizeof pid);
}

// Starts many children while another thread keeps signalling the process
// group; the exit status tells what the handler saw (0: it ran in this
// process alone).
int StartChildrenWhileTheGroupIsSignalled() {
  // A group of our own: the signals reach this process and its children.
  if (::setpgid(0, 0) != 0) return 10;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return 11;
  g_handler_owner = ::getpid();
  g_foreign_handler_runs = fds[1];
  struct sigaction note{};
  note.sa_handler = NoteWhereTheHandlerRuns;
  note.sa_flags = SA_RESTART;
  if (::sigaction(SIGUSR1, &note, nullptr) != 0) return 12;
  std::atomic<bool> starting{true};
  std::thread sender([&] {
    while (starting.load()) ::kill(0, SIGUSR1);
  });
  for (int i = 0; i < 300; ++i) {
    // The program itself dies of the signal once it runs: that is not ours.
    if (auto child = ChildProcess::Start(Ctx::Background(), {.path = "/bin/true"})) (*child)->Wait();
  }
  starting = false;
  sender.join();
  pid_t pid = 0;
  if (::read(fds[0], &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid)) {
    std::fprintf(stderr, "our handler ran in process %d, a child of %d\n", pid, g_handler_owner);
    return 1;
  }
  return g_owner_handler_runs.load() > 0 ? 0 : 13;
}

// A signal sent to the whole process group (a terminal's interrupt, a
// service manager stopping every process of the service) also reaches a
// child that has not yet run its program. That child runs on our memory:
// our handler must never run there. Run in a process of its own, whose
// group it signals.
TEST(ChildProcess, OurHandlersNeverRunInAStartingChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(::_exit(StartChildrenWhileTheGroupIsSignalled()), ::testing::ExitedWithCode(0), "");
}

// Children started from several threads at once while another thread keeps
// writing a large heap: every child runs its own program with its own
// arguments and reports its own result, and the heap holds what its writer
// wrote (a child that ran on our memory before its program would show here).
TEST(ChildProcess, ManyChildrenWhileAnotherThreadWritesALargeHeap) {
  std::vector<uint64_t> heap((64u << 20) / sizeof(uint64_t));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> passes{0};
  std::atomic<bool> intact{true};
  std::thread writer([&] {
    for (uint64_t pass = 1; !stop; ++pass) {
      for (auto& word : heap) word = pass;
      for (const auto& word : heap) {
        if (word != pass) intact = false;
      }
      passes = pass;
    }
  });
  constexpr int kStarters = 4;
  constexpr int kEach = 25;
  std::vector<std::string> failures[kStarters];
  std::vector<std::thread> starters;
  for (int s = 0; s < kStarters; ++s) {
    starters.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        const std::string word = std::to_string(s) + "-" + std::to_string(i);
        const int code = i % 3;
        // Standard error into standard output: both streams set up per child.
        auto child = ChildProcess::Start(
            Ctx::Background(), {.path = "/bin/sh",
                                .args = {"-c", "printf %s \"$1\" >&2; exit " + std::to_string(code), "sh", word},
                                .stdout_mode = Stdio::kPipe,
                                .stderr_mode = Stdio::kToStdout});
        if (!child) {
          failures[s].push_back(word + ": " + child.error().Message());
          continue;
        }
        const std::string out = ReadAllFd((*child)->StdoutFd());
        const ExitStatus st = (*child)->Wait();
        if (out != word || st.code != code) {
          failures[s].push_back(word + ": printed \"" + out + "\", " + st.Text());
        }
        // A program that cannot start is reported to its starter.
        if (i % 5 == 0) {
          auto missing = ChildProcess::Start(Ctx::Background(), {.path = "/nonexistent/prog-" + word});
          if (missing || missing.error().Message().find("No such file") == std::string::npos) {
            failures[s].push_back(word + ": a missing program was not reported");
          }
        }
      }
    });
  }
  for (auto& t : starters) t.join();
  // At least one whole pass after the last child, so each child's start
  // fell in a checked pass.
  const uint64_t after = passes.load();
  EXPECT_TRUE(testing::WaitUntil([&] { return passes.load() >= after + 2; }, std::chrono::seconds(60)));
  stop = true;
  writer.join();
  EXPECT_TRUE(intact.load());
  for (const auto& list : failures) {
    for (const auto& f : list) ADD_FAILURE() << f;
  }
}

// The descriptors of process `pid` once its start-up is over: the program's
// own loader opens its libraries for a moment after exec, while one of ours
// would stay for good. Waits (bounded) for exactly 0, 1 and 2; returns what
// it saw last.
std::string SettledFds(int pid) {
  std::string seen;
  for (int i = 0; i < 500; ++i) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    seen.clear();
    for (const auto& n : names) seen += n + " ";
    if (seen == "0 1 2 ") break;
    std::this_thread::sleep_for(10ms);
  }
  return seen;
}

// A child starts with its three standard streams and nothing else of ours:
// not a socket, pipe or file this process holds without close-on-exec (a
// camera connection kept open by another camera's ffmpeg, a listener kept
// by a child that outlives us), whichever way its streams are set up.
TEST(ChildProcess, StartsWithItsStandardStreamsOnly) {
  int careless_pipe[2];
  ASSERT_EQ(::pipe(careless_pipe), 0);
  const int careless_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(careless_socket, 0);
  const int careless_high = ::fcntl(careless_pipe[1], F_DUPFD, 200);  // no close-on-exec either
  ASSERT_GE(careless_high, 200);
  const int careless_file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(careless_file, 0);

  struct Case {
    const char* name;
    ChildOptions options;
  } cases[] = {
      {"defaults", {.path = "sleep", .args = {"30"}}},
      {"pipes",
       {.path = "sleep",
        .args = {"30"},
        .stdin_mode = Stdio::kPipe,
        .stdout_mode = Stdio::kPipe,
        .stderr_mode = Stdio::kPipe}},
      {"stderr into stdout",
       {.path = "sleep", .args = {"30"}, .stdout_mode = Stdio::kPipe, .stderr_mode = Stdio::kToStdout}},
      {"all null", {.path = "sleep", .args = {"30"}, .stderr_mode = Stdio::kNull}},
      {"detached, other folder", {.path = "sleep", .args = {"30"}, .dir = "/", .detached = true}},
  };
  for (auto& c : cases) {
    auto child = ChildProcess::Start(Ctx::Background(), c.options);
    ASSERT_TRUE(child) << c.name << ": " << child.error().Message();
    EXPECT_EQ(SettledFds((*child)->Pid()), "0 1 2 ") << c.name;
    (*child)->Kill();
    (*child)->Wait();
  }
  for (int fd : {careless_pipe[0], careless_pipe[1], careless_socket, careless_high, careless_file}) ::close(fd);
}

// Runs `body` in a forked helper process in which close_range fails with
// ENOSYS, as on kernels before 5.9, and returns what it printed; none when
// seccomp filters are not permitted here.
std::optional<std::string> WithoutCloseRange(const std::function<std::string()>& body) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t helper = ::fork();
  if (helper == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{.len = std::size(filter), .filter = filter};
    std::string result = "\x01no filter";
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0) {
      result = ::close_range(1000, 1001, 0) == -1 && errno == ENOSYS ? body() : "close_range still works";
    }
    [[maybe_unused]] auto n = ::write(report[1], result.data(), result.size());
    ::_exit(0);  // a child started in `body` goes with its parent-death signal
  }
  ::close(report[1]);
  std::string result;
  char buf[256];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  if (helper > 0) ::waitpid(helper, nullptr, 0);
  if (helper < 0 || result == "\x01no filter") return std::nullopt;
  return result;
}

// On a kernel without close_range the child walks its descriptor list
// instead.
TEST(ChildProcess, StartsWithItsStandardStreamsOnlyWithoutCloseRange) {
  auto fds = WithoutCloseRange([] {
    int careless[2];
    if (::pipe(careless) != 0 || ::fcntl(careless[0], F_DUPFD, 300) < 0) return std::string("pipe failed");
    auto child = ChildProcess::Start(Ctx::Background(), {.path = "sleep", .args = {"30"}});
    if (!child) return child.error().Message();
    return SettledFds((*child)->Pid());
  });
  if (!fds) GTEST_SKIP() << "seccomp filters are not permitted here";
  EXPECT_EQ(*fds, "0 1 2 ");
}

// Marking every descriptor from a number up, for those a library makes
// without close-on-exec: those below stay as they are, with close_range
// and without it.
TEST(SetCloseOnExecFrom, MarksEveryDescriptorFromTheFirstUp) {
  auto mark = [] {
    int fds[2];
    if (::pipe(fds) != 0) return std::string("pipe failed");
    const int low = std::min(fds[0], fds[1]);
    const int high = std::max(fds[0], fds[1]);
    const int far = ::fcntl(low, F_DUPFD, 400);
    SetCloseOnExecFrom(high);
    auto flag = [](int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 ? std::string("x") : std::string("-"); };
    std::string result = flag(low) + flag(high) + flag(far);
    for (int fd : {fds[0], fds[1], far}) ::close(fd);
    return result;
  };
  EXPECT_EQ(mark(), "-xx");
  auto without = WithoutCloseRange(mark);
  if (!without) GTEST_SKIP() << "seccomp filters are not permitted here";
  EXPECT_EQ(*without, "-xx");
}

// Children are reaped on the reaper's ticks, each reported once with how it
// ended; the reaper stops ticking when none is left, and its end takes the
// children it still watches with it.
TEST(ChildReaper, ReapsOnItsTicksAndEndsWhatItStillWatches) {
  FakeClock clock;
  Ticker ticker(clock);
  int sleeper = -1;
  std::vector<ExitStatus> reported;
  {
    ChildReaper reaper(ticker);
    auto quick = ChildProcess::Start(Ctx::Background(), {.path = "/bin/sh", .args = {"-c", "exit 3"}});
    auto slow = ChildProcess::Start(Ctx::Background(), {.path = "sleep", .args = {"30"}});
    ASSERT_TRUE(quick && slow);
    sleeper = (*slow)->Pid();
    reaper.Watch(std::move(*quick), [&](const ExitStatus& st) { reported.push_back(st); });
    reaper.Watch(std::move(*slow), nullptr);
    EXPECT_EQ(reaper.Watching(), 2u);
    for (int i = 0; i < 500 && reported.empty(); ++i) {
      clock.Advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].Text(), "exit status 3");
    EXPECT_EQ(reaper.Watching(), 1u);
    EXPECT_EQ(::kill(sleeper, 0), 0);
  }
  EXPECT_NE(::kill(sleeper, 0), 0);
  EXPECT_EQ(clock.PendingTimers(), 0u);

  // On the process's reaper, with the real ticker.
  auto code = std::make_shared<std::atomic<int>>(-2);
  auto child = ChildProcess::Start(Ctx::Background(), {.path = "/bin/sh", .args = {"-c", "exit 5"}});
  ASSERT_TRUE(child);
  ChildReaper::Process().Watch(std::move(*child), [code](const ExitStatus& st) { *code = st.code; });
  for (int i = 0; i < 1000 && *code == -2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*code, 5);
}

}  // namespace
}  // namespace brisol

#include "base/encoding.h"

namespace brisol {
namespace {

TEST(Encoding, Base64AndHex) {
  struct Case {
    std::string raw, std64, url64;
  } cases[] = {{"", "", ""},
               {"f", "Zg==", "Zg"},
               {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"},
               {std::string("\xfb\xff\xfe", 3), "+//+", "-__-"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.std64);
    EXPECT_EQ(Base64URLEncode(c.raw), c.url64);
    EXPECT_EQ(Base64Decode(c.std64), c.raw);
    EXPECT_EQ(Base64Decode(c.url64), c.raw);
  }
  EXPECT_FALSE(Base64Decode("Z"));
  EXPECT_FALSE(Base64Decode("Zm9v!"));
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(HexDecode("01AB"), std::string("\x01\xab"));
  EXPECT_FALSE(HexDecode("0g"));
}

TEST(Encoding, JSONStrings) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", R"("")"},
               {"plain text", R"("plain text")"},
               {"a\"b\\c", R"("a\"b\\c")"},
               {"line\nnext\r\tend\x01\x1f\x7f", "\"line\\nnext\\r\\tend\\u0001\\u001f\x7f\""},
               {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
               {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
               {"\"", R"("\"")"}};
  for (const auto& c : cases) {
    std::string out = "x";
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, "x" + c.out) << c.in;
  }
}

}  // namespace
}  // namespace brisol

#include <sys/resource.h>

#include "base/file_limit.h"
#include "base/repeat_limiter.h"

namespace brisol {
namespace {

TEST(RepeatLimiter, FirstThenACountOncePerPeriod) {
  RepeatLimiter limiter(std::chrono::seconds(60), /*max_keys=*/2);
  const auto t0 = std::chrono::steady_clock::time_point{};
  using std::chrono::seconds;
  struct Step {
    std::string key;
    int at;  // seconds after t0
    bool emit;
    uint64_t held_back;
  } steps[] = {
      {"a", 0, true, 0},   {"a", 1, false, 0}, {"a", 59, false, 0},  // held back within the minute
      {"a", 61, true, 2},                                            // then written with the count
      {"a", 62, false, 0}, {"b", 62, true, 0},                       // another line has its own count
      {"c", 63, true, 0},                                            // a third key pushes out the oldest ("a")
      {"a", 64, true, 0},
  };
  for (const auto& s : steps) {
    const auto v = limiter.Note(s.key, t0 + seconds(s.at));
    EXPECT_EQ(v.emit, s.emit) << s.key << "@" << s.at;
    EXPECT_EQ(v.held_back, s.held_back) << s.key << "@" << s.at;
  }
  EXPECT_EQ(RepeatLimiter::Suffix(0, seconds(60)), "");
  EXPECT_EQ(RepeatLimiter::Suffix(1046, seconds(60)), " (1046 more in the last 1m0s)");
}

TEST(RepeatLimiter, TheCountNamesWhoCausedWhatWasHeldBack) {
  RepeatLimiter limiter(std::chrono::seconds(60));
  const auto t0 = std::chrono::steady_clock::time_point{};
  using std::chrono::seconds;
  EXPECT_TRUE(limiter.Note("refused", "10.0.0.1", t0).emit);
  // Held back: each cause once, in the order first seen, the first few only.
  for (int i = 0; i < 30; ++i) {
    EXPECT_FALSE(limiter.Note("refused", fmt::format("10.0.0.{}", 2 + i % 10), t0 + seconds(1)).emit);
  }
  auto v = limiter.Note("refused", "10.0.0.1", t0 + seconds(61));
  ASSERT_TRUE(v.emit);
  EXPECT_EQ(v.held_back, 30u);
  ASSERT_EQ(v.who.size(), RepeatLimiter::kMaxWho);
  EXPECT_EQ(v.who.front(), "10.0.0.2");
  EXPECT_TRUE(v.more_who);
  EXPECT_EQ(RepeatLimiter::Suffix(v, seconds(60)),
            " (30 more in the last 1m0s, from 10.0.0.2, 10.0.0.3, 10.0.0.4, 10.0.0.5, 10.0.0.6, 10.0.0.7, 10.0.0.8, "
            "10.0.0.9 and others)");
  // The next period starts empty.
  EXPECT_FALSE(limiter.Note("refused", "10.0.0.7", t0 + seconds(62)).emit);
  v = limiter.Note("refused", t0 + seconds(122));
  EXPECT_EQ(RepeatLimiter::Suffix(v, seconds(60)), " (1 more in the last 1m0s, from 10.0.0.7)");
  // Without causes it reads as before.
  EXPECT_EQ(RepeatLimiter::Suffix(RepeatLimiter::Verdict{.emit = true, .held_back = 2}, seconds(60)),
            " (2 more in the last 1m0s)");
}

TEST(FileLimit, ConnectionBudgetKeepsAReserve) {
  struct Case {
    size_t limit, max, want;
  } cases[] = {
      {1024, 4096, 512},       // a systemd unit's soft limit: half is kept back
      {256, 4096, 128},        // at least 128 kept back
      {100, 4096, 16},         // never below 16
      {524288, 4096, 4096},    // a large limit: the server's own cap
      {20000, 100000, 11808},  // at most 8192 kept back
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectionBudget(c.limit, c.max), c.want) << c.limit;
  // Raising goes up to the hard limit.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(RaiseFileLimit(), static_cast<size_t>(lim.rlim_max));
  EXPECT_EQ(FileLimit(), static_cast<size_t>(lim.rlim_max));
}

}  // namespace
}  // namespace brisol
