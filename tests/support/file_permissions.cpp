#include "support/file_permissions.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace brisol::testing {
namespace {

// Clears the capabilities that pass over read, write and search permissions
// from the calling thread's effective set (capabilities are per thread).
void DropFileOverrides() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) {
    throw std::runtime_error(std::string("capget: ") + std::strerror(errno));
  }
  data[0].effective &= ~(CAP_TO_MASK(CAP_DAC_OVERRIDE) | CAP_TO_MASK(CAP_DAC_READ_SEARCH));
  if (::syscall(SYS_capset, &header, data) != 0) {
    throw std::runtime_error(std::string("capset: ") + std::strerror(errno));
  }
}

}  // namespace

std::future<void> RunBoundByFilePermissions(std::function<void()> fn) {
  return std::async(std::launch::async, [fn = std::move(fn)] {
    DropFileOverrides();
    fn();
  });
}

}  // namespace brisol::testing
