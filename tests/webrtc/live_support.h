// Running `hubdev live` and the viewers of tools/rtcpeer as child
// processes: the harness's output collected as it comes, a viewer run to
// its end with its JSON lines, and the harness's threads and open files.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "support/fakecloud.h"

namespace brisol::webrtc::testing {

// How long a viewer is given to play (its --timeout), and a tool or a hub
// to say it is ready: a headless Chromium beside sanitizer-built hubs, on
// two cores of a machine that other work keeps busy, can take tens of
// seconds where a quiet machine takes two. A passing run waits only until
// it plays.
inline constexpr std::chrono::seconds kPlayWithin{120};
// The same as a viewer's --timeout argument.
inline const std::string kPlaySeconds = std::to_string(kPlayWithin.count());

class Harness {
 public:
  // Starts any tool with its output kept, waiting (kPlayWithin at most)
  // until a line matches `ready` (a regular expression whose first group, when it
  // has one, is kept as the page).
  static std::unique_ptr<Harness> Launch(const std::string& path, const std::vector<std::string>& args,
                                         std::vector<std::string> env, const std::string& ready);
  // Starts `hubdev live` with `args` (after "live") and waits for its WHEP
  // line; the child's standard output and error are kept.
  static std::unique_ptr<Harness> Start(const std::vector<std::string>& args, std::vector<std::string> env = {});
  // Starts `hubdev live-hub` likewise and waits for its HTTP line.
  static std::unique_ptr<Harness> StartHub(const std::vector<std::string>& args, std::vector<std::string> env = {});
  ~Harness();

  std::string Output() const;
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = kPlayWithin) const;
  // "http://127.0.0.1:PORT/".
  const std::string& Page() const { return page_; }
  // The "hub <id>" line of live-hub.
  std::string HubID() const;
  int Pid() const { return child_->Pid(); }
  int Threads() const;
  int OpenFiles() const;
  // SIGTERM and wait.
  void Stop();

 private:
  Harness() = default;
  static std::unique_ptr<Harness> Run(const std::string& command, const std::vector<std::string>& args,
                                      std::vector<std::string> env);
  std::unique_ptr<ChildProcess> child_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string output_;
  std::string page_;
};

struct ToolRun {
  int code = -1;
  std::vector<nlohmann::json> lines;  // the JSON lines of standard output
  std::string text;                   // everything it wrote
  // The first line whose "event" is `event` (null when none).
  nlohmann::json Event(const std::string& event) const;
};

// Runs a tool to its end (killed after `timeout`); `env` as "NAME=value".
ToolRun RunTool(const std::string& path, const std::vector<std::string>& args, std::chrono::seconds timeout,
                std::vector<std::string> env = {});

// Invocations of `target` that the peer `peer_id` sent to the signalling
// socket (-1 when the journal cannot be read).
int CountSent(::brisol::testing::FakeCloud& cloud, const std::string& peer_id, const std::string& target);

// coturn on 127.0.0.1 with time-limited credentials from `secret`
// (--use-auth-secret); stopped with the object.
class Coturn {
 public:
  static std::unique_ptr<Coturn> Start(const std::string& secret);
  ~Coturn();
  int Port() const { return port_; }
  // The address for the cloud's configuration.
  std::string URL() const;

 private:
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

// tools/rtcpeer's viewers.
ToolRun Chromium(const std::string& page, const std::vector<std::string>& extra = {});
// Chromium as a remote viewer through the signalling socket at `signaling`,
// trusting `ca_file`.
ToolRun ChromiumRemote(const std::string& signaling, const std::string& ca_file, const std::vector<std::string>& args);
ToolRun GstPeer(const std::vector<std::string>& args);

}  // namespace brisol::webrtc::testing
