// A stream with the hold that keeps its source running, apart from
// stream.h so that interfaces can hand one over without the stream's
// machinery.
#pragma once

#include <functional>
#include <memory>

namespace brisol::streaming {

class Stream;

// A stream and the hold that keeps its source running (a pull, a relay, a
// viewed remote camera): read `Stream`; `Release` (may be empty) is called
// once when done, as a pull shared with others ends with its last holder.
struct HeldStream {
  std::shared_ptr<streaming::Stream> Stream;
  std::function<void()> Release;
};

}  // namespace brisol::streaming
