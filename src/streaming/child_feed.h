// ChildFeed: the video of a Stream written into a child's standard input,
// so that a media tool (ffmpeg) decodes the hub's own packets of a camera
// instead of connecting to it: no address, no password on its command line,
// and no RTSP session per child. H.264, H.265, MPEG-4 Visual and MPEG-1/2
// video go in an MPEG transport stream, Motion JPEG as bare JPEG pictures
// one after the other, VP8 and VP9 in IVF; ChildFeedInputArgs tells ffmpeg
// which.
//
//   auto args = streaming::ChildFeedInputArgs(*stream, {.SampleFPS = 2});  // "-f", "mpegts", "-i", "pipe:0"...
//   auto child = ChildProcess::Start(ctx, {.path = ffmpeg, .args = args + outputs,
//                                          .stdin_mode = Stdio::kSocket, ...});
//   auto feed = streaming::ChildFeed::Start(stream, (*child)->StdinFd(), {.SampleFPS = 2});
//   ... read the child's output ...
//   feed->reset();   // before the child is dropped
//
// The feed starts at a key frame (its parameter sets in front) and writes
// each picture as it completes, on the stream's reader turn, without
// waiting: what the socket cannot take yet waits in a buffer of its own, and
// a child that falls further behind loses pictures up to the next key frame.
// The child's input ends (the socket is shut for writing) when the stream
// closes, when the one key frame asked for has gone, or when the child stops
// reading. Written for a stream socket (Stdio::kSocket): a pipe whose reader
// is gone would raise SIGPIPE.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "streaming/stream.h"

namespace brisol::streaming {

struct ChildFeedOptions {
  // Above 0: the pictures that a reader sampling this many pictures a second
  // (ffmpeg's "fps=N:round=up") never needs are left out undecoded: H.264
  // and H.265 through rtsp::FrameThinner, Motion JPEG down to one picture
  // per sample instant. Other codecs go whole.
  int SampleFPS = 0;
  // End the input after the first key frame: a still picture.
  bool FirstKeyFrameOnly = false;
  // The stream's path ("<hub channel id>/<camera profile id>"), by which
  // the feed's log lines name the stream and its camera; none for a stream
  // of no camera's.
  std::string Path;
};

// The ffmpeg arguments that read a feed of `stream` started with `options`.
std::vector<std::string> ChildFeedInputArgs(const Stream& stream, const ChildFeedOptions& options = {});

// Thread-safe: its state, shared with the stream reader that feeds the child, guards itself.
class ChildFeed {
 public:
  // Starts reading the first video format of the stream that the feed
  // carries (H.264, H.265, MPEG-4 Visual, MPEG-1/2 Video, Motion JPEG, VP8,
  // VP9) into `socket` (a stream socket; the feed writes a duplicate of it,
  // the caller keeps its own), in the form ChildFeedInputArgs names for the
  // same stream and options. Errors: "no video the feed can carry (CODECS)", the
  // duplicate's failure.
  static Result<std::unique_ptr<ChildFeed>> Start(const std::shared_ptr<Stream>& stream, int socket,
                                                  const ChildFeedOptions& options = {});
  // Stops reading the stream and ends the child's input.
  ~ChildFeed();
  ChildFeed(const ChildFeed&) = delete;
  ChildFeed& operator=(const ChildFeed&) = delete;

  // Whether the child's input has ended.
  bool Ended() const;
  // Access units written whole, and left out because the child fell behind.
  int64_t Written() const;
  int64_t Dropped() const;

  struct State;

 private:
  ChildFeed() = default;

  std::shared_ptr<Stream> stream_;
  std::shared_ptr<State> state_;
  CtxRegistration on_close_;
};

// Whether the stream has video a feed can carry (ChildFeed::Start).
bool CarriesVideo(const Stream& stream);
// The codecs of the stream's formats, for a message: "G711, H264", "none".
std::string Codecs(const Stream& stream);

// The picture size given by the stream's H.264 or H.265 parameter sets (of
// the description, or met in the stream so far), or none.
std::optional<std::pair<int, int>> PictureSize(const Stream& stream);

// The picture size of the stream's video, waited for up to `limit`: from
// its H.264 or H.265 parameter sets when they have not come yet (a camera
// that gives them only in front of its key frames), from its first JPEG
// picture or VP8 or VP9 key frame for those codecs; none when it does not
// come, the stream closes or `ctx` ends.
std::optional<std::pair<int, int>> WaitPictureSize(const Ctx& ctx, const std::shared_ptr<Stream>& stream,
                                                   std::chrono::milliseconds limit);

}  // namespace brisol::streaming
