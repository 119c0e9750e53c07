/*
 * Passes names through a zeroed 16-byte buffer, so that a cut name still ends in a null byte.
 */
#include "base/thread_name.h"

#include <pthread.h>

namespace brisol {

void SetThreadName(std::string_view name) {
  char buf[16] = {};
  name.copy(buf, sizeof buf - 1);
  ::pthread_setname_np(::pthread_self(), buf);
}

std::string ThreadName() {
  char buf[16] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return "";
  return buf;
}

}  // namespace brisol
