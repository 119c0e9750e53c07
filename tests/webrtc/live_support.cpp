/*
 * Runs child processes for the WebRTC tests and turns what they print into something a test can
 * assert on. A long-lived child is held by a Harness: Run builds the command and the ready
 * pattern, Launch starts the process and a reader thread, and that thread shares output_ with the
 * polling test under mu_. A viewer goes through RunTool instead, which reads on the calling thread
 * until the pipe closes, then takes the exit code and parses the JSON lines. The Harness and
 * Coturn destructors end their children, so the object must outlive any use of its process.
 */
#include "webrtc/live_support.h"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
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
    // Zero is end of file, once the write ends of the pipe are closed; a read error ends the loop
    // the same way.
    if (n <= 0) return;
    // The lock covers only the append. Holding it across the blocking read would stall Output()
    // for as long as the child stays silent.
    std::lock_guard lock(mu);
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::unique_ptr<Harness> Harness::Start(const std::vector<std::string>& args, std::vector<std::string> env) {
  return Run("live", args, std::move(env));
}

std::unique_ptr<Harness> Harness::StartHub(const std::vector<std::string>& args, std::vector<std::string> env) {
  return Run("live-hub", args, std::move(env));
}

std::unique_ptr<Harness> Harness::Run(const std::string& command, const std::vector<std::string>& args,
                                      std::vector<std::string> env) {
  std::vector<std::string> all = {command};
  all.insert(all.end(), args.begin(), args.end());
  // The pattern has two alternatives. The address line fills group 1, which becomes the page; a
  // line starting with the command's name, such as "live: ", also ends the wait but leaves group 1
  // unmatched, so Page() stays empty and the caller can tell the difference.
  return Launch(std::string(BRISOL_BINARY_DIR) + "/tools/hubdev/hubdev", all, std::move(env),
                R"((?:WHEP|HTTP) (http://[0-9.]+:[0-9]+)/|\n)" + command + ": ");
}

std::unique_ptr<Harness> Harness::Launch(const std::string& path, const std::vector<std::string>& args,
                                         std::vector<std::string> env, const std::string& ready) {
  std::unique_ptr<Harness> h(new Harness());
  auto child =
      ChildProcess::Start(Ctx::Background(), ChildOptions{.path = path,
                                                          .args = args,
                                                          .stdout_mode = Stdio::kPipe,
                                                          .stderr_mode = Stdio::kToStdout,
                                                          .env = std::move(env),
                                                          .dir = std::string(BRISOL_SOURCE_DIR) + "/tools/rtcpeer"});
  // Null means only that the process could not be started. A child that started but never became
  // ready still yields a Harness, with an empty page and its output kept for the failure message.
  if (!child) return nullptr;
  h->child_ = std::move(*child);
  const int fd = h->child_->StdoutFd();
  // The thread writes into the heap object itself, whose address stays the same when the
  // unique_ptr is moved to the caller. Stop() joins the thread before the members go away.
  Harness* raw = h.get();
  h->reader_ = std::thread([raw, fd] { Drain(fd, raw->mu_, raw->output_); });
  // Until it is ready, or ends without being ready.
  const std::regex ready_re(ready);
  ::brisol::testing::WaitUntil(
      [&] {
        // The added newline lets a pattern that begins with \n match the very first line of output
        // too.
        const std::string out = "\n" + h->Output();
        return std::regex_search(out, ready_re) || ::kill(h->Pid(), 0) != 0;
      },
      kPlayWithin);
  std::smatch m;
  const std::string out = h->Output();
  // A pattern without a group gives m.size() == 1, and an alternative that skips the group leaves
  // m[1] unmatched; both keep page_ empty.
  if (std::regex_search(out, m, ready_re) && m.size() > 1 && m[1].matched) h->page_ = m[1].str() + "/";
  return h;
}

std::string Harness::HubID() const {
  std::smatch m;
  const std::string out = Output();
  if (std::regex_search(out, m, std::regex(R"(\nhub ([0-9a-f-]{36}))"))) return m[1].str();
  return "";
}

Harness::~Harness() { Stop(); }

std::string Harness::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

// Searches everything printed since the start, so text that came before the call counts at once.
// Waiting again for the same text does not wait for a second occurrence.
bool Harness::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  return ::brisol::testing::WaitUntil([&] { return Output().find(text) != std::string::npos; }, timeout);
}

