// The command names of this process's living children (from /proc), so a
// test can see that nothing it started is left running; and the open
// descriptors of a process, so it can see what a child would inherit.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brisol::testing {

// (process id, command name) of every living child.
inline std::vector<std::pair<int, std::string>> Children() {
  std::vector<std::pair<int, std::string>> out;
  const std::string tasks = "/proc/" + std::to_string(::getpid()) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream children(tasks + "/" + e->d_name + "/children");
    int pid = 0;
    while (children >> pid) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      out.emplace_back(pid, name);
    }
  }
  ::closedir(dir);
  return out;
}

inline std::vector<std::string> ChildCommands() {
  std::vector<std::string> out;
  for (auto& [pid, name] : Children()) out.push_back(std::move(name));
  return out;
}

// The process ids of the living children running `command`.
inline std::vector<int> ChildPids(const std::string& command) {
  std::vector<int> out;
  for (const auto& [pid, name] : Children()) {
    if (name == command) out.push_back(pid);
  }
  return out;
}

inline int CountChildren(const std::string& command) {
  int n = 0;
  for (const auto& c : ChildCommands()) n += c == command ? 1 : 0;
  return n;
}

struct OpenDescriptor {
  int fd = 0;
  std::string target;  // "socket:[123]", "pipe:[45]", a path
  bool cloexec = false;
};

// The descriptors of `pid` above its standard streams, from /proc; one that
// closes while it is read is left out.
inline std::vector<OpenDescriptor> OpenDescriptors(int pid) {
  std::vector<OpenDescriptor> out;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fdinfo", ec)) {
    const std::string name = entry.path().filename().string();
    const int fd = std::stoi(name);
    if (fd <= 2) continue;
    std::ifstream info(entry.path());
    unsigned long flags = 0;
    for (std::string key; info >> key;) {
      if (key == "flags:") {
        info >> std::oct >> flags;
        break;
      }
    }
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(proc + "/fd/" + name, link_ec);
    if (link_ec) continue;
    out.push_back({.fd = fd, .target = target.string(), .cloexec = (flags & O_CLOEXEC) != 0});
  }
  return out;
}

// Those of `pid`'s descriptors that a child it starts would inherit, as
// "3 socket:[123]" lines.
inline std::vector<std::string> InheritableDescriptors(int pid) {
  std::vector<std::string> out;
  for (const auto& d : OpenDescriptors(pid)) {
    if (!d.cloexec) out.push_back(std::to_string(d.fd) + " " + d.target);
  }
  return out;
}

// The command line of `pid` (which every local account can read) and its
// environment (which its own account can), each entry on a line of its own.
inline std::string CommandLineAndEnvironment(int pid) {
  std::string out;
  for (const char* part : {"/cmdline", "/environ"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + part, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : text) c = c == '\0' ? '\n' : c;
    out += text + "\n";
  }
  return out;
}

// Whether `text` holds an address with a password in it
// ("scheme://user:password@").
inline bool HoldsAddressWithPassword(std::string_view text) {
  static const std::regex address(R"([A-Za-z][A-Za-z0-9+.-]*://[^/\s@:]*:[^/\s@]*@)");
  return std::regex_search(text.begin(), text.end(), address);
}

// Looks at this process's children every 20 ms while it lives and keeps
// the command line and environment of each one it saw, so that a test can
// check children that live only a moment (a render, a still).
class ChildWatcher {
 public:
  explicit ChildWatcher(std::string command) : command_(std::move(command)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        for (const auto& [pid, name] : Children()) {
          if (name != command_) continue;
          std::string seen = CommandLineAndEnvironment(pid);
          // A child reaped meanwhile reads empty.
          if (seen.find_first_not_of('\n') == std::string::npos) continue;
          std::lock_guard lock(mu_);
          seen_.try_emplace(pid, std::move(seen));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~ChildWatcher() {
    stop_ = true;
    thread_.join();
  }
  ChildWatcher(const ChildWatcher&) = delete;
  ChildWatcher& operator=(const ChildWatcher&) = delete;
  // Each child seen: its command line and environment.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [pid, text] : seen_) out.push_back(text);
    return out;
  }

 private:
  std::string command_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<int, std::string> seen_;
  std::thread thread_;
};

}  // namespace brisol::testing
