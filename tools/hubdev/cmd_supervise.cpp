// Stream supervision sub-commands: `supervise` (managed pulls from a JSON
// file, served on the relay), `direct` (shared on-demand pulls) and
// `publish` (push a camera to a remote RTSP server).
#include <signal.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "hubdev.h"
#include "logger/logger.h"
#include "services/media/rtsp_publisher.h"
#include "services/media/stream_supervisor.h"
#include "utils/stream_url.h"

namespace hubdev {
namespace {

using namespace brisol;
using namespace std::chrono_literals;
namespace services = brisol::services;

// A file is written only if log_dir is given; the console is always on. The result is dropped on
// purpose, so the command goes on if the logger could not be set up.
void SetupLogging(const std::string& level, const std::string& log_dir) {
  (void)logger::Initialize(
      {.console = true, .file = !log_dir.empty(), .directory = log_dir, .level = logger::ParseLevel(level)});
}

// Reads an optional setting: a missing key gives 0, and 1.5 gives 1500000000 ns. A value that is
// not a number throws a JSON exception, which ReadStreamSet turns into an error.
std::chrono::nanoseconds Seconds(const nlohmann::json& j, const char* key) {
  if (!j.contains(key)) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(j.at(key).get<double>()));
}

// {"<hub channel id>/<profile id>": {"sourceURL": "rtsp://...", "record": true,
//   "recordPath": "...", "partDuration": 1, "segmentDuration": 5,
//   "reconnectInterval": 5}, ...}; durations in seconds.
Result<std::map<std::string, services::StreamConfig>> ReadStreamSet(const std::string& file,
                                                                    const std::string& segments_dir) {
  std::ifstream in(file);
  if (!in) return Unexpected(Errorf("cannot read {}", file));
  std::stringstream text;
  text << in.rdbuf();
  std::map<std::string, services::StreamConfig> out;
  // Parsing and the typed reads below report by exception, so one bad entry refuses the whole file
  // and the caller never gets a partial set.
  try {
    auto j = nlohmann::json::parse(text.str());
    if (!j.is_object()) return Unexpected(Error("the file must hold one JSON object: stream path -> settings"));
    for (const auto& [path, c] : j.items()) {
      services::StreamConfig config;
      // The only required setting: at() throws if it is missing, while value() below falls back to
      // its default. A key that is present with the wrong type throws in both cases.
      config.SourceURL = c.at("sourceURL").get<std::string>();
      config.Record = c.value("record", false);
      // The placeholders, %path included, are passed on as text; nothing is expanded here.
      config.RecordPath = c.value("recordPath", segments_dir + "/%path/%Y-%m-%d_%H-%M-%S-%f");
      // Given in the file as the enum's number, not as a name.
      config.RecordFormat = static_cast<segments::RecordFormat>(c.value("recordFormat", 0));
      config.PartDuration = Seconds(c, "partDuration");
      config.SegmentDuration = Seconds(c, "segmentDuration");
      config.ReconnectInterval = Seconds(c, "reconnectInterval");
      out[path] = config;
    }
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(Errorf("{}: {}", file, e.what()));
  }
  return out;
}

// The supervisor refuses (and logs) each stream whose path is not made of
// UUIDs; a file none of whose streams would run is an error of its own, so
// a mistyped key does not leave the harness running with nothing to do.
Status CheckStreamPaths(const std::map<std::string, services::StreamConfig>& set) {
  std::vector<std::string> refused;
  for (const auto& [path, config] : set) {
    if (!services::IsValidStreamPath(path)) refused.push_back(GoQuote(path));
  }
  // Has to come before the comparison below: for an empty set 0 < 0 is false, and the last error
  // would be returned with an empty list.
  if (set.empty()) return Unexpected(Error("the file names no stream"));
  // One good path is enough. With three streams of which one is refused, 1 < 3 passes and the
  // supervisor deals with the bad one; with three of three refused the file is an error.
  if (refused.size() < set.size()) return Ok();
  std::string list;
  for (const auto& r : refused) list += (list.empty() ? "" : ", ") + r;
  return Unexpected(Errorf("no stream accepted: {} not UUIDs separated by \"/\"", list));
}

// Waits for SIGINT, SIGTERM or SIGHUP (which the caller blocked); none after
// `timeout`.
int WaitSignal(std::chrono::milliseconds timeout) {
  // sigtimedwait takes a signal that is pending, which requires it to be blocked. RunSupervise
  // blocks SIGHUP itself; SIGINT and SIGTERM have to be blocked already when it starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Splits the milliseconds into seconds and nanoseconds: 1500 ms become 1 s and 500 * 1000000 ns.
  // A time-out of 0 turns the wait into a poll.
  timespec ts{static_cast<time_t>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000) * 1'000'000};
  int sig = ::sigtimedwait(&set, nullptr, &ts);
  // A time-out gives -1, which is returned as 0, "no signal", as is an interrupted wait.
  return sig > 0 ? sig : 0;
}

