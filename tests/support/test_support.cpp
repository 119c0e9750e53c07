#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace brisol::testing {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/brisol-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

std::optional<ExitStatus> WaitForExit(ChildProcess& child, std::chrono::milliseconds timeout) {
  std::optional<ExitStatus> status;
  if (WaitUntil([&] { return (status = child.TryWait()).has_value(); }, timeout)) return status;
  const std::string pid = std::to_string(child.Pid());
  std::string stacks;
  RunCommand("gdb -p " + pid + " -batch -nx -ex 'thread apply all bt' 2>&1", &stacks);
  std::fprintf(stderr, "process %s still running after %lld ms; its threads:\n%s\n", pid.c_str(),
               static_cast<long long>(timeout.count()), stacks.c_str());
  child.Kill();
  child.Wait();
  return std::nullopt;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

Result<std::string> ReadReadyLine(ChildProcess& child, std::chrono::milliseconds timeout, std::string_view name,
                                  std::vector<std::string>* preceding) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const int fd = child.StdoutFd();
  for (;;) {
    if (auto eol = text.find('\n'); eol != std::string::npos) {
      std::string line = text.substr(0, eol);
      text.erase(0, eol + 1);
      if (line.rfind("READY ", 0) == 0) return line.substr(6);
      if (preceding == nullptr) return Unexpected(Errorf("unexpected {} output: {}", name, line));
      preceding->push_back(std::move(line));
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Unexpected(Errorf("{} did not become ready in time", name));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return Unexpected(Errorf("{} exited early ({})", name, child.Wait().Text()));
    text.append(buf, static_cast<size_t>(n));
  }
}

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int RunCommand(const std::string& command_line, std::string* output) {
  FILE* p = ::popen(command_line.c_str(), "r");
  if (p == nullptr) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (output != nullptr) *output = out;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

size_t StatusKB(int pid, std::string_view field) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status") : fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

std::vector<std::string> NotOwnersAlone(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  auto check = [&](const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    const mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if ((st.st_mode & 07777) != want) out.push_back(fmt::format("{} {:o}", path.string(), st.st_mode & 07777));
  };
  check(root);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    check(it->path());
  }
  return out;
}

}  // namespace brisol::testing
