#include "base/memory.h"

#include <malloc.h>

namespace brisol {

void ReturnLargeBuffersToTheSystem() {
  // glibc's default threshold; setting it turns the dynamic raise off.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace brisol
