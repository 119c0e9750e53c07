// The event loops that every RTSP client and server of the process runs on:
// a few Asio io_contexts, each run by one thread of its own ("rtsp-io-N"),
// one per four cores (at least one, at most four). An object picks a loop
// when it is made and keeps it, so its handlers never run concurrently and
// need no strand. Internal to the library (it includes Asio).
//
// The loops start with their first use. When no thread can start for one
// (the process's limit on tasks reached), NextLoop says why, and the next
// use tries again; an object made meanwhile takes IdleLoop, which no thread
// runs, and refuses its Start with that error.
#pragma once

#include <boost/asio/io_context.hpp>

#include "base/error.h"

namespace brisol::rtsp::internal {

// The next loop, in turn; an error while none could start.
Result<boost::asio::io_context*> NextLoop();
// A loop that no thread runs, for an object whose NextLoop failed.
boost::asio::io_context& IdleLoop();
// Whether the calling thread runs `loop`.
bool RunsLoop(const boost::asio::io_context& loop);

}  // namespace brisol::rtsp::internal