int RunSupervise(int argc, char** argv) {
  CLI::App app{
      "Run the stream supervisor over the streams of a JSON file and print its events and relay addresses.\n"
      "SIGHUP loads the file again (pulls whose settings changed restart); SIGINT or SIGTERM stops."};
  std::string file, level = "info", log_dir, segments_dir = "./segments";
  app.add_option("FILE", file,
                 "JSON object: stream path -> {sourceURL, record, recordPath, partDuration, segmentDuration, "
                 "reconnectInterval} (durations in seconds). A stream path is UUIDs separated by \"/\" (the hub "
                 "channel id and the profile id, e.g. 6f1c2a4e-8d3b-4f7a-9c21-3b5e7d9a1f00/0b7e3c5a-2f4d-4e6b-"
                 "8a1c-9d2f4b6e8a31); other keys are refused")
      ->required();
  app.add_option("--segments", segments_dir, "folder of recordings without a recordPath (default ./segments)");
  app.add_option("--log-level", level, "debug, info, warning or error");
  app.add_option("--log-dir", log_dir, "also write app.log in this folder");
  CLI11_PARSE(app, argc, argv);
  // SIGHUP is blocked before the logger and the supervisor are set up, because threads inherit the
  // mask of the thread that starts them. A thread left with SIGHUP unblocked could receive it, and
  // its default action ends the process.
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &hup, nullptr);
  SetupLogging(level, log_dir);

  auto set = ReadStreamSet(file, segments_dir);
  if (!set) {
    // A JSON error can quote the text around the fault, which may be a camera address with its
    // password, so the message is cleaned before it is printed.
    fmt::print(stderr, "supervise: {}\n", utils::RedactURLCredentials(set.error().Message()));
    return 2;
  }
  if (auto st = CheckStreamPaths(*set); !st) {
    fmt::print(stderr, "supervise: {}\n", st.error().Message());
    // Bad input, here and above, gives 2; a supervisor that cannot be built gives 1.
    return 2;
  }
  auto sup = services::NewStreamSupervisor();
  if (!sup) {
    fmt::print(stderr, "supervise: {}\n", sup.error().Message());
    return 1;
  }
  // Subscribed before Load, so the events of the first streams are not missed. The queue leaves
  // room for bursts while this thread prints.
  auto events = std::make_shared<Chan<services::StreamEvent>>(32);
  (*sup)->SubscribeEvents(events);
  // The main thread prints the events and looks for signals in between.
  (*sup)->Load(*set);
  for (;;) {
    // The wait for an event is also the pace of the loop: each pass handles at most one event and
    // then polls for a signal, so with no events a signal is noticed within about 200 ms.
    if (auto ev = events->RecvFor(200ms)) {
      fmt::print("{} {}\n", ev->Operation, ev->PathName);
      if (ev->Operation == services::kStreamEventReady) {
        // The relay address is known only once a stream is ready. The stream may be gone again by
        // the time its event is read; then there is no handle and only the event line appears.
        if (auto h = (*sup)->GetHandle(ev->PathName)) fmt::print("relay {} {}\n", ev->PathName, (*h)->LocalRTSPURL());
      }
      std::fflush(stdout);
    }
    int sig = WaitSignal(0ms);
    if (sig == SIGINT || sig == SIGTERM) break;
    // The file goes through the same two checks as at the start, but a bad one only prints its
    // error: Load is not called, so the running streams stay as they are.
    if (sig == SIGHUP) {
      auto again = ReadStreamSet(file, segments_dir);
      if (!again) {
        fmt::print(stderr, "supervise: {}\n", utils::RedactURLCredentials(again.error().Message()));
        continue;
      }
      if (auto st = CheckStreamPaths(*again); !st) {
        fmt::print(stderr, "supervise: {}; keeping the streams already loaded\n", st.error().Message());
        continue;
      }
      fmt::print("loading {} stream(s)\n", again->size());
      std::fflush(stdout);
      (*sup)->Load(*again);
    }
  }
  (*sup)->Close();
  (*sup)->UnsubscribeEvents(events);
  // Closed last, after the supervisor has been closed and the channel unsubscribed, so that no
  // event is sent to a closed channel.
  events->Close();
  return 0;
}

