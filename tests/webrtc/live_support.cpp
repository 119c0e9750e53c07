#include "webrtc/live_support.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/test_support.h"

namespace brisol::webrtc::testing {

namespace {

// Appends what `fd` yields to `out` until it closes.
void Drain(int fd, std::mutex& mu, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    std::lock_guard lock(mu);
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::unique_ptr<Harness> Harness::Start(const std::vector<std::string>& args, std::vector<std::string> env) {
  std::unique_ptr<Harness> h(new Harness());
  ChildOptions opts{.path = std::string(BRISOL_BINARY_DIR) + "/tools/hubdev/hubdev",
                    .args = {"live"},
                    .stdout_mode = Stdio::kPipe,
                    .stderr_mode = Stdio::kToStdout,
                    .env = std::move(env)};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  auto child = ChildProcess::Start(Ctx::Background(), std::move(opts));
  if (!child) return nullptr;
  h->child_ = std::move(*child);
  const int fd = h->child_->StdoutFd();
  Harness* raw = h.get();
  h->reader_ = std::thread([raw, fd] { Drain(fd, raw->mu_, raw->output_); });
  // Until it serves, or ends without serving.
  ::brisol::testing::WaitUntil(
      [&] { return h->Output().find("WHEP http://") != std::string::npos || ::kill(h->Pid(), 0) != 0 ||
                   h->Output().find("live: ") != std::string::npos; },
      std::chrono::seconds(20));
  std::smatch m;
  const std::string out = h->Output();
  if (std::regex_search(out, m, std::regex(R"(WHEP (http://[0-9.]+:[0-9]+)/whep)"))) h->page_ = m[1].str() + "/";
  return h;
}

Harness::~Harness() { Stop(); }

std::string Harness::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

bool Harness::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  return ::brisol::testing::WaitUntil([&] { return Output().find(text) != std::string::npos; }, timeout);
}

int Harness::Threads() const {
  std::ifstream status("/proc/" + std::to_string(Pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

int Harness::OpenFiles() const {
  int n = 0;
  DIR* dir = ::opendir(("/proc/" + std::to_string(Pid()) + "/fd").c_str());
  if (dir == nullptr) return -1;
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] == '.' ? 0 : 1;
  ::closedir(dir);
  return n;
}

void Harness::Stop() {
  if (!child_) return;
  child_->Signal(SIGTERM);
  if (!::brisol::testing::WaitUntil([&] { return child_->TryWait().has_value(); }, std::chrono::seconds(15))) {
    child_->Kill();
  }
  child_->Wait();
  if (reader_.joinable()) reader_.join();
}

nlohmann::json ToolRun::Event(const std::string& event) const {
  for (const auto& l : lines) {
    if (l.is_object() && l.value("event", "") == event) return l;
  }
  return nullptr;
}

ToolRun RunTool(const std::string& path, const std::vector<std::string>& args, std::chrono::seconds timeout) {
  ToolRun run;
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), timeout);
  auto child = ChildProcess::Start(ctx, ChildOptions{.path = path,
                                                     .args = args,
                                                     .stdout_mode = Stdio::kPipe,
                                                     .stderr_mode = Stdio::kToStdout,
                                                     .dir = std::string(BRISOL_SOURCE_DIR) + "/tools/rtcpeer"});
  if (!child) {
    run.text = child.error().Message();
    return run;
  }
  std::mutex mu;
  Drain((*child)->StdoutFd(), mu, run.text);
  run.code = (*child)->Wait().code;
  std::istringstream lines(run.text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.front() != '{') continue;
    try {
      run.lines.push_back(nlohmann::json::parse(line));
    } catch (const nlohmann::json::exception&) {
    }
  }
  return run;
}

ToolRun Chromium(const std::string& page, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {std::string(BRISOL_SOURCE_DIR) + "/tools/rtcpeer/chromium_viewer.mjs", "--page",
                                   page};
  args.insert(args.end(), extra.begin(), extra.end());
  return RunTool("/usr/bin/node", args, std::chrono::seconds(60));
}

ToolRun GstPeer(const std::vector<std::string>& args) {
  std::vector<std::string> all = {std::string(BRISOL_SOURCE_DIR) + "/tools/rtcpeer/gst_peer.py"};
  all.insert(all.end(), args.begin(), args.end());
  return RunTool("/usr/bin/python3", all, std::chrono::seconds(60));
}

}  // namespace brisol::webrtc::testing
