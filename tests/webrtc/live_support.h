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

namespace brisol::webrtc::testing {

class Harness {
 public:
  // Starts `hubdev live` with `args` (after "live") and waits for its WHEP
  // line; the child's standard output and error are kept.
  static std::unique_ptr<Harness> Start(const std::vector<std::string>& args, std::vector<std::string> env = {});
  ~Harness();

  std::string Output() const;
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // "http://127.0.0.1:PORT/".
  const std::string& Page() const { return page_; }
  int Pid() const { return child_->Pid(); }
  int Threads() const;
  int OpenFiles() const;
  // SIGTERM and wait.
  void Stop();

 private:
  Harness() = default;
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

// Runs a tool to its end (killed after `timeout`).
ToolRun RunTool(const std::string& path, const std::vector<std::string>& args, std::chrono::seconds timeout);

// tools/rtcpeer's viewers.
ToolRun Chromium(const std::string& page, const std::vector<std::string>& extra = {});
ToolRun GstPeer(const std::vector<std::string>& args);

}  // namespace brisol::webrtc::testing