// Prints when a direct pull's viewers are to be closed.
class PrintingCloser : public services::DirectStreamCloser {
 public:
  void CloseStream(const std::shared_ptr<streaming::Stream>&) override {
    closed = true;
    fmt::print("direct pull ended\n");
    std::fflush(stdout);
  }
  // Set from CloseStream and polled by RunDirect, which ends its loops on it; atomic because the
  // two may run on different threads.
  std::atomic<bool> closed{false};
};

int RunDirect(int argc, char** argv) {
  CLI::App app{
      "Acquire one direct pull of a camera with several users, count its units, release them and wait until "
      "the pull stops"};
  std::string key, url, level = "info";
  int users = 2;
  double hold = 5, idle = 0;
  app.add_option("KEY", key, "the pull's key, e.g. direct/<profile id>")->required();
  app.add_option("URL", url, "the camera's RTSP address")->required();
  app.add_option("--users", users, "users acquiring the key (default 2)");
  app.add_option("--hold", hold, "seconds the users keep it (default 5)");
  app.add_option("--idle", idle, "seconds the pull outlives its last user (default 10)");
  app.add_option("--log-level", level, "debug, info, warning or error");
  CLI11_PARSE(app, argc, argv);
  SetupLogging(level, "");
  services::StreamSupervisorOptions options;
  options.DirectIdleTimeout = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(idle));
  auto sup = services::NewStreamSupervisor(options);
  if (!sup) {
    fmt::print(stderr, "direct: {}\n", sup.error().Message());
    return 1;
  }
  auto closer = std::make_shared<PrintingCloser>();
  (*sup)->SetDirectStreamCloser(closer);
  std::vector<streaming::HeldStream> held;
  std::vector<std::thread> threads;
  std::mutex mu;
  int failures = 0;
  threads.reserve(static_cast<size_t>(users));
  // Each user acquires from its own thread, so the requests for one key overlap and it shows
  // whether the supervisor still makes a single pull.
  for (int i = 0; i < users; i++) {
    threads.emplace_back([&, i] {
      auto got = (*sup)->Acquire(Ctx::Background(), key, url, true);
      // Taken after Acquire has returned: holding it earlier would make the users queue up and the
      // acquisitions would no longer overlap. It guards held, failures and the output.
      std::lock_guard lock(mu);
      if (!got) {
        failures++;
        fmt::print(stderr, "user {}: {}\n", i + 1, got.error().Message());
        return;
      }
      held.push_back(*got);
    });
  }
  for (auto& t : threads) t.join();
  // The threads are joined, so failures and held are read without the lock from here on. A single
  // failed user ends the command.
  if (failures > 0) {
    (*sup)->Close();
    return 1;
  }
  bool shared = true;
  // Compares the stream pointers, not their contents: the line prints true only if each user was
  // given the very same object.
  for (const auto& h : held) shared = shared && h.Stream == held[0].Stream;
  fmt::print("acquired {} by {} user(s); one shared stream: {}\n", key, users, shared);
  std::atomic<uint64_t> units{0};
  auto stream = held[0].Stream;
  // Only the address of this variable is used. It identifies the reader in AddReader, StartReader
  // and RemoveReader, so it must stay in place until the reader is removed.
  int reader = 0;
  for (const auto& m : stream->Desc.medias) {
    for (const auto& f : m->formats) {
      // The same reader is added once per format, so units counts the units of all formats
      // together. StartReader follows only when the list is complete.
      stream->AddReader(&reader, *m, *f, [&](const unit::UnitPtr&) {
        units++;
        return Ok();
      });
    }
  }
  stream->StartReader(&reader);
  const auto hold_until = std::chrono::steady_clock::now() + std::chrono::duration<double>(hold);
  bool interrupted = false;
  // Runs until the hold time is over, the pull has ended or a signal comes. The wait of one second
  // sets the rhythm of the output: a hold of 5 prints about five lines.
  while (std::chrono::steady_clock::now() < hold_until && !closer->closed) {
    if (WaitForSignal(1)) {
      interrupted = true;
      break;
    }
    fmt::print("units: {}\n", units.load());
    std::fflush(stdout);
  }
  // The reader goes before the holds are released, because its callback writes to the local units
  // and the holds are what keeps the pull in use.
  stream->RemoveReader(&reader);
  for (auto& h : held) h.Release();
  // Start of the idle period: the time from here until the closer is called is what is printed at
  // the end.
  const auto released = std::chrono::steady_clock::now();
  fmt::print("released by every user\n");
  std::fflush(stdout);
  while (!interrupted && !closer->closed) interrupted = WaitForSignal(0.1);
  // Skipped when a signal broke off the wait, as there is no stopping time to report then.
  if (closer->closed) {
    fmt::print("stopped {} after the last release\n",
               FormatDuration(
                   std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released)));
  }
  (*sup)->Close();
  return 0;
}

