// The command names of this process's living children (from /proc), so a
// test can see that nothing it started is left running.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace brisol::testing {

inline std::vector<std::string> ChildCommands() {
  std::vector<std::string> out;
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
      out.push_back(name);
    }
  }
  ::closedir(dir);
  return out;
}

inline int CountChildren(const std::string& command) {
  int n = 0;
  for (const auto& c : ChildCommands()) n += c == command ? 1 : 0;
  return n;
}

}  // namespace brisol::testing
