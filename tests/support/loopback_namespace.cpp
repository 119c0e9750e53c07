/*
 * Gives the process a network namespace that holds nothing but loopback and keeps the outcome in
 * one string: empty means entered, anything else is the reason it failed.
 */
#include "support/loopback_namespace.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brisol::testing {
namespace {

std::string& State() {
  // A function-local static is built on first use, so initializers that run before main can call
  // this in any order.
  static std::string state = "not entered";
  return state;
}

}  // namespace

std::string EnterLoopbackNamespace() {
  if (State().empty()) return {};
  if (::unshare(CLONE_NEWNET) != 0) {
    State() = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return State();
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
    State() = std::string("reading the flags of lo: ") + std::strerror(errno);
  } else {
    // A new namespace starts with lo down; the flags are written back as a whole, hence the read
    // first.
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    State() = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0 ? "" : std::string("bringing lo up: ") + std::strerror(errno);
  }
  if (fd >= 0) ::close(fd);
  return State();
}

const std::string& LoopbackNamespaceError() { return State(); }

}  // namespace brisol::testing
