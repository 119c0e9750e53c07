// What the tests of the executable read back from a run.
#pragma once

#include <unistd.h>

#include <string>

namespace brisol::testing {

struct Ran {
  int code = -1;
  std::string out, err;
};

// Everything a pipe delivers until its writer closes it.
inline std::string Drain(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

}  // namespace brisol::testing