// Prints the analytics events instead of sending them.
class PrintingAnalytics : public services::AnalyticsTracker {
 public:
  void Track(const Ctx&, const std::string& event, const nlohmann::json& properties) override {
    fmt::print("analytics {} {}\n", event, properties.dump());
    std::fflush(stdout);
  }
};

// Hands the publisher the token and host from the command line, in place of a signed-in account.
class FixedToken : public services::AccessTokenSource {
 public:
  FixedToken(std::string token, std::string host) : token_(std::move(token)), host_(std::move(host)) {}
  Result<std::optional<std::string>> GetAccessToken(const Ctx&) override {
    // Without --token this is a success holding no token, not an error, so the publisher can tell
    // "not signed in" from a failed lookup.
    if (token_.empty()) return std::optional<std::string>();
    return std::optional<std::string>(token_);
  }
  // The match is exact, including case. Without --cloud-host no host name counts as the cloud's,
  // not even an empty one.
  bool IsCloudStreamHost(std::string_view hostname) const override { return !host_.empty() && hostname == host_; }

 private:
  std::string token_;
  std::string host_;
};

int RunPublish(int argc, char** argv) {
  CLI::App app{"Pull a camera and publish it to a remote RTSP server (ANNOUNCE/RECORD) until stopped or given up"};
  std::string source, target, name = "default", token, cloud_host, level = "info";
  double timeout = 10, interval = 5;
  bool no_reconnect = false;
  app.add_option("SOURCE", source, "the camera's RTSP address")->required();
  app.add_option("TARGET", target, "the remote server's stream address (rtsp:// or rtsps://)")->required();
  app.add_option("--name", name, "publisher name (default \"default\")");
  app.add_option("--token", token, "cloud access token to sign in with (sent only over rtsps:// to --cloud-host)");
  app.add_option("--cloud-host", cloud_host, "host name of the cloud's stream service");
  app.add_option("--timeout", timeout, "read/write time-out in seconds (default 10)");
  app.add_option("--interval", interval, "seconds between reconnects (default 5)");
  app.add_flag("--no-reconnect", no_reconnect, "stop at the first failure");
  app.add_option("--log-level", level, "debug, info, warning or error");
  CLI11_PARSE(app, argc, argv);
  SetupLogging(level, "");
  auto sup = services::NewStreamSupervisor();
  if (!sup) {
    fmt::print(stderr, "publish: {}\n", sup.error().Message());
    return 1;
  }
  // The camera is pulled through the supervisor as a direct stream. pulled holds it in use until
  // Release below, after the publisher has finished with it.
  auto pulled = (*sup)->Acquire(Ctx::Background(), "direct/publish", source, true);
  if (!pulled) {
    fmt::print(stderr, "publish: {}\n", pulled.error().Message());
    (*sup)->Close();
    return 1;
  }
  // Converts the options, which allow fractions: 2.5 becomes 2500000000 ns.
  auto secs = [](double s) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
  };
  // The flag is turned round here: the publisher is told whether to reconnect, while the option
  // says not to.
  auto pub = services::NewMediaPublisher("camera", target, name, secs(timeout), !no_reconnect, secs(interval), 0,
                                         pulled->Stream, std::make_shared<FixedToken>(token, cloud_host),
                                         std::make_shared<PrintingAnalytics>());
  // Run occupies its thread until the publisher stops, so this one remains free to wait for
  // signals.
  std::thread loop([&] { pub->Run(); });
  // The channel is fetched before the thread starts and held by it. The loop ends when Recv yields
  // nothing more, which the join of states below depends on.
  std::thread states([changes = pub->StateChanges()] {
    while (auto s = changes->Recv()) {
      fmt::print("state {}\n", services::PublisherStateName(*s));
      std::fflush(stdout);
    }
  });
  // Ends on the publisher's state, not on the signal: Stop only asks, and the loop goes on until
  // kStopped is reached. A publisher that gives up by itself, as with --no-reconnect, ends it the
  // same way.
  while (pub->GetState() != services::PublisherState::kStopped) {
    if (WaitForSignal(0.2)) pub->Stop();
  }
  // The order matters: first the publisher's thread, then the printer of its last states, and only
  // then is the camera's stream released and the supervisor closed, since the publisher reads from
  // that stream while it runs.
  loop.join();
  states.join();
  pulled->Release();
  (*sup)->Close();
  return 0;
}

Command supervise_command("supervise", "run the stream supervisor over a JSON file of streams (relay, recording)",
                          RunSupervise);
Command direct_command("direct", "share one direct pull of a camera between users", RunDirect);
Command publish_command("publish", "publish a camera to a remote RTSP server", RunPublish);

}  // namespace
}  // namespace hubdev
