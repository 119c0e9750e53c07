/*
 * Reads and raises the soft descriptor limit and divides a limit between a reserve and
 * connections. FileLimit asks the system afresh, so it reflects a raise once RaiseFileLimit has
 * run.
 */
#include "base/file_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace brisol {

namespace {

size_t Value(rlim_t v) {
  if (v == RLIM_INFINITY) return std::numeric_limits<size_t>::max() / 2;
  return static_cast<size_t>(v);
}

}  // namespace

size_t RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur != RLIM_INFINITY && (lim.rlim_max == RLIM_INFINITY || lim.rlim_cur < lim.rlim_max)) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return Value(lim.rlim_cur);
}

size_t FileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  return Value(lim.rlim_cur);
}

size_t ConnectionBudget(size_t limit, size_t max) {
  // A limit of 1024 reserves 512 and leaves 512; a limit of 100 reserves 128, leaves nothing and
  // yields 16.
  const size_t reserve = std::clamp<size_t>(limit / 2, 128, 8192);
  const size_t left = limit > reserve ? limit - reserve : 0;
  return std::max<size_t>(16, std::min(left, max));
}

}  // namespace brisol
