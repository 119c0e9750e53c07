/*
 * Drives the logger, the rotating writer, redaction, the crash reports and the store adapter, and
 * compares the exact text they produce, mostly as read back from temporary directories. The logger
 * is one per process: Initialize points it at the running test's directory, and the free functions
 * such as Info and Debug then write to app.log there, so a test that logs must initialize it
 * first. The rotation tests mostly build a RotatingWriter of their own with a small limit. The
 * signal report runs in a forked child, because its handler ends the process.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "logger/crash_log.h"
#include "logger/logger.h"
#include "logger/redact.h"
#include "logger/rotating_writer.h"
#include "logger/store_log_adapter.h"
#include "support/test_support.h"

namespace brisol::logger {
namespace {

namespace fs = std::filesystem;
using brisol::testing::ReadFile;
using brisol::testing::RunCommand;
using brisol::testing::TempDir;

// Newlines are stripped, and a file that can't be opened gives an empty list, so callers check the
// count before they index.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper, not the
// test that called it.
void InitFileOnly(const TempDir& dir, Level level, bool json) {
  ASSERT_TRUE(Initialize({.console = false, .directory = dir.Path(), .level = level, .json = json}));
}

// Case is ignored but the whole word is needed: "Error" gives kError, while "warn" is not a level
// name and falls back to kInfo like "verbose" and the empty string.
TEST(Logger, ParseLevel) {
  struct Case {
    const char* in;
    Level want;
  } cases[] = {{"debug", Level::kDebug}, {"WARNING", Level::kWarning}, {"warn", Level::kInfo},
               {"Error", Level::kError}, {"verbose", Level::kInfo},    {"", Level::kInfo}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.in), c.want) << c.in;
}

TEST(Logger, TextLinesAndLevelFilter) {
  TempDir dir;
  InitFileOnly(dir, Level::kInfo, false);
  // Below the kInfo threshold, so the four calls leave three lines.
  Debug("tag", "hidden {}", 1);
  Info("stream", "Stream {} ready", "a/b");
  Warning("", "no tag");
  Error("x", "failed: {}", brisol::Error("boom"));
  auto lines = Lines(dir.Join("app.log"));
  ASSERT_EQ(lines.size(), 3u);
  // The warning level is written as WARN, and the tag's brackets stay even when the tag is empty.
  std::regex text(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[(INFO|WARN|ERROR)\]\[[a-z]*\]: .*)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, text)) << l;
  EXPECT_TRUE(lines[0].ends_with("[INFO][stream]: Stream a/b ready"));
  EXPECT_TRUE(lines[1].ends_with("[WARN][]: no tag"));
  EXPECT_TRUE(lines[2].ends_with("[ERROR][x]: failed: boom"));
  EXPECT_EQ(LogFilePath(), dir.Join("app.log"));
}

TEST(Logger, DebugLinesShowWhereErrorsWereMade) {
  TempDir dir;
  // Both errors are made on this one line, so the two places in the expected trail are the same.
  const brisol::Error err = Wrap(Errorf("dial {}", "refused"), "connect");
  // Must stay directly below the line that makes the errors, since it takes that line's number by
  // subtracting one.
  const int made_at = __LINE__ - 1;
  InitFileOnly(dir, Level::kDebug, false);
  Error("x", "failed: {}", err);
  Debug("x", "failed: {}", err);
  // No argument is an error, so no "[at ...]" trail is added even at debug level.
  Debug("x", "plain {}", 1);
  SetLevel(Level::kInfo);
  Debug("x", "hidden: {}", err);
  auto lines = Lines(dir.Join("app.log"));
  ASSERT_EQ(lines.size(), 3u);
  // Lines of the other levels read the same at every level.
  EXPECT_TRUE(lines[0].ends_with("[ERROR][x]: failed: connect: dial refused")) << lines[0];
  const std::string at = fmt::format("tests/logger/logger_test.cpp:{}", made_at);
  EXPECT_TRUE(lines[1].ends_with(fmt::format("[DEBUG][x]: failed: connect: dial refused [at {} <- {}]", at, at)))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with("[DEBUG][x]: plain 1")) << lines[2];
}

TEST(Logger, JSONLines) {
  TempDir dir;
  InitFileOnly(dir, Level::kDebug, true);
  // The byte 0xff is not valid UTF-8 and has to come out as U+FFFD, the bytes ef bf bd. The
  // newline must be escaped, or the record would take two lines.
  Debug("cam", "quote \" and\nnewline {}", std::string("\xff"));
  auto lines = Lines(dir.Join("app.log"));
  ASSERT_EQ(lines.size(), 1u);
  // nlohmann::json sorts an object's names by default, so the order of the members can only be
  // checked on the raw line, as done at the end.
  auto j = nlohmann::json::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(j["level"], "DEBUG");
  EXPECT_EQ(j["tag"], "cam");
  EXPECT_EQ(j["msg"], "quote \" and\nnewline \xef\xbf\xbd");
  EXPECT_TRUE(j["source"]["file"].get<std::string>().ends_with("logger_test.cpp"));
  EXPECT_GT(j["source"]["line"].get<int>(), 0);
  EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))")));
  // Members in their fixed order.
  EXPECT_LT(lines[0].find("\"time\""), lines[0].find("\"level\""));
  EXPECT_LT(lines[0].find("\"source\""), lines[0].find("\"msg\""));
  EXPECT_LT(lines[0].find("\"msg\""), lines[0].find("\"tag\""));
}

TEST(Logger, ConcurrentLinesStayWhole) {
  TempDir dir;
  InitFileOnly(dir, Level::kInfo, false);
  constexpr int kThreads = 16, kLines = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Info("load", "thread {} line {} padding-padding-padding", t, i);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines(dir.Join("app.log"));
  // 16 threads with 10000 lines each make 160000. A lost or split line would change the count, and
  // one broken into by another thread would lose its ending.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& l : lines) ASSERT_TRUE(l.ends_with(" padding-padding-padding")) << l;
}

TEST(RotatingWriter, RotatesBeforeAWriteWouldPassTheLimit) {
  TempDir dir;
  // Compression is off so that the copy keeps its plain name and its size of 100 bytes can be
  // checked.
  RotatingWriter w({.filename = dir.Join("app.log"), .max_bytes = 100, .compress = false});
  // 59 letters and a newline make 60 bytes. The next 40 fill the file to 100, and one byte more
  // would make 101, so "c" starts a new file.
  std::string sixty(59, 'a');
  sixty += '\n';
  ASSERT_TRUE(w.Write(sixty));
  ASSERT_TRUE(w.Write(std::string(40, 'b')));  // exactly at the limit: no rotation
  EXPECT_EQ(fs::file_size(dir.Join("app.log")), 100u);
  ASSERT_TRUE(w.Write("c"));
  EXPECT_EQ(ReadFile(dir.Join("app.log")), "c");
  // Clean-up runs in the background, so the directory is listed only after it has finished.
  w.WaitForMaintenance();
  int backups = 0;
  for (auto& e : fs::directory_iterator(dir.Path())) {
    std::string name = e.path().filename().string();
    if (name != "app.log") {
      ++backups;
      EXPECT_TRUE(std::regex_match(name, std::regex(R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)"))) << name;
      EXPECT_EQ(fs::file_size(e.path()), 100u);
    }
  }
  EXPECT_EQ(backups, 1);
  // 101 bytes can't fit even in an empty file, so the write is refused instead of rotating.
  auto too_big = w.Write(std::string(101, 'x'));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().Message(), "write length 101 exceeds maximum file size 100");
}

TEST(RotatingWriter, ContinuesExistingFileAndRotatesIfItIsFull) {
  TempDir dir;
  brisol::testing::WriteFile(dir.Join("app.log"), std::string(95, 'x'));
  RotatingWriter w({.filename = dir.Join("app.log"), .max_bytes = 100, .compress = false});
  // The 95 bytes already there count towards the limit: 95 + 5 = 100 still fits, and the next byte
  // rotates.
  ASSERT_TRUE(w.Write("12345"));
  EXPECT_EQ(fs::file_size(dir.Join("app.log")), 100u);
  ASSERT_TRUE(w.Write("6"));
  EXPECT_EQ(ReadFile(dir.Join("app.log")), "6");
}

// A writer closed while another thread writes (which reopens the file and
// asks for clean-up) stops its clean-up thread without racing the start of
// the next one: every line goes into the file.
TEST(RotatingWriter, CloseWhileAnotherThreadWrites) {
  TempDir dir;
  // Lines of 50 bytes fill a file after two writes, so rotation and its clean-up run all through
  // the loop.
  RotatingWriter w({.filename = dir.Join("app.log"), .max_bytes = 100, .max_backups = 2, .compress = false});
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      if (w.Write(std::string(49, 'a') + "\n")) written++;
    }
    done = true;
  });
  while (!done) ASSERT_TRUE(w.Close());
  writer.join();
  // The writer may have reopened the file after the loop's last Close, so it is closed once more
  // when no thread can write.
  ASSERT_TRUE(w.Close());
  // Counts the writes that succeeded, not lines on disk, since max_backups lets only two old
  // copies remain.
  EXPECT_EQ(written, 2000);
}

TEST(RotatingWriter, CompressesAndKeepsOnlyTheNewestCopies) {
  TempDir dir;
  // Declared outside the block so that it outlives the writer, which keeps a pointer to it.
  FakeClock clock;
  {
    RotatingWriter w({.filename = dir.Join("app.log"), .max_bytes = 1000, .max_backups = 3, .clock = &clock});
    // A copy older than 90 days, left by an earlier run.
    std::string old_name = "app-" + FormatFileStamp(clock.Now() - std::chrono::hours(24 * 91), true) + ".log";
    brisol::testing::WriteFile(dir.Join(old_name), "old");
    // Each write is 200 bytes, so five fill a file. 50 writes make ten files: the current one and
    // nine rotated copies, of which three may stay.
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(w.Write(std::string(199, 'a' + i % 26) + "\n"));
      // Moves the time on between writes, so that the copies get different stamps and have a clear
      // order of age.
      clock.Advance(std::chrono::seconds(1));
    }
    // The copies are counted right after this, so Close has to finish the pending compression and
    // removal first.
    ASSERT_TRUE(w.Close());
  }
  int gz = 0;
  for (auto& e : fs::directory_iterator(dir.Path())) {
    std::string name = e.path().filename().string();
    if (name == "app.log") continue;
    ASSERT_TRUE(name.ends_with(".log.gz")) << name;
    EXPECT_EQ(RunCommand("gzip -t '" + e.path().string() + "'"), 0) << name;
    ++gz;
  }
  EXPECT_EQ(gz, 3);
}

TEST(RotatingWriter, LoggerRotationLeavesGzipCopies) {
  TempDir dir;
  ASSERT_TRUE(Initialize({.console = false, .directory = dir.Path(), .max_size_bytes = 4096}));
  // The lines come to about 150 kB, more than 35 files of 4096 bytes, so finding exactly 30 copies
  // shows that older ones are dropped.
  for (int i = 0; i < 2000; ++i) Info("rotate", "line {} of a long enough message", i);
  // The logger never closes its writer; give the background compression a moment.
  ASSERT_TRUE(brisol::testing::WaitUntil([&] {
    int plain = 0, gz = 0;
    for (auto& e : fs::directory_iterator(dir.Path())) {
      std::string n = e.path().filename().string();
      if (n.ends_with(".log.gz"))
        ++gz;
      else if (n != "app.log")
        ++plain;
    }
    // Both parts are needed: there can be 30 compressed copies while a plain one still waits its
    // turn.
    return plain == 0 && gz == 30;
  }));
  for (auto& e : fs::directory_iterator(dir.Path())) {
    if (e.path().extension() == ".gz") {
      EXPECT_EQ(RunCommand("gzip -t '" + e.path().string() + "'"), 0);
    }
  }
  // Settings last beyond the test, so this replaces the 4096-byte limit before later tests log.
  InitFileOnly(dir, Level::kInfo, false);
}

// JSON with something to hide is written anew with its names sorted, while numbers keep their
// spelling, such as 1.0e3. JSON with nothing to hide comes back byte for byte, spaces included.
// Null and empty values stay, as they reveal nothing. Names match in any case, and an object or
// array under such a name is replaced whole. Texts split by 0x1e are handled one by one, and an
// XML element without its end tag is left as it is.
TEST(Redact, Cases) {
  // Builds 20000 ones in 40000 bytes. The object and bracket added in the table bring it to 40024
  // bytes and past the limit on values.
  std::string many = "[1";
  for (int i = 1; i < 20000; ++i) many += ",1";
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"b":1,"Password":"hunter2","a":"x"})", R"({"Password":"REDACTED","a":"x","b":1})"},
      {"{ \"name\" : \"cam\",\n  \"n\": 1.50 }", "{ \"name\" : \"cam\",\n  \"n\": 1.50 }"},
      {R"({"token":null,"secret":"","apiKey":12,"credential":{"a":1},"email":[1]})",
       R"({"apiKey":"REDACTED","credential":"REDACTED","email":"REDACTED","secret":"","token":null})"},
      {R"({"user":{"email":"a@b.c","n":1.0e3},"list":[{"accessToken":"t","x":"<&>"}]})",
       R"({"list":[{"accessToken":"REDACTED","x":"<&>"}],"user":{"email":"REDACTED","n":1.0e3}})"},
      {"{\"token\":\"a\"}\x1e{\"token\":\"b\"}\x1e", "{\"token\":\"REDACTED\"}\x1e{\"token\":\"REDACTED\"}\x1e"},
      {"PUT https://s3/x?X-Amz-Credential=AK%2F1&X-Amz-Signature=abc&x=1",
       "PUT https://s3/x?X-Amz-Credential=REDACTED&X-Amz-Signature=REDACTED&x=1"},
      {"url=\"https://h/p?signature=abc\" done", "url=\"https://h/p?signature=REDACTED\" done"},
      {R"({"url":"https://h/p?Signature=abc&b=2"})", R"({"url":"https://h/p?Signature=REDACTED&b=2"})"},
      {"<Error><Code>AccessDenied</Code><AWSAccessKeyId>AKID</AWSAccessKeyId>"
       "<SignatureProvided>c0ffee</SignatureProvided><StringToSign>AWS4\nx</StringToSign><Key>k</Key></Error>",
       "<Error><Code>AccessDenied</Code><AWSAccessKeyId>REDACTED</AWSAccessKeyId>"
       "<SignatureProvided>REDACTED</SignatureProvided><StringToSign>REDACTED</StringToSign><Key>k</Key></Error>"},
      {"<a><password>p</password><signatureprovided></signatureprovided><Token/></a>",
       "<a><password>REDACTED</password><signatureprovided></signatureprovided><Token/></a>"},
      {"1 < 2 and <SignatureProvided>open", "1 < 2 and <SignatureProvided>open"},
      {"not json {", "not json {"},
      {"", ""},
      // Too deep or too large to scrub: nothing of it is shown.
      {std::string(600, '[') + R"({"password":"hunter2"})" + std::string(600, ']'),
       "(JSON of 1222 bytes not shown: JSON nested deeper than 64 levels)"},
      {many + R"(,{"password":"hunter2"}])",
       "(JSON of 40024 bytes not shown: JSON of more than 20000 values and names)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

TEST(CrashReport, BlockFormAndStackLimit) {
  // 500 bytes over 1 MiB, so the report has to cut exactly those.
  std::string stacks(1024 * 1024 + 500, 's');
  std::string block = FormatCrashReport(std::chrono::system_clock::now(), "nil map write", stacks);
  EXPECT_TRUE(block.starts_with("=== CRASH REPORT ===\nTime:  "));
  EXPECT_NE(block.find("\nPanic: nil map write\n\n--- "), std::string::npos);
  EXPECT_TRUE(block.ends_with(std::string(10, 's') + "\n=== END CRASH REPORT ===\n\n"));
  // The search starts at the end of the heading, whose own words contain an s. The closing line is
  // in capitals, so the last s found belongs to the stacks.
  size_t first = block.find('s', block.find(" ---\n"));
  size_t last = block.rfind('s');
  EXPECT_EQ(last - first + 1, 1024u * 1024u);

  TempDir dir;
  auto writer = NewCrashLogWriter(dir.Path());
  ASSERT_TRUE(writer);
  WriteCrashReport(**writer, "boom");
  WriteCrashReport(**writer, Wrap(brisol::Error("disk full"), "main task"));
  // Takes the number of the line above, where the inner error and its wrapper are both made, so
  // nothing may come between the two.
  const int made_at = __LINE__ - 1;
  ASSERT_TRUE((*writer)->Close());
  std::string text = ReadFile(dir.Join("crash.log"));
  EXPECT_NE(text.find("Panic: boom"), std::string::npos);
  EXPECT_NE(text.find(fmt::format("Panic: main task: disk full [at tests/logger/logger_test.cpp:{0} <- "
                                  "tests/logger/logger_test.cpp:{0}]\n",
                                  made_at)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[running]"), std::string::npos);
}

// The fatal-signal form: written with async-signal-safe calls only, from
// inside a real signal handler of a child process, in the block's form.
TEST(CrashReport, SignalFormFromAHandler) {
  TempDir dir;
  const std::string path = dir.Join("crash.log");
  // The first ten characters are the date, which is all that can be compared, as the report is
  // written a little later.
  const std::string before = FormatLocalMillis(std::chrono::system_clock::now()).substr(0, 10);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The path is handed over ahead of the signal, so the handler has only the message to pass.
    PrepareSignalCrashReport(path);
    // Static, so the thread can use it without a capture.
    static std::atomic<bool> named_yet{false};
    std::thread named([] {
      ::pthread_setname_np(::pthread_self(), "helper-x");
      // Set only after the name, so whoever sees true can count on the thread being named.
      named_yet = true;
      ::pause();
    });
    named.detach();
    // The report is to name the thread: it must have its name by then.
    for (int i = 0; i < 6000 && !named_yet; ++i) ::usleep(10'000);
    struct sigaction sa{};
    // A signal handler must be a plain function pointer, so the lambda captures nothing. Exit code
    // 2 means the handler ran to its end, and 3 that raise returned without it.
    sa.sa_handler = [](int) {
      (void)WriteSignalCrashReport("signal SEGV: Segmentation fault");
      ::_exit(2);
    };
    ::sigaction(SIGSEGV, &sa, nullptr);
    ::raise(SIGSEGV);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False if the signal itself killed the child, which would mean that the handler didn't get to
  // its exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  const std::string text = ReadFile(path);
  EXPECT_TRUE(text.starts_with("=== CRASH REPORT ===\nTime:  " + before)) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(Time:  \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\n)"))) << text;
  EXPECT_NE(text.find("\nPanic: signal SEGV: Segmentation fault\n\n--- Stack traces of all threads ---\nthread "),
            std::string::npos);
  EXPECT_NE(text.find(" [running]:\n"), std::string::npos);
  // Only the thread that got the signal shows a stack. Others are listed by name.
  EXPECT_NE(text.find(" [helper-x]: stack not available\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n=== END CRASH REPORT ===\n\n"));
}

TEST(StoreLogAdapter, LogsOnlyFailuresWithoutValues) {
  TempDir dir;
  InitFileOnly(dir, Level::kDebug, false);
  StoreLogAdapter adapter;
  auto begin = std::chrono::steady_clock::now();
  // Hands back the statement and its row count. The statement still has its placeholder, so no
  // bound value can reach the log.
  auto sql = [] { return std::make_pair(std::string("SELECT * FROM devices WHERE id = ?"), int64_t{0}); };
  // No error means no line, even at debug level.
  adapter.Trace(Ctx::Background(), begin, sql, nullptr);
  brisol::Error not_found(kRecordNotFound);
  adapter.Trace(Ctx::Background(), begin, sql, &not_found);
  // A copy, so that the flag doesn't change the adapter used further down.
  StoreLogAdapter ignoring = adapter;
  ignoring.IgnoreRecordNotFoundError = true;
  ignoring.Trace(Ctx::Background(), begin, sql, &not_found);
  brisol::Error busy("database is locked");
  // A row count of -1 stands for unknown, and the Rows part is then left out of the line.
  adapter.Trace(
      Ctx::Background(), begin, [] { return std::make_pair(std::string("UPDATE x SET a = ?"), int64_t{-1}); }, &busy);
  // Mode 1 silences the adapter it returns, even for a real error.
  adapter.LogMode(1).Trace(Ctx::Background(), begin, sql, &busy);
  auto lines = Lines(dir.Join("app.log"));
  // Five traces leave two lines: the plain lookup that found nothing and the failed update.
  ASSERT_EQ(lines.size(), 2u);
  // A lookup that finds no row is no error, only a debug line.
  EXPECT_TRUE(std::regex_search(
      lines[0],
      std::regex(
          R"(\[DEBUG\]\[database\]: Not found: record not found.* \| Elapsed: \d+\.\d{3}ms \| Rows: 0 \| SQL: SELECT \* FROM devices WHERE id = \?$)")))
      << lines[0];
  EXPECT_TRUE(std::regex_search(
      lines[1],
      std::regex(
          R"(\[ERROR\]\[database\]: Error: database is locked \| Elapsed: \d+\.\d{3}ms \| SQL: UPDATE x SET a = \?$)")))
      << lines[1];
}

}  // namespace
}  // namespace brisol::logger
