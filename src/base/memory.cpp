#include "base/memory.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace brisol {

void ReturnLargeBuffersToTheSystem() {
  // glibc's default threshold; setting it turns the dynamic raise off.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void LimitMallocArenas() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
      (tunables != nullptr && std::strstr(tunables, "arena_max") != nullptr)) {
    return;
  }
  ::mallopt(M_ARENA_MAX, kMallocArenas);
}

}  // namespace brisol