int Harness::Threads() const {
  std::ifstream status("/proc/" + std::to_string(Pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // "Threads:" is 8 characters long, and stoi skips the tab after it: "Threads:\t12" gives 12.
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
  // No child when Launch failed to start one; the destructor still comes through here.
  if (!child_) return;
  child_->Signal(SIGTERM);
  if (!::brisol::testing::WaitUntil([&] { return child_->TryWait().has_value(); }, std::chrono::seconds(15))) {
    child_->Kill();
  }
  // The child must have ended before the join, since the reader returns only when the pipe closes.
  // After the join output_ is complete, including what was printed during shutdown.
  child_->Wait();
  if (reader_.joinable()) reader_.join();
}

// A null result is not a JSON object, and calling value() on it throws, so check is_null() first
// where the event may be missing.
nlohmann::json ToolRun::Event(const std::string& event) const {
  for (const auto& l : lines) {
    if (l.is_object() && l.value("event", "") == event) return l;
  }
  return nullptr;
}

ToolRun RunTool(const std::string& path, const std::vector<std::string>& args, std::chrono::seconds timeout,
                std::vector<std::string> env) {
  ToolRun run;
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), timeout);
  auto child = ChildProcess::Start(ctx, ChildOptions{.path = path,
                                                     .args = args,
                                                     .stdout_mode = Stdio::kPipe,
                                                     .stderr_mode = Stdio::kToStdout,
                                                     .env = std::move(env),
                                                     .dir = std::string(BRISOL_SOURCE_DIR) + "/tools/rtcpeer"});
  if (!child) {
    // code keeps its initial -1 here, and text carries the reason instead of the tool's output.
    run.text = child.error().Message();
    return run;
  }
  std::mutex mu;
  // No other thread touches run.text; the mutex is there only because Drain takes one. Reading to
  // the end before Wait() keeps a talkative tool from blocking on a full pipe.
  Drain((*child)->StdoutFd(), mu, run.text);
  run.code = (*child)->Wait().code;
  std::istringstream lines(run.text);
  std::string line;
  while (std::getline(lines, line)) {
    // Standard error is mixed into the same text, so only lines that open with a brace are tried
    // as JSON. One that then fails to parse is dropped from lines but remains in text.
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
  // The minute on top of kPlayWithin (180 s in all) lets a viewer given kPlaySeconds reach its own
  // timeout and report it before it is killed here.
  return RunTool("/usr/bin/node", args, kPlayWithin + std::chrono::seconds(60));
}

int CountSent(::brisol::testing::FakeCloud& cloud, const std::string& peer_id, const std::string& target) {
  auto messages = cloud.SocketMessages("signaling");
  if (!messages) return -1;
  int n = 0;
  for (const auto& m : *messages) {
    if (m.direction != "in" || m.peer_id != peer_id) continue;
    for (const auto& rec : m.records) {
      // With exceptions turned off, a record that is not JSON becomes a discarded value, which
      // is_object() rejects. Records are counted one by one, so a message with two matching
      // records adds 2.
      auto j = nlohmann::json::parse(rec, nullptr, false);
      if (j.is_object() && j.value("target", "") == target) n++;
    }
  }
  return n;
}

std::unique_ptr<Coturn> Coturn::Start(const std::string& secret) {
  // A port the system picked, free again (coturn wants a number).
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Zeroed, so the port is 0 and bind lets the system choose; getsockname then reads the choice
  // back. The socket is closed before the server starts so that the server can bind the same port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  std::unique_ptr<Coturn> c(new Coturn());
  c->port_ = ntohs(a.sin_port);
  // UDP only (--no-tcp): the port is free for UDP but its TCP twin may be
  // taken, and a relay thread that cannot bind it retries for ever and never
  // answers its share of the UDP requests.
  auto child = ChildProcess::Start(Ctx::Background(), ChildOptions{.path = "/usr/bin/turnserver",
                                                                   .args = {"-n",
                                                                            "--no-cli",
                                                                            "--no-tls",
                                                                            "--no-dtls",
                                                                            "--no-tcp",
                                                                            "--no-tcp-relay",
                                                                            "--listening-ip",
                                                                            "127.0.0.1",
                                                                            "--relay-ip",
                                                                            "127.0.0.1",
                                                                            "--listening-port",
                                                                            std::to_string(c->port_),
                                                                            "--allow-loopback-peers",
                                                                            "--use-auth-secret",
                                                                            "--static-auth-secret",
                                                                            secret,
                                                                            "--realm",
                                                                            "brisol",
                                                                            "--simple-log",
                                                                            "--log-file",
                                                                            "stdout",
                                                                            "--no-stdout-log"},
                                                                   .stdout_mode = Stdio::kNull,
                                                                   .stderr_mode = Stdio::kNull});
  if (!child) return nullptr;
  c->child_ = std::move(*child);
  // Ready once its UDP port is bound (a peer allocating earlier fails);
  // a server that never got there is no server.
  const std::string bound = fmt::format("0100007F:{:04X} ", c->port_);
  if (!::brisol::testing::WaitUntil(
          [&] { return ::brisol::testing::ReadFile("/proc/net/udp").find(bound) != std::string::npos; },
          std::chrono::seconds(10))) {
    // Dropping c here runs its destructor, which terminates the server and waits for it.
    return nullptr;
  }
  return c;
}

Coturn::~Coturn() {
  if (!child_) return;
  child_->Signal(SIGTERM);
  child_->Wait();
}

std::string Coturn::URL() const { return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"; }

ToolRun ChromiumRemote(const std::string& signaling, const std::string& ca_file, const std::vector<std::string>& args) {
  // Node's own options have to stand before the script path; what follows the path is passed to
  // the script.
  std::vector<std::string> all = {"--experimental-websocket", "--no-warnings",
                                  std::string(BRISOL_SOURCE_DIR) + "/tools/rtcpeer/chromium_viewer.mjs", "--signal",
                                  signaling};
  all.insert(all.end(), args.begin(), args.end());
  return RunTool("/usr/bin/node", all, kPlayWithin + std::chrono::seconds(60), {"NODE_EXTRA_CA_CERTS=" + ca_file});
}

ToolRun GstPeer(const std::vector<std::string>& args) {
  std::vector<std::string> all = {std::string(BRISOL_SOURCE_DIR) + "/tools/rtcpeer/gst_peer.py"};
  all.insert(all.end(), args.begin(), args.end());
  return RunTool("/usr/bin/python3", all, kPlayWithin + std::chrono::seconds(60));
}

}  // namespace brisol::webrtc::testing
