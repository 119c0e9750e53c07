// One RTSP address pulled into a new Stream, for the tools, benchmarks and
// tests that run a piece of the hub without its stream supervisor (which
// makes the hub's own pulls: reconnects, shared direct pulls, the relay).
//
//   auto held = streaming::PullURL("rtsp://user:pass@cam/main");
//   ... read held->Stream ...
//   held->Release();   // ends the connection and closes the stream
//
// The stream is closed when the connection ends by itself, too.
#pragma once

#include <string>

#include "base/error.h"
#include "streaming/child_feed.h"

namespace brisol::streaming {

struct PullOptions {
  // PEM file of the authorities trusted for "rtsps" (empty: the system's).
  std::string CAFile;
  // Answer a camera that offers only Basic (the password in clear).
  bool AllowBasic = true;
};

// Described, set up and playing when it returns. Errors name the step
// ("describe: ...") with the address's password hidden.
Result<HeldStream> PullURL(const std::string& url, const PullOptions& options = {});

}  // namespace brisol::streaming
