// The event loops that every RTSP client and server of the process runs on:
// a few Asio io_contexts, each run by one thread of its own ("rtsp-io-N"),
// one per four cores (at least one, at most four). An object picks a loop
// when it is made and keeps it, so its handlers never run concurrently and
// need no strand. Internal to the library (it includes Asio).
#pragma once

#include <boost/asio/io_context.hpp>

namespace brisol::rtsp::internal {

// The next loop, in turn.
boost::asio::io_context& NextLoop();
// Whether the calling thread runs `loop`.
bool RunsLoop(const boost::asio::io_context& loop);
// Whether the calling thread runs any of the loops.
bool OnLoopThread();

}  // namespace brisol::rtsp::internal
