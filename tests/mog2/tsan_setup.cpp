// Under ThreadSanitizer, OpenCV runs its image operations on the calling
// thread: its thread pool (TBB) is not instrumented, so the sanitizer would
// report the pool's own hand-offs as races and hide what we are looking for,
// races in our own code.
#include "support/sanitizers.h"

#if defined(BRISOL_THREAD_SANITIZER)
#include <opencv2/core/utility.hpp>

namespace {
const bool kSerialOpenCV = [] {
  cv::setNumThreads(1);
  return true;
}();
}  // namespace
#endif
